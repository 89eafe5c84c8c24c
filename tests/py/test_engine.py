"""The engine process (python -m tolvane.engine) and the serve command against real servers."""
import http.client
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tolvane import _core
from tolvane import engine as engine_mod

from conftest import call, call_json, child_env, register_flows, serve_child, start_server, wait_for


def pid_alive(pid):
    """True while the process runs; an exited child of this process (a zombie) counts as gone."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return False
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def thread_names(pid):
    names = set()
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.add(f.read().strip())
    except OSError:
        pass
    return names


def spawn_engine(home, source_dir, module, *extra):
    return subprocess.Popen(
        [sys.executable, "-m", "tolvane.engine", "--engine-id", "engine-test-0", "--source-dir", str(source_dir),
         "--module", module, *extra],
        env=child_env(home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture
def flows_dir(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "jobs.py").write_text(textwrap.dedent('''
        import logging, time
        from tolvane import flow, task

        log = logging.getLogger("jobs")

        @task
        def double(x):
            log.info("doubling %s", x)
            return 2 * x

        @flow
        def ok(n: int = 3):
            print("starting with", n)
            return [double(i) for i in range(n)]

        @flow
        def boom():
            raise RuntimeError("it broke")

        @flow
        def slow(seconds: float = 3):
            time.sleep(seconds)
    '''))
    (d / "broken.py").write_text("import no_such_module_here\n")
    return d


# ---------------------------------------------------------------- discovery

def test_discovery_waits_for_the_parent(tmp_path):
    home = tmp_path
    path = home / "server.json"
    path.write_text(json.dumps({"pid": 2 ** 22 + 12345, "url": "http://127.0.0.1:1"}))  # a stale file
    assert engine_mod.find_server(str(home), wait=0.3) is None
    path.write_text(json.dumps({"pid": os.getppid(), "url": "http://127.0.0.1:9"}))
    assert engine_mod.find_server(str(home), wait=5)["url"] == "http://127.0.0.1:9"


def test_engines_sharing_a_stream_write_whole_lines(tmp_path):
    """The engines of a server share its standard error: each message stands on a line of its own
    (one written in pieces ran into the next engine's message on the same line)."""
    speak = "from tolvane import engine\nfor i in range(400):\n    engine.note(f'message {i} ' + 'x' * 60)\n"
    read_end, write_end = os.pipe()
    env = dict(child_env(), PYTHONUNBUFFERED="1")  # as the server starts its engines
    procs = [subprocess.Popen([sys.executable, "-c", speak], env=env, stderr=write_end)
             for _ in range(4)]
    os.close(write_end)
    with os.fdopen(read_end, encoding="utf-8") as pipe:
        lines = pipe.read().splitlines()
    for p in procs:
        assert p.wait(timeout=60) == 0
    assert len(lines) == 1600
    bad = [line for line in lines if not (line.startswith("tolvane engine: message ") and line.endswith(" " + "x" * 60))]
    assert not bad, bad[:3]


@pytest.mark.parametrize("module, body", [
    ("raises_at_import", "x = 1\nraise RuntimeError('at import')\n"),
    ("missing_import", "import no_such_module_here\n"),
    ("pkg_raises.inner", None),
    (".relative", None),
    ("not_there_at_all", None),
])
def test_import_failure_report_is_what_import_module_gives(tmp_path, monkeypatch, module, body):
    # The engine imports its flow module without importlib's package; the failure it reports
    # (the error and the traceback from the module's own frames) stays import_module's.
    import importlib
    from tolvane._tracebacks import ImportFailure
    if body is not None:
        (tmp_path / f"{module}.py").write_text(body)
    pkg = tmp_path / "pkg_raises"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "inner.py").write_text("def f():\n    raise ValueError('inner')\nf()\n")
    reported = []

    class Client:
        def report_failed(self, source_dir, mod, once, tb, nice):
            reported.append(tb)

    monkeypatch.syspath_prepend(str(tmp_path))
    eng = engine_mod.Engine(Client(), str(tmp_path), {}, str(tmp_path), module, False, 0)
    assert eng.load() is False
    for name in [n for n in sys.modules if n.split(".")[0] in ("raises_at_import", "missing_import", "pkg_raises")]:
        del sys.modules[name]
    try:
        importlib.import_module(module)
    except BaseException as exc:
        expected = ImportFailure.of(exc).traceback
    assert reported == [expected]
    assert "importlib" not in expected and "_gcd_import" not in expected


# ---------------------------------------------------------------- against a server started here

def test_import_failure_is_reported_and_ends_the_engine(store, flows_dir):
    srv = start_server(store, flows_dir)
    try:
        proc = spawn_engine(store.home, flows_dir, "broken")
        out, err = proc.communicate(timeout=60)
    finally:
        srv.stop()
    assert proc.returncode == 1
    assert "could not import broken" in err and "ModuleNotFoundError" in err
    assert "could not report" not in err


def test_idle_engine_ends_when_the_server_stops(store, flows_dir):
    srv = start_server(store, flows_dir)
    proc = spawn_engine(store.home, flows_dir, "jobs")
    try:
        # Its client's reporter thread runs once it has found the server (a loaded machine may
        # take a while to start Python).
        assert wait_for(lambda: proc.poll() is None and "tolvane-report" in thread_names(proc.pid), timeout=60)
    finally:
        srv.stop()
    proc.communicate(timeout=30)
    assert proc.returncode in (0, -signal.SIGTERM)  # told to exit, or ended by the server's SIGTERM


def test_engine_without_server_gives_up(tmp_path, flows_dir, monkeypatch):
    monkeypatch.setattr(engine_mod, "DISCOVERY_WAIT", 0.2)
    monkeypatch.setenv("TOLVANE_HOME", str(tmp_path / "empty"))
    assert engine_mod.main(["--engine-id", "e", "--source-dir", str(flows_dir), "--module", "jobs"]) == 1


# ---------------------------------------------------------------- serve

def test_serve_registers_and_stops_on_sigterm(tmp_path, flows_dir):
    (flows_dir / "tolvane.toml").write_text('[server]\nport = 0\n[ui]\ntitle = "Test"\n[resources]\ndb = 2\n')
    home = tmp_path / "home"
    proc = serve_child(flows_dir, home)
    try:
        info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30)
        assert info and info["pid"] == proc.pid
        conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=5)
        conn.request("GET", "/api/health")
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "could not import broken" in err  # reported, and the other module is still served
    assert not (home / "server.json").exists()


# ---------------------------------------------------------------- runs executed by spawned engines
#
# The run is registered and created in the store before the server starts, so that the start-up
# queues it and the engine pool spawns an engine for it.


@pytest.fixture
def spawning(tmp_path, flows_dir, engines):
    def seed(flow, params="{}"):
        """Registers the flow and creates a Pending run; returns (store, flow_id, run_id)."""
        st = _core.Store.open(str(tmp_path / "home"))
        flow_id = register_flows(st, flows_dir, "jobs", [flow])[flow]
        run_id, _ = st.create_run(flow_id, f"{flow}-1", params)
        st.transition(run_id, "Pending")
        return st, flow_id, run_id

    return seed


def read_run(store, run_id):
    """The run as {"state": {...}, "engine_pid": ...}."""
    return json.loads(store.get_run(run_id))


def read_tasks(store, run_id):
    return [(t["name"], t["dynamic_key"], t["state"]["type"]) for t in json.loads(store.task_runs(run_id))]


def read_logs(store, run_id):
    return [line["message"] for line in json.loads(store.logs(run_id))]


def other_runs(store, flow_id, run_id):
    return [r for r in json.loads(store.list_runs(json.dumps({"flow_id": flow_id})))["items"] if r["id"] != run_id]


def ended(store, run_id, types=("Completed", "Failed", "Cancelled", "Crashed")):
    state = read_run(store, run_id)["state"]
    return state if state["type"] in types else None


def test_run_executes_to_completed(spawning):
    store, flow_id, run_id = spawning("ok", '{"n": 2}')
    srv = start_server(store, None, [flow_id])
    try:
        state = wait_for(lambda: ended(store, run_id), timeout=60)
    finally:
        srv.stop()
    assert state and state["type"] == "Completed", state
    assert read_tasks(store, run_id) == [("double", "double-0", "Completed"), ("double", "double-1", "Completed")]
    messages = read_logs(store, run_id)
    assert "starting with 2" in messages and "doubling 1" in messages


def test_failing_run_keeps_its_traceback(spawning):
    store, flow_id, run_id = spawning("boom")
    srv = start_server(store, None, [flow_id])
    try:
        state = wait_for(lambda: ended(store, run_id), timeout=60)
    finally:
        srv.stop()
    assert state and state["type"] == "Failed", state
    assert state["message"] == "RuntimeError: it broke"
    assert 'raise RuntimeError("it broke")' in state["details"]["traceback"]


def running_engine(store, run_id):
    run = read_run(store, run_id)
    return run["engine_pid"] if run["state"]["type"] == "Running" and run.get("engine_pid") else None


def test_killed_engine_crashes_the_run_and_reruns_it(spawning):
    store, flow_id, run_id = spawning("slow", '{"seconds": 30}')
    srv = start_server(store, None, [flow_id], fast_crash_rerun=True)
    try:
        pid = wait_for(lambda: running_engine(store, run_id), timeout=60)
        assert pid, read_run(store, run_id)
        os.kill(pid, signal.SIGKILL)
        state = wait_for(lambda: ended(store, run_id), timeout=30)
        assert state and state["type"] == "Crashed", state
        reruns = wait_for(lambda: other_runs(store, flow_id, run_id), timeout=30)
        assert reruns, "no rerun was created"
    finally:
        srv.stop()


def test_stopping_with_a_busy_engine_leaves_no_process(spawning):
    store, flow_id, run_id = spawning("slow", '{"seconds": 3}')
    srv = start_server(store, None, [flow_id])
    try:
        pid = wait_for(lambda: running_engine(store, run_id), timeout=60)
        assert pid, read_run(store, run_id)
    finally:
        srv.stop()
    assert pid_alive(pid)  # a busy engine keeps running its run
    assert wait_for(lambda: not pid_alive(pid), timeout=30), "the engine is still running"


MENDED_FLOW = "from tolvane import flow\n\n\n@flow\ndef mended():\n    return 1\n"


def test_a_mended_module_loses_the_error_its_start_failure_gave(tmp_path, engines):
    """A module that no longer imports fails its run and gives its flow the import message; once the
    file is mended, the next run completes and the flow carries no error any more."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "mended.py").write_text(MENDED_FLOW)
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "mended")["mended"]
    (flows / "mended.py").write_text(MENDED_FLOW + "\nleft = (\n")
    srv = start_server(store, None, [flow_id])
    try:
        def run():
            status, body = call(srv.port, "POST", f"/api/flows/{flow_id}/runs", {})
            assert status == 201, body
            run_id = json.loads(body)["id"]
            state = wait_for(lambda: ended(store, run_id), timeout=60)
            assert state, read_run(store, run_id)
            return state

        def flow_error():
            status, flows_page = call_json(srv.port, "GET", "/api/flows")
            assert status == 200, flows_page
            return next(f for f in flows_page if f["id"] == flow_id)["error"]

        syntax = "SyntaxError: '(' was never closed"
        state = run()
        assert (state["type"], state["message"]) == ("Failed", syntax), state
        assert flow_error() == syntax
        (flows / "mended.py").write_text(MENDED_FLOW)
        state = run()
        assert state["type"] == "Completed", state
        assert wait_for(lambda: flow_error() is None, timeout=30), flow_error()
    finally:
        srv.stop()


EDITED_FLOW = textwrap.dedent('''
    import wording
    from tolvane import flow

    @flow
    def edited():
        print("body {body}:", wording.WORD)
''')


@pytest.mark.parametrize("rewritten", ["edited.py", "wording.py"])
def test_a_changed_flow_body_is_used_by_the_next_run(tmp_path, engines, rewritten):
    """An engine keeps the code it imported; a run that starts after the flow's folder changed
    (its module, or a module beside it that it imports) is run by an engine of the new code, and
    an unchanged folder keeps its engine."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "edited.py").write_text(EDITED_FLOW.format(body="one"))
    (flows / "wording.py").write_text('WORD = "first"\n')
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "edited")["edited"]
    srv = start_server(store, None, [flow_id])
    try:
        def run():
            status, body = call(srv.port, "POST", f"/api/flows/{flow_id}/runs", {})
            assert status == 201, body
            run_id = json.loads(body)["id"]
            state = wait_for(lambda: ended(store, run_id), timeout=60)
            assert state and state["type"] == "Completed", state
            lines = wait_for(lambda: [m for m in read_logs(store, run_id) if m.startswith("body ")], timeout=30)
            return lines, read_run(store, run_id)["engine_pid"]

        lines, first_engine = run()
        assert lines == ["body one: first"]
        if rewritten == "edited.py":
            (flows / "edited.py").write_text(EDITED_FLOW.format(body="number two"))
            expected = "body number two: first"
        else:
            (flows / "wording.py").write_text('WORD = "second one"\n')
            expected = "body one: second one"
        lines, second_engine = run()
        assert lines == [expected]
        assert second_engine != first_engine
        lines, third_engine = run()
        assert lines == [expected]
        assert third_engine == second_engine
    finally:
        srv.stop()


# ---------------------------------------------------------------- the engine against a scripted server

class FakeServer:
    """Speaks the engine protocol from a script: hands out one run, records reports and
    transitions, and can ask for a cancel."""

    def __init__(self, home, item):
        import http.server
        import threading
        self.item = item
        self.events, self.transitions, self.work_requests = [], [], []
        self.cancel = False
        self.handed = False
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["content-length"])) or b"null")
                status, answer = fake.answer(self.path, body)
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        port = self.httpd.server_address[1]
        (home / "server.json").write_text(json.dumps(
            {"pid": os.getpid(), "port": port, "url": f"http://127.0.0.1:{port}", "started_at": 1, "token_file": None}))

    def answer(self, path, body):
        with self.lock:
            if path == "/api/engine/work":
                self.work_requests.append(body)
                if not self.handed:
                    self.handed = True
                    return 200, {"run": self.item, "exit": False}
                ended = self.transitions and self.transitions[-1]["type"] != "Running"
                time.sleep(0.1)
                return 200, {"run": None, "exit": bool(ended)}
            if path == "/api/engine/report":
                # A batch sent again (its first answer was late) is applied once, as the server
                # does by sequence number.
                last = self.events[-1]["seq"] if self.events else 0
                self.events.extend(e for e in body["events"] if e["seq"] > last)
                return 200, {"last_seq": max(e["seq"] for e in body["events"]), "cancel": self.cancel}
            if path == "/api/engine/heartbeat":
                return 200, {"cancel": self.cancel}
            if path.startswith("/api/runs/"):
                self.transitions.append(body)
                return 200, {"id": self.item["run_id"], "state": body}
            return 200, {}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def work_item(flow, parameters, run_id=41):
    return {"kind": "run", "run_id": run_id, "run_name": f"{flow}-1", "external_id": _core.new_id(),
            "project": "test", "flow": flow, "parameters": parameters, "options": {}, "cancel_requested": False,
            "pass": 0, "checkpoints": [], "force": False, "report_seq": 0, "payload": None, "lease": 3}


def run_engine(tmp_path, flows_dir, item, on_running=None, args=(), module="jobs"):
    home = tmp_path / "fakehome"
    home.mkdir()
    fake = FakeServer(home, item)
    proc = spawn_engine(home, flows_dir, module, *args)
    try:
        if on_running:
            assert wait_for(lambda: fake.transitions, timeout=30)
            on_running(fake)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        fake.close()
    return proc, fake


def test_engine_runs_a_flow_with_tasks_and_logs(tmp_path, flows_dir):
    proc, fake = run_engine(tmp_path, flows_dir, work_item("ok", {"n": 2}))
    assert proc.returncode == 0
    assert [t["type"] for t in fake.transitions] == ["Running", "Completed"]
    created = [e for e in fake.events if e["kind"] == "task_run_created"]
    assert [(e["name"], e["dynamic_key"]) for e in created] == [("double", "double-0"), ("double", "double-1")]
    ended = [e["state"]["type"] for e in fake.events if e["kind"] == "task_run_transition"]
    assert ended == ["Pending", "Running", "Completed", "Pending", "Running", "Completed"]
    lines = [line for e in fake.events if e["kind"] == "logs" for line in e["logs"]]
    messages = [line["message"] for line in lines]
    assert "starting with 2" in messages and "doubling 0" in messages and "doubling 1" in messages
    assert [e["seq"] for e in fake.events] == list(range(1, len(fake.events) + 1))


def test_engine_captures_logging_first_imported_during_a_run(tmp_path, flows_dir):
    # A module that does not import logging: the engine does not either, and a run that imports it
    # has its records captured from then on.
    (flows_dir / "quiet.py").write_text(textwrap.dedent('''
        import sys
        from tolvane import flow

        @flow
        def logs_late():
            print("logging loaded:", "logging" in sys.modules)
            import logging
            logging.getLogger("late").warning("after the import")
            logging.getLogger("late").debug("below the level")
    '''))
    proc, fake = run_engine(tmp_path, flows_dir, work_item("logs_late", {}), module="quiet")
    assert proc.returncode == 0
    assert [t["type"] for t in fake.transitions] == ["Running", "Completed"]
    lines = [(line["logger"], line["level"], line["message"])
             for e in fake.events if e["kind"] == "logs" for line in e["logs"]]
    assert ("print", 20, "logging loaded: False") in lines
    assert ("late", 30, "after the import") in lines
    assert not [line for line in lines if line[2] == "below the level"]


def test_the_flow_modules_cyclic_garbage_is_collected(tmp_path, flows_dir):
    # The engine keeps what its own start made out of the collector; what the flow's module leaves
    # in reference cycles is still freed by the next full collection.
    (flows_dir / "cycles.py").write_text(textwrap.dedent('''
        import gc
        from tolvane import flow

        class Cycle:
            def __init__(self, note):
                self.me, self.note = self, note

            def __del__(self):
                self.note.append("freed")

        FREED = []
        Cycle(FREED)

        @flow
        def cycles():
            gc.collect()
            print("the import's cycle:", FREED)
    '''))
    proc, fake = run_engine(tmp_path, flows_dir, work_item("cycles", {}), module="cycles")
    assert proc.returncode == 0
    assert [t["type"] for t in fake.transitions] == ["Running", "Completed"]
    messages = [line["message"] for e in fake.events if e["kind"] == "logs" for line in e["logs"]]
    assert "the import's cycle: ['freed']" in messages


@pytest.mark.parametrize("argv, expected", [
    (["--engine-id", "e", "--source-dir", "/s", "--module", "m"], ("e", "/s", "m", False, 0)),
    (["--module=m", "--once", "--nice", "5", "--engine-id=", "--source-dir", "s d"], ("", "s d", "m", True, 5)),
    (["--engine-id", "e", "--source-dir", "/s", "--module", "m", "--nice=+7"], ("e", "/s", "m", False, 7)),
    # Left to argparse: an abbreviation, a repeated option, a value like an option, a missing one.
    (["--engine", "e", "--source-dir", "/s", "--module", "m"], None),
    (["--engine-id", "e", "--engine-id", "f", "--source-dir", "/s", "--module", "m"], None),
    (["--engine-id", "e", "--source-dir", "/s", "--module", "m", "--nice", "-1"], None),
    (["--engine-id", "e", "--source-dir", "/s", "--module", "m", "--nice", "x"], None),
    (["--engine-id", "e", "--source-dir", "/s", "--module"], None),
    (["--engine-id", "e", "--source-dir", "/s"], None),
    (["--engine-id", "e", "--source-dir", "/s", "--module", "m", "--once=1"], None),
    (["-h"], None),
])
def test_engine_command_line_read_without_argparse_as_argparse_reads_it(argv, expected):
    plain = engine_mod._plain_args(argv)
    if expected is None:
        assert plain is None
        return
    assert (plain.engine_id, plain.source_dir, plain.module, plain.once, plain.nice) == expected
    assert vars(plain) == vars(engine_mod._parsed_args(argv))


def test_engine_fails_a_run_with_its_traceback(tmp_path, flows_dir):
    proc, fake = run_engine(tmp_path, flows_dir, work_item("boom", {}), args=("--once", "--nice", "5"))
    assert proc.returncode == 0
    assert len(fake.work_requests) == 1  # --once: one run, then the engine ends
    req = fake.work_requests[0]
    assert (req["engine_id"], req["isolated"], req["nice"], req["module"]) == ("engine-test-0", True, 5, "jobs")
    assert req["pid"] == proc.pid
    final = fake.transitions[-1]
    assert final["type"] == "Failed" and final["message"] == "RuntimeError: it broke"
    assert 'raise RuntimeError("it broke")' in final["details"]["traceback"]


def test_engine_fails_a_run_with_an_unknown_parameter(tmp_path, flows_dir):
    proc, fake = run_engine(tmp_path, flows_dir, work_item("ok", {"m": 1}))
    final = fake.transitions[-1]
    assert final["type"] == "Failed" and "unexpected keyword argument 'm'" in final["message"]


def test_engine_cancels_a_running_flow(tmp_path, flows_dir):
    def cancel(fake):
        with fake.lock:
            fake.cancel = True

    started = time.monotonic()
    proc, fake = run_engine(tmp_path, flows_dir, work_item("slow", {"seconds": 60}), on_running=cancel)
    assert proc.returncode == 0
    assert [t["type"] for t in fake.transitions] == ["Running", "Cancelled"]
    assert time.monotonic() - started < 45


def test_check_reports_problems_as_json(tmp_path, flows_dir):
    (flows_dir / "more.py").write_text(textwrap.dedent('''
        from tolvane import flow, cron, interval

        @flow(after="missing_flow", resources={"gpu": 1}, schedule=cron("61 * * * *"))
        def downstream():
            pass

        @flow(after="ok", schedule=interval(60))
        def ticking():
            pass
    '''))
    proc = subprocess.run([sys.executable, "-m", "tolvane", "check", "--json", str(flows_dir)],
                          env=child_env(tmp_path / "home"), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    report = json.loads(proc.stdout)
    kinds = sorted((p["kind"], p.get("module") or p.get("flow")) for p in report["problems"])
    assert kinds == [("import_failed", "broken"), ("invalid_schedule", "downstream"),
                     ("unknown_upstream", "downstream"), ("unlisted_resource", "downstream")]
    flows = {f["name"]: f for f in report["flows"]}
    assert set(flows) == {"ok", "boom", "slow", "downstream", "ticking"}
    fires = flows["ticking"]["schedules"][0]["next"]
    assert len(fires) == 3 and fires[1] - fires[0] == 60_000_000
