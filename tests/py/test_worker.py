"""The worker program (python -m tolvane worker) end to end: a server and two worker processes, each
with its own copy of the flows in a temporary folder."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from tolvane import worker as worker_mod

from conftest import ROOT, child_env, serve_child, wait_for as poll
TOKEN = "worker-test-token"

HOLD = '''
import os, time
from tolvane import flow

@flow(runs_on="server")
def hold(stop: str):
    deadline = time.monotonic() + 120
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.1)
'''
WORK = '''
import os, time
from tolvane import flow

@flow(crash_retries=0)
def work(secs: float = 0.2):
    time.sleep(secs)
    return os.getpid()
'''
OTHER = '''
from tolvane import flow

@flow(crash_retries=0)
def other():
    return 1
'''


def wait_for(pred, what, timeout=40.0, step=0.2):
    value = poll(pred, timeout, step)
    assert value, f"timed out after {timeout}s waiting for {what}"
    return value


def checkout(root: pathlib.Path, other=OTHER, folder="flows") -> pathlib.Path:
    d = root / folder
    d.mkdir(parents=True)
    (d / "hold.py").write_text(textwrap.dedent(HOLD))
    (d / "work.py").write_text(textwrap.dedent(WORK))
    # A package of its own: a module's fingerprint covers the Python files beside it.
    (d / "other").mkdir()
    (d / "other" / "__init__.py").write_text(textwrap.dedent(other))
    return d


class Api:
    def __init__(self, url):
        self.url = url

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {TOKEN}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read().decode()
                return r.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def get(self, path):
        status, body = self.call("GET", path)
        assert status == 200, (path, body)
        return body

    def run(self, flow_id, **params):
        status, body = self.call("POST", f"/api/flows/{flow_id}/runs", {"parameters": params})
        assert status in (200, 201), body
        return body["id"]

    def state(self, run_id):
        r = self.get(f"/api/runs/{run_id}")
        return (r.get("state") or {}).get("type"), r

    def workers(self):
        return {w["name"]: w for w in self.get("/api/workers")}


def start_worker(url, name, source_dir, log):
    return subprocess.Popen(
        [sys.executable, "-m", "tolvane", "worker", "--server", url, "--token", TOKEN, "--name", name,
         "--processors", "1", str(source_dir)],
        env=child_env(), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)


@pytest.fixture
def cluster(tmp_path):
    server_dir = checkout(tmp_path / "server")
    (server_dir / "tolvane.toml").write_text(
        f'[server]\ntoken = "{TOKEN}"\nheartbeat_secs = 1\nmax_engines = 1\nhost = "127.0.0.1"\n')
    home = tmp_path / "home"
    log = open(tmp_path / "log.txt", "w+")
    server = serve_child(server_dir, home, "--port", "0", stdout=log, stderr=subprocess.STDOUT)
    procs = {"server": server}

    def discovery():
        try:
            info = json.loads((home / "server.json").read_text())
        except (OSError, ValueError):
            return None
        return info if info.get("pid") == server.pid else None

    try:
        info = wait_for(discovery, "the server's discovery file", timeout=30)
        yield tmp_path, Api(info["url"]), procs, log
    finally:
        (tmp_path / "stop").touch()
        for name, p in list(procs.items()):
            if name != "server" and p.poll() is None:
                p.terminate()
        for name, p in list(procs.items()):
            if name != "server":
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        log.seek(0)
        sys.stdout.write(log.read()[-6000:])
        log.close()


def test_flow_list_names_flows_with_module_fingerprints(tmp_path):
    d = checkout(tmp_path / "copy")
    flows, failed = worker_mod.flow_list(str(d))
    assert failed == {}
    from tolvane import _core
    assert sorted((f["project"], f["flow"], f["module"]) for f in flows) == [
        ("flows", "hold", "hold"), ("flows", "other", "other"), ("flows", "work", "work")]
    assert all(f["module_hash"] == _core.module_fingerprint(str(d), f["module"]) for f in flows)


def test_worker_refuses_to_start_without_a_token(tmp_path):
    p = subprocess.run([sys.executable, "-m", "tolvane", "worker", "--server", "http://127.0.0.1:9", str(tmp_path)],
                       env=child_env(), capture_output=True, text=True, timeout=30)
    assert p.returncode == 2
    assert "a server token is needed" in p.stderr


def test_two_workers_drift_drain_loss_and_return(cluster):
    tmp, api, procs, log = cluster
    flows = {f["name"]: f["id"] for f in api.get("/api/flows")}
    assert set(flows) >= {"hold", "work", "other"}

    # The server's one processor is kept busy, so runs that may go to workers spill to them.
    hold = api.run(flows["hold"], stop=str(tmp / "stop"))
    wait_for(lambda: api.state(hold)[0] == "Running", "the hold run to start on the server")

    w1_dir = checkout(tmp / "w1")
    w2_dir = checkout(tmp / "w2", other=OTHER + "\n# changed on this worker\n")
    procs["w1"] = start_worker(api.url, "w1", w1_dir, log)
    procs["w2"] = start_worker(api.url, "w2", w2_dir, log)

    def both_seen():
        ws = api.workers()
        return len(ws) == 2 and all(w["state"] == "online" and "drift" in w["meta"] for w in ws.values()) and ws

    ws = wait_for(both_seen, "both workers to register and heartbeat")
    assert ws["w1"]["drift"] == [] and ws["w1"]["flows"] == 3
    assert ws["w2"]["drift"] == ["other"] and ws["w2"]["flows"] == 2

    # The drifting module never runs on w2.
    other = api.run(flows["other"])
    wait_for(lambda: api.state(other)[0] == "Completed", "the other run to complete")
    assert api.state(other)[1]["host"] == "w1"

    # Drain: the draining worker finishes its run but takes no new one.
    slow = api.run(flows["work"], secs=6)
    wait_for(lambda: api.state(slow)[0] == "Running", "the slow run to start on a worker")
    busy = api.state(slow)[1]["host"]
    assert busy in ("w1", "w2")
    free = "w2" if busy == "w1" else "w1"
    ids = {name: w["id"] for name, w in api.workers().items()}
    status, listed = api.call("POST", f"/api/workers/{ids[busy]}/drain")
    assert status == 200 and {w["name"]: w["state"] for w in listed}[busy] == "draining"
    quick = api.run(flows["work"], secs=0.1)
    wait_for(lambda: api.state(quick)[0] == "Completed", "the quick run to complete")
    assert api.state(quick)[1]["host"] == free
    wait_for(lambda: api.state(slow)[0] == "Completed", "the drained worker's run to finish")
    assert api.state(slow)[1]["host"] == busy
    assert api.call("POST", f"/api/workers/{ids[busy]}/resume")[0] == 200

    # Killing a worker: its run is lost, and after the silence limit the worker is offline.
    long = api.run(flows["work"], secs=120)
    wait_for(lambda: api.state(long)[0] == "Running", "the long run to start on a worker")
    victim = api.state(long)[1]["host"]
    procs[victim].send_signal(signal.SIGKILL)
    procs[victim].wait(timeout=10)
    # Lost engine, no crash retries left: the run fails with the crash named in its details.
    wait_for(lambda: api.state(long)[0] in ("Crashed", "Failed"), "the killed worker's run to be handled as lost",
             timeout=40)
    lost = api.state(long)[1]["state"]
    assert (lost.get("details") or {}).get("crash") == "engine process exited unexpectedly", lost
    wait_for(lambda: api.workers()[victim]["state"] == "offline", "the killed worker to go offline", timeout=40)

    # A restarted worker comes back online.
    procs[victim] = start_worker(api.url, victim, w1_dir if victim == "w1" else w2_dir, log)
    wait_for(lambda: api.workers()[victim]["state"] == "online", "the restarted worker to come back online")

    # A clean stop leaves: the worker is offline at once; a drained worker does not leave.
    survivor = "w2" if victim == "w1" else "w1"
    status, _ = api.call("POST", f"/api/workers/{ids[survivor]}/drain")
    assert status == 200
    time.sleep(0.1)
    procs[victim].send_signal(signal.SIGTERM)
    assert procs[victim].wait(timeout=30) == 0
    assert api.workers()[victim]["state"] == "offline"
    # The drained worker is told to drain with its next heartbeat; once it stops, it stays draining.
    wait_for(lambda: open(log.name, "rb").read().count(b"draining: no new engines") >= 2,
             "the second drain command to arrive")
    procs[survivor].send_signal(signal.SIGTERM)
    assert procs[survivor].wait(timeout=30) == 0
    assert api.workers()[survivor]["state"] == "draining"


def test_a_worker_runs_a_changed_flow_body_with_the_next_run(cluster):
    """The flow is changed in the server's folder and in the worker's copy between two runs: the
    worker's engine of the old code takes no more runs, and the next run shows the new body."""
    tmp, api, procs, log = cluster
    flows = {f["name"]: f["id"] for f in api.get("/api/flows")}
    hold = api.run(flows["hold"], stop=str(tmp / "stop"))
    wait_for(lambda: api.state(hold)[0] == "Running", "the hold run to start on the server")
    w1_dir = checkout(tmp / "w1")
    procs["w1"] = start_worker(api.url, "w1", w1_dir, log)

    def result(run_id):
        wait_for(lambda: api.state(run_id)[0] in ("Completed", "Failed", "Crashed"), f"run {run_id} to end",
                 timeout=60)
        state, run = api.state(run_id)
        assert state == "Completed" and run["host"] == "w1", run
        return api.get(f"/api/results/{run['state']['details']['result_ref']}")

    old_engine = result(api.run(flows["work"], secs=0.1))
    changed = textwrap.dedent(WORK).replace("return os.getpid()", 'return ["changed", os.getpid()]')
    for folder in (tmp / "server" / "flows", w1_dir):
        (folder / "work.py").write_text(changed)
    second = result(api.run(flows["work"], secs=0.1))
    assert isinstance(second, list) and second[0] == "changed" and second[1] != old_engine, second
    assert result(api.run(flows["work"], secs=0.1)) == second  # the new engine stays


def test_a_worker_whose_folder_is_named_otherwise_says_once_how_to_mend_it(cluster):
    """The folder's name is the project: a worker serving the same flows from a folder named
    wflows offers project "wflows", which the server (serving "flows") does not have. The worker
    says so once for its three flows, naming both sides and the two ways to mend it."""
    tmp, api, procs, log = cluster
    procs["elsewhere"] = start_worker(api.url, "elsewhere", checkout(tmp / "elsewhere", folder="wflows"), log)

    def refusals():
        text = open(log.name, encoding="utf-8", errors="replace").read()
        return [line for line in text.splitlines() if "do not run here" in line]

    lines = wait_for(refusals, "the worker's refusal")
    wait_for(lambda: api.workers().get("elsewhere", {}).get("state") == "online", "the worker to register")
    assert len(refusals()) == 1, refusals()
    assert lines[0].endswith(
        'the server has no project "wflows", so 3 flows do not run here (wflows/hold, wflows/other, wflows/work): '
        'this worker serves the folder wflows as project "wflows", and the server serves project "flows"; to run '
        'them here, serve a folder named flows, or name the project with @flow(project="flows")'), lines[0]
    assert api.workers()["elsewhere"]["flows"] == 0


# Run in every process of the worker's engines (which the worker gives TOLVANE_ENGINE_ID), and
# only there: they end before they ask for work, as engines that cannot start do.
CANNOT_START = '''
import os, sys
if os.environ.get("TOLVANE_ENGINE_ID"):
    print("this machine cannot start engines", file=sys.stderr, flush=True)
    os._exit(3)
'''


def test_a_readme_worker_runs_runs_and_one_whose_engines_cannot_start_takes_none(cluster):
    """A worker started as the README shows it, from the checkout with a relative PYTHONPATH, runs
    runs; a worker whose engines end before they ask for work says why and is given no more of
    them (the run waits for another host instead)."""
    tmp, api, procs, log = cluster
    flows = {f["name"]: f["id"] for f in api.get("/api/flows")}
    hold = api.run(flows["hold"], stop=str(tmp / "stop"))
    wait_for(lambda: api.state(hold)[0] == "Running", "the hold run to start on the server")

    site = tmp / "cannot-start"
    site.mkdir()
    (site / "sitecustomize.py").write_text(CANNOT_START)
    env = child_env()
    env.pop("TOLVANE_ENGINE_ID", None)
    env["PYTHONPATH"] += os.pathsep + str(site)
    procs["broken"] = subprocess.Popen(
        [sys.executable, "-m", "tolvane", "worker", "--server", api.url, "--token", TOKEN, "--name", "broken",
         "--processors", "1", str(checkout(tmp / "broken"))],
        env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    wait_for(lambda: api.workers().get("broken", {}).get("state") == "online", "the broken worker to register")
    run = api.run(flows["work"], secs=0.1)

    def logged():
        return open(log.name, encoding="utf-8", errors="replace").read()

    wait_for(lambda: "worker broken could not import work" in logged(), "the server to hear of the failed start")
    text = logged()
    assert "ended before it asked for work (exit status 3)" in text and "this machine cannot start engines" in text
    assert api.state(run)[0] not in ("Completed", "Failed", "Crashed"), api.state(run)

    readme_env = child_env()
    readme_env["PYTHONPATH"] = "python"  # relative, as the README writes it
    procs["readme"] = subprocess.Popen(
        [sys.executable, "-m", "tolvane", "worker", "--server", api.url, "--token", TOKEN, "--name", "readme",
         "--processors", "1", str(checkout(tmp / "readme"))],
        cwd=ROOT, env=readme_env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    wait_for(lambda: api.state(run)[0] == "Completed", "the run to complete on the README worker", timeout=60)
    assert api.state(run)[1]["host"] == "readme"
    broken_id = api.workers()["broken"]["id"]
    assert logged().count(f"started engine w{broken_id}-") == 1, logged()


class FakeApi:
    """Answers the worker's requests from a list; records what was asked."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def call(self, method, path, body=None):
        self.calls.append((method, path, body))
        answer = self.answers.pop(0) if self.answers else {}
        if isinstance(answer, Exception):
            raise answer
        return answer


def fake_worker(tmp_path, answers):
    d = checkout(tmp_path / "copy")
    w = worker_mod.Worker("http://127.0.0.1:9", TOKEN, "box", 1, str(d))
    w.api = FakeApi(answers)
    return w


def test_commands_heartbeats_and_registering_again(tmp_path):
    registered = {"worker_id": 4, "heartbeat_secs": 5, "state": "online", "refused": [], "drift": []}
    w = fake_worker(tmp_path, [
        registered,
        {"commands": [{"cmd": "drain"}], "state": "draining", "drift": []},
        {"state": "draining", "drift": []},
        worker_mod.ServerError(409, {"error": "unknown worker", "register": True}),
        dict(registered, state="draining"),
        {"commands": [{"cmd": "resume"}, {"cmd": "cancel", "run_id": 1, "engine_id": "w4-1"}],
         "state": "online", "drift": []},
    ])
    try:
        w.register()
        assert w.api.calls[0][1] == "/api/workers/register"
        assert {f["flow"] for f in w.api.calls[0][2]["flows"]} == {"hold", "work", "other"}
        assert w.api.calls[0][2]["meta"]["started_at"] == w.started_at
        w.heartbeat()
        assert w.state == "draining"
        # The first heartbeat sends the flows again (the server then clears the modules it held as
        # unable to start here); later ones only when the checkout changed.
        assert w.api.calls[1][2]["flows"] == w.api.calls[0][2]["flows"]
        w.heartbeat()
        assert "flows" not in w.api.calls[2][2]  # the checkout did not change
        w.heartbeat()  # 409 with register: registers again
        assert w.api.calls[4][1] == "/api/workers/register"
        w.engines["w4-1"] = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        (pathlib.Path(w.source_dir) / "work.py").write_text(WORK + "\n# edited\n")
        w.heartbeat()
        sent = w.api.calls[5][2]
        assert sent["engines"] == ["w4-1"]
        assert {f["flow"]: f["module_hash"] for f in sent["flows"]}["work"] != \
            {f["flow"]: f["module_hash"] for f in w.api.calls[0][2]["flows"]}["work"]
        assert w.state == "online"
        assert w.engines["w4-1"].wait(timeout=20) != 0  # the cancel stopped the run's engine
    finally:
        w.shutdown()
    assert w.api.calls[-1][1] == "/api/workers/4/leave"
    assert not os.path.exists(w.home)


def test_drift_is_told_once_per_folder_whose_files_differ(tmp_path, capsys):
    """A module's fingerprint covers the Python files of its folder: modules of one folder drift
    together when one file there differs. The worker says so once per folder, not once per
    module as if each module's own code had changed."""
    w = fake_worker(tmp_path, [{"worker_id": 4, "heartbeat_secs": 5, "state": "online", "refused": [],
                                "drift": ["hold", "other", "work"]}])
    w.register()
    lines = [line for line in capsys.readouterr().err.splitlines() if "differ" in line]
    assert lines == [
        "tolvane worker: the Python files in this worker's folder flows differ from the server's (one changed, "
        "added or removed file is enough), so the flows of the modules hold, work do not run here until the folder "
        "matches "
        "the server's",
        "tolvane worker: the Python files in the folder flows/other differ from the server's (one changed, added or "
        "removed file is enough), so the flows of the module other do not run here until the folder matches the "
        "server's"]


@pytest.mark.parametrize("told, on_server, leaves", [
    ("online", [{"id": 2, "state": "draining"}], False),  # drained since the last heartbeat
    ("draining", [{"id": 2, "state": "online"}], True),   # resumed since the last heartbeat
    ("draining", OSError("unreachable"), False),           # the server cannot tell: the last answer
    ("online", [{"id": 3, "state": "draining"}], True),    # another worker's drain
])
def test_a_stopping_worker_leaves_unless_the_server_holds_it_draining(tmp_path, told, on_server, leaves):
    w = fake_worker(tmp_path, [{"worker_id": 2, "heartbeat_secs": 5, "state": told, "refused": [], "drift": []},
                               on_server, None])
    w.register()
    w.shutdown()
    paths = [c[1] for c in w.api.calls]
    assert paths[:2] == ["/api/workers/register", "/api/workers"]
    assert ("/api/workers/2/leave" in paths) == leaves


def test_registering_again_stops_the_engines_of_the_old_registration(tmp_path):
    registered = {"heartbeat_secs": 5, "state": "online", "refused": [], "drift": []}
    w = fake_worker(tmp_path, [dict(registered, worker_id=4),
                               worker_mod.ServerError(409, {"error": "unknown worker", "register": True}),
                               dict(registered, worker_id=9)])
    old = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        w.register()
        w.engines["w4-1"] = old
        w.heartbeat()
        assert w.worker_id == 9
        assert old.poll() is not None, "the old registration's engine still runs"
        assert w.engines == {}
    finally:
        if old.poll() is None:
            old.kill()
        old.wait()
        w.shutdown()


class StoppingApi(FakeApi):
    """A FakeApi that stops the worker once its answers are used up, so a worker that would ask
    again forever ends the test instead."""

    def __init__(self, answers, worker):
        super().__init__(answers)
        self.worker = worker

    def call(self, method, path, body=None):
        if not self.answers:
            self.worker.stop.set()
        return super().call(method, path, body)


@pytest.mark.parametrize("answers", [
    [worker_mod.ServerError(401, {"error": "the API token was rejected"})],
    [{"worker_id": 4, "heartbeat_secs": 1, "state": "online", "refused": [], "drift": []},
     worker_mod.ServerError(401, {"error": "the API token was rejected"})],
    [{"worker_id": 4, "heartbeat_secs": 1, "state": "online", "refused": [], "drift": []},
     worker_mod.ServerError(409, {"error": "unknown worker", "register": True}),
     worker_mod.ServerError(409, {"error": "worker version 4.0 and server version 3.0 differ in their major version"})],
], ids=["registration", "heartbeat", "registering-again"])
def test_a_refused_token_or_registration_ends_the_worker(tmp_path, capsys, answers):
    w = fake_worker(tmp_path, [])
    w.api = StoppingApi(answers, w)
    try:
        status = w.run()
        asked_again = w.stop.is_set()
    finally:
        w.shutdown()
    assert (status, asked_again) == (1, False)
    assert answers[-1].message() in capsys.readouterr().err


TELL = "import os; os.write(int(os.environ['TOLVANE_READY_FD']), {!r}); "


@pytest.mark.parametrize("script, cancel, logged, reported", [
    ("import sys; print('no engines here', file=sys.stderr); sys.exit(1)", False, True, True),
    (TELL.format(b"1"), False, False, False),  # it asked for work: an ordinary end
    (TELL.format(b"i") + "import sys; print('cannot import work', file=sys.stderr); sys.exit(1)", False, True, False),
    ("import time; time.sleep(60)", True, False, False),  # stopped by the worker
], ids=["silent-death", "asked-for-work", "reported-its-import", "cancelled"])
def test_an_engine_that_ends_before_it_asks_for_work(tmp_path, capsys, monkeypatch, script, cancel, logged,
                                                    reported):
    """Only an engine that ends before it asks for work, and not at the worker's word, is logged with
    its standard error; the worker reports it unless the engine told the server itself."""
    w = fake_worker(tmp_path, [])
    monkeypatch.setattr(w, "engine_command", lambda *args: [sys.executable, "-c", script])
    try:
        w.spawn("w4-1", "work", False, 0)
        proc = w.engines["w4-1"]
        if cancel:
            w.obey({"cmd": "cancel", "run_id": 1, "engine_id": "w4-1"})
        proc.wait(timeout=30)
        w.reap()
    finally:
        w.shutdown()
    err = capsys.readouterr().err
    assert ("ended before it asked for work" in err) == logged, err
    failed = [body for _, path, body in w.api.calls if path == "/api/engine/failed"]
    assert bool(failed) == reported, w.api.calls
    if reported:
        assert (failed[0]["engine_id"], failed[0]["module"]) == ("w4-1", "work")
        assert "no engines here" in failed[0]["traceback"] and "no engines here" in err
