"""A restart of the server keeps the runs in progress going: an engine busy with a run keeps it
while its server is away, reports to the next server of the same home, which adopts the run, and
the run ends in its first attempt. Idle engines end at once; an engine whose server does not come
back within its wait ends, and its run is crashed at the next start; an engine never reports to a
server of another home."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import call_json, child_env, wait_for
from tolvane import engine as engine_mod

FLOWS = textwrap.dedent('''
    import os, time
    from tolvane import flow, task

    @task
    def step(i: int, seconds: float) -> int:
        time.sleep(seconds)
        print(f"step {i} done in {os.getpid()}")
        return i

    @flow
    def chain(steps: int = 3, seconds: float = 2.0) -> int:
        return sum(step(i, seconds) for i in range(steps))
''')

# Another module, so another engine: it waits for work when the server stops.
IDLE = "from tolvane import flow\n\n@flow\ndef quick() -> None:\n    pass\n"


def alive(pid):
    try:
        os.kill(pid, 0)
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Served:
    """`tolvane serve` over one folder and home, started again and again; its output in a file
    (engines write there too, and outlive the server that started them)."""

    def __init__(self, tmp_path, wait, name="flows"):
        self.folder, self.home = tmp_path / name, tmp_path / f"{name}-home"
        self.folder.mkdir()
        (self.folder / "chained.py").write_text(FLOWS)
        (self.folder / "idle.py").write_text(IDLE)
        self.wait = wait
        self.log = tmp_path / f"{name}.log"
        self.proc = None
        self.engines = set()

    def start(self, wait=None):
        gone = engine_mod.read_discovery(str(self.home))
        env = child_env(self.home)
        env["TOLVANE_RESTART_WAIT_SECS"] = str(self.wait if wait is None else wait)
        with open(self.log, "a") as out:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "tolvane", "serve", str(self.folder), "--port", "0", "--max-engines", "3"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, text=True)
        info = wait_for(lambda: (i := engine_mod.read_discovery(str(self.home))) and i != gone
                        and i.get("pid") == self.proc.pid and i, timeout=60)
        assert info, "the server never started: " + self.log.read_text()
        self.port = int(info["url"].rstrip("/").rsplit(":", 1)[1])
        self.flows = {f["name"]: f["id"] for f in self.api("GET", "/api/flows")}
        return self

    def stop(self, how):
        self.proc.send_signal(signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
        self.proc.wait(timeout=60)

    def api(self, method, path, body=None):
        status, answer = call_json(self.port, method, path, body)
        assert status < 300, (status, answer)
        return answer

    def run(self, flow, **parameters):
        return self.api("POST", f"/api/flows/{self.flows[flow]}/runs", {"parameters": parameters})["id"]

    def get(self, run_id):
        run = self.api("GET", f"/api/runs/{run_id}")
        if run.get("engine_pid"):
            self.engines.add(run["engine_pid"])
        return run

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.engines:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def served(tmp_path, engine_path):
    made = []

    def make(wait, name="flows"):
        made.append(Served(tmp_path, wait, name))
        return made[-1]

    yield make
    for s in made:
        s.close()


def task_running(srv, run_id):
    """Whether a task of the run is under way."""
    page = srv.api("GET", f"/api/task-runs?run_id={run_id}")
    items = page.get("items", page) if isinstance(page, dict) else page
    return any(t["state"]["type"] == "Running" for t in items or [])


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_a_run_mid_task_survives_restarts_of_its_server(served, how):
    srv = served(wait=60).start()
    idle = srv.run("quick")
    assert wait_for(lambda: srv.get(idle)["state"]["type"] == "Completed", timeout=60)
    idle_pid = srv.get(idle)["engine_pid"]
    run_id = srv.run("chain", steps=4, seconds=2.5)
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] == "Running" and task_running(srv, run_id),
                    timeout=60), srv.log.read_text()
    busy_pid = srv.get(run_id)["engine_pid"]
    assert busy_pid and busy_pid != idle_pid
    # Two restarts, each while a task of the run sleeps: 2 s after the stop the server is back.
    idle_pids = [idle_pid]  # the second round has no idle engine
    moves = 0
    for _ in range(2):
        assert wait_for(lambda: task_running(srv, run_id), timeout=5), "the run is not in a task"
        srv.stop(how)
        stopped = time.monotonic()
        assert wait_for(lambda: not any(alive(p) for p in idle_pids), timeout=10), "an idle engine outlived its server"
        assert time.monotonic() - stopped < 5
        time.sleep(max(0.0, 2.0 - (time.monotonic() - stopped)))
        assert alive(busy_pid), "the busy engine ended with its server: " + srv.log.read_text()
        srv.start()
        idle_pids = []
        moves += 1
        assert wait_for(lambda: srv.log.read_text().count("reports to the next server of this home") == moves,
                        timeout=30), srv.log.read_text()
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] in ("Completed", "Failed", "Crashed"),
                    timeout=60), srv.log.read_text()
    run = srv.get(run_id)
    assert run["state"]["type"] == "Completed", (run["state"], srv.log.read_text())
    # Its first attempt (numbered from 0), no crash counted, the same engine throughout.
    assert (run["attempt"], run["crash_count"], run["engine_pid"]) == (0, 0, busy_pid), run
    page = srv.api("GET", "/api/runs?limit=50")
    runs = page.get("items", page) if isinstance(page, dict) else page
    assert not [r for r in runs if r.get("parent_run_id") == run_id], "a crash rerun was made"
    logs = json.dumps(srv.api("GET", f"/api/runs/{run_id}/logs"))
    for i in range(4):
        assert logs.count(f"step {i} done in {busy_pid}") == 1, logs
    # Adopted, the engine finished its run and ended; new work runs on an engine of the new server.
    assert wait_for(lambda: not alive(busy_pid), timeout=20), "the adopted engine took new work"
    after = srv.run("chain", steps=0)
    assert wait_for(lambda: srv.get(after)["state"]["type"] == "Completed", timeout=60)
    assert srv.get(after)["engine_pid"] != busy_pid
    text = srv.log.read_text()
    assert "server restarted while run was in progress" not in text
    # Every message of an engine stands on a line of its own.
    assert all(line.startswith("tolvane") or "tolvane engine:" not in line for line in text.splitlines()), text


CHATTY = textwrap.dedent('''
    import time
    from tolvane import flow, task

    @task
    def talk(lines: int) -> int:
        for i in range(lines):
            print(f"line {i} at {time.time():.3f}")
            if i % 1000 == 0:
                time.sleep(0.05)
        return lines

    @flow
    def chatty(lines: int = 40000) -> int:
        return talk(lines)
''')


def test_the_log_lines_of_a_run_that_ends_while_its_server_is_away_all_arrive(served):
    # The run prints for about 2 s after the kill, many reports' worth, and ends before the next
    # server is up: the engine's end of the run and its reporter then both send the backlog when the
    # next server comes, and the end must not go out before the last of it.
    srv = served(wait=60)
    (srv.folder / "chatty.py").write_text(CHATTY)
    srv.start()
    lines = 40000
    run_id = srv.run("chatty", lines=lines)
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] == "Running" and task_running(srv, run_id),
                    timeout=60), srv.log.read_text()
    srv.stop("SIGKILL")
    time.sleep(3.5)
    srv.start()
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] in ("Completed", "Failed", "Crashed"),
                    timeout=60), srv.log.read_text()
    run = srv.get(run_id)
    assert (run["state"]["type"], run["attempt"], run["crash_count"]) == ("Completed", 0, 0), run
    seen, after = set(), None
    for _ in range(lines // 500 + 10):
        page = srv.api("GET", f"/api/runs/{run_id}/logs?limit=1000" + (f"&after={after}" if after else ""))
        seen.update(int(item["message"].split()[1]) for item in page["items"] if item["message"].startswith("line "))
        after = page.get("next_cursor")
        if not after:
            break
    missing = sorted(set(range(lines)) - seen)
    assert not missing, f"{len(missing)} log lines missing, from line {missing[0]}"


def test_an_engine_whose_server_does_not_come_back_ends_within_its_wait(served):
    srv = served(wait=2).start()
    run_id = srv.run("chain", steps=1, seconds=60)
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] == "Running" and task_running(srv, run_id), timeout=60)
    pid = srv.get(run_id)["engine_pid"]
    srv.stop("SIGKILL")
    killed = time.monotonic()
    assert wait_for(lambda: not alive(pid), timeout=30), "the engine outlived its wait"
    took = time.monotonic() - killed
    assert 1.5 < took < 15, took
    srv.start(wait=0)
    assert wait_for(lambda: srv.get(run_id)["state"]["type"] != "Running", timeout=30)
    run = srv.get(run_id)
    assert run["state"]["type"] == "Crashed" and run["state"]["message"] == "server restarted while run was in progress"


def test_an_engine_never_reports_to_a_server_of_another_home(served):
    other = served(wait=0, name="other").start()
    mine = served(wait=4, name="mine").start()
    # The other home has a run of the same id, which misdirected reports would land on.
    decoy = other.run("chain", steps=0)
    assert wait_for(lambda: other.get(decoy)["state"]["type"] == "Completed", timeout=60)
    while True:
        run_id = mine.run("chain", steps=1, seconds=60)
        if run_id >= decoy:
            break
    assert run_id == decoy, "the two homes gave out different run ids"
    assert wait_for(lambda: mine.get(run_id)["state"]["type"] == "Running" and task_running(mine, run_id),
                    timeout=60)
    pid = mine.get(run_id)["engine_pid"]
    before = other.get(decoy)
    decoy_logs = other.api("GET", f"/api/runs/{decoy}/logs")
    mine.stop("SIGKILL")
    # The next record in this home names the other home's server.
    info = engine_mod.read_discovery(str(other.home))
    (mine.home / "server.json").write_text(json.dumps(info))
    assert wait_for(lambda: not alive(pid), timeout=30), "the engine outlived its wait"
    assert other.get(decoy)["state"] == before["state"]
    assert other.api("GET", f"/api/runs/{decoy}/logs") == decoy_logs
    assert "does not serve this home" in mine.log.read_text()
