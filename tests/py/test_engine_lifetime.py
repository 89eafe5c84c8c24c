"""An engine spawned by a server ends soon after that server's process ends, whatever it is doing,
and never goes on to serve another server under the old server's engine id."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import child_env

# Stands in for the server: spawns one engine as the server does (with its own pid in
# TOLVANE_SERVER_PID), prints the engine's pid and waits to be killed.
SPAWNER = textwrap.dedent('''
    import os, subprocess, sys, time
    home, source_dir, module, log = sys.argv[1:5]
    env = dict(os.environ, TOLVANE_SERVER_PID=str(os.getpid()), TOLVANE_HOME=home)
    with open(log, "w") as err:
        p = subprocess.Popen([sys.executable, "-m", "tolvane.engine", "--engine-id", "engine-old-1",
                              "--source-dir", source_dir, "--module", module],
                             env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    print(p.pid, flush=True)
    time.sleep(600)
''')


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def write_discovery(home, pid):
    # A record that names a live process: a server that came up on the same home.
    (home / "server.json").write_text(json.dumps({"url": "http://127.0.0.1:9/", "pid": pid,
                                                  "started_at": 1}))


@pytest.mark.parametrize("phase", ["starting", "importing"])
def test_an_engine_ends_soon_after_the_server_that_spawned_it(tmp_path, phase):
    home = tmp_path / "home"
    home.mkdir()
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "slow_import.py").write_text("import time\ntime.sleep(120)\n")
    log = tmp_path / "engine.log"
    spawner = subprocess.Popen([sys.executable, "-c", SPAWNER, str(home), str(flows), "slow_import", str(log)],
                               env=child_env(), stdout=subprocess.PIPE, text=True)
    if phase == "importing":
        write_discovery(home, spawner.pid)  # the engine finds its server and imports the flows
    engine_pid = int(spawner.stdout.readline())
    try:
        time.sleep(3.0 if phase == "importing" else 0.5)
        spawner.kill()
        spawner.wait(timeout=30)
        # A new server on the same home: the old engine must not take it as its own.
        write_discovery(home, os.getpid())
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and alive(engine_pid):
            time.sleep(0.1)
        assert not alive(engine_pid), "the engine outlived its server by 20 s: " + log.read_text()
        assert "the server is gone" in log.read_text()
    finally:
        if alive(engine_pid):
            os.kill(engine_pid, signal.SIGKILL)
        if spawner.poll() is None:
            spawner.kill()
            spawner.wait()


# A killed server's threads end one by one: the engine gets a new parent as soon as the thread that
# started it has ended, while the server's pid still answers and its lifeline stays open until the
# last thread is gone. Here the "server" is a live process that is not the engine's parent and the
# lifeline's write end is held open: the engine must take the server as gone at once, not wait for
# a discovery record that names its new parent.
def test_an_engine_whose_server_is_ending_stops_at_once(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "fresh.py").write_text("from tolvane import flow\n\n@flow\ndef fresh() -> None:\n    pass\n")
    ending = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    read_end, write_end = os.pipe()
    log = tmp_path / "engine.log"
    engine = None
    try:
        write_discovery(home, ending.pid)
        env = dict(child_env(home), TOLVANE_SERVER_PID=str(ending.pid), TOLVANE_SERVER_FD="3")
        with open(log, "w") as err:
            engine = subprocess.Popen(
                [sys.executable, "-c", "import os, sys; os.dup2(int(sys.argv[1]), 3); os.close(int(sys.argv[1])); "
                 "sys.argv = ['engine', '--engine-id', 'engine-ending-1', '--source-dir', sys.argv[2], "
                 "'--module', 'fresh']; from tolvane import engine; sys.exit(engine.main())",
                 str(read_end), str(flows)],
                env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(read_end,))
        assert engine.wait(timeout=20) == 0, log.read_text()
        assert "the server is gone" in log.read_text()
    finally:
        os.close(read_end)
        os.close(write_end)
        if engine is not None and engine.poll() is None:
            engine.kill()
            engine.wait()
        ending.kill()
        ending.wait()


# ---------------------------------------------------------------- a real server killed with SIGKILL

GONE_WITHIN = 3.0  # seconds: every engine of a killed server has ended by then
KILL_ROUNDS = int(os.environ.get("TOLVANE_KILL_ROUNDS", "2"))

KILL_FLOWS = {
    # Idle: its run is done and the engine waits in the work long poll.
    "quick.py": "from tolvane import flow\n\n@flow\ndef quick() -> None:\n    pass\n",
    # Busy with a flow that ignores whatever it is told and never returns.
    "busy.py": textwrap.dedent('''
        import time
        from tolvane import flow

        @flow
        def busy() -> None:
            while True:
                try:
                    time.sleep(0.5)
                except BaseException:
                    pass
    '''),
    # Importing: the module takes its time in an engine (not in the server, which imports it too).
    "late.py": textwrap.dedent('''
        import os, time
        from tolvane import flow
        if os.environ.get("TOLVANE_ENGINE_ID"):
            time.sleep(120)

        @flow
        def late() -> None:
            pass
    '''),
    # Just spawned: the server is killed as soon as the engine process exists.
    "fresh.py": "from tolvane import flow\n\n@flow\ndef fresh() -> None:\n    pass\n",
}


def engines_of(server_pid):
    """{module: pid} of the engine processes that `server_pid` started."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except (OSError, ValueError, IndexError):
            continue
        if ppid == server_pid and "tolvane.engine" in argv and "--module" in argv:
            found[argv[argv.index("--module") + 1]] = int(entry)
    return found


def kill_round(tmp_path):
    """Serves the flows above, brings one engine into each state, kills the server with SIGKILL and
    gives {state: seconds until its engine was gone} (None: still alive after 20 s)."""
    from conftest import call_json, serve_child, wait_for
    from tolvane import engine as engine_mod
    tmp_path.mkdir(parents=True, exist_ok=True)
    folder, home = tmp_path / "flows", tmp_path / "home"
    folder.mkdir()
    for name, text in KILL_FLOWS.items():
        (folder / name).write_text(text)
    server = serve_child(folder, home, "--port", "0", "--max-engines", "4",
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    engines = {}
    try:
        info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=60)
        assert info, "the server never started"
        port = int(info["url"].rstrip("/").rsplit(":", 1)[1])
        flows = {f["name"]: f["id"] for f in call_json(port, "GET", "/api/flows")[1]}

        def start(name):
            status, run = call_json(port, "POST", f"/api/flows/{flows[name]}/runs", {})
            assert status in (200, 201), run
            return run["id"]

        def state(run_id):
            return call_json(port, "GET", f"/api/runs/{run_id}")[1]["state"]["type"]

        quick = start("quick")
        assert wait_for(lambda: state(quick) == "Completed", timeout=60), "the quick run never completed"
        busy = start("busy")
        assert wait_for(lambda: state(busy) == "Running", timeout=60), "the busy run never started"
        start("late")
        assert wait_for(lambda: "late" in engines_of(server.pid), timeout=60, step=0.02)
        time.sleep(1.0)  # the late engine is in its import by now
        start("fresh")
        assert wait_for(lambda: "fresh" in engines_of(server.pid), timeout=60, step=0.002)
        engines = engines_of(server.pid)
        server.kill()
        killed = time.monotonic()
        server.wait(timeout=30)
        gone = {}
        while len(gone) < len(engines) and time.monotonic() - killed < 20:
            for module, pid in engines.items():
                if module not in gone and not alive(pid):
                    gone[module] = time.monotonic() - killed
            time.sleep(0.01)
        states = {"quick": "idle", "busy": "busy", "late": "importing", "fresh": "spawned"}
        return {states[m]: gone.get(m) for m in engines}
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        for pid in engines.values():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def test_every_engine_of_a_killed_server_ends_at_once(tmp_path):
    for n in range(KILL_ROUNDS):
        took = kill_round(tmp_path / f"round-{n}")
        assert set(took) == {"idle", "busy", "importing", "spawned"}, took
        late = {s: t for s, t in took.items() if t is None or t > GONE_WITHIN}
        assert not late, f"round {n}: engines alive {GONE_WITHIN} s after the kill: {took}"


QUIET_FLOWS = textwrap.dedent('''
    import time
    from tolvane import flow

    @flow
    def nap(seconds: float = 0.5) -> None:
        time.sleep(seconds)
''')


@pytest.mark.parametrize("stop", ["SIGINT", "SIGTERM"])
def test_a_clean_stop_leaves_the_engines_quiet(tmp_path, stop):
    """A server stopped cleanly (Ctrl-C or SIGTERM) tells its idle engines to exit: none of them,
    nor an engine busy with a run, says the server is unreachable. Eight engines were each given
    a run, so that all of them wait for work at the stop, and one more run is under way."""
    from conftest import call_json, serve_child, wait_for
    from tolvane import engine as engine_mod
    folder, home = tmp_path / "flows", tmp_path / "home"
    folder.mkdir()
    (folder / "quiet.py").write_text(QUIET_FLOWS)
    server = serve_child(folder, home, "--port", "0", "--max-engines", "9")
    try:
        info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=60)
        assert info, "the server never started"
        port = int(info["url"].rstrip("/").rsplit(":", 1)[1])
        flow_id = call_json(port, "GET", "/api/flows")[1][0]["id"]

        def start(seconds):
            status, run = call_json(port, "POST", f"/api/flows/{flow_id}/runs", {"parameters": {"seconds": seconds}})
            assert status in (200, 201), run
            return run["id"]

        def state(run_id):
            return call_json(port, "GET", f"/api/runs/{run_id}")[1]["state"]["type"]

        naps = [start(1.0) for _ in range(8)]
        assert wait_for(lambda: all(state(r) == "Completed" for r in naps), timeout=90), "the naps did not complete"
        busy = start(60)
        assert wait_for(lambda: state(busy) == "Running", timeout=60), "the busy run never started"
        assert len(engines_of(server.pid)) >= 1
        server.send_signal(getattr(signal, stop))
        _, err = server.communicate(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()
    assert "tolvane: stopping" in err, err
    assert "unreachable" not in err, err
