"""What a real engine reports about a run's tasks: their times, their results kept in the result
store and replayed by a retry, parameters in their declared types, and what the engine says when
the server refuses its start or its end or goes away."""
import datetime
import http.client
import json
import signal
import subprocess
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from tolvane import _core
from tolvane import engine as engine_mod
from conftest import register_flows, start_server, wait_for
from test_engine import FakeServer, ended, spawn_engine, work_item

PIPELINE = textwrap.dedent('''
    import os
    from tolvane import flow, task

    MARK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load-fails")

    @task
    def extract(rows: int) -> list:
        return list(range(rows))

    @task(retries=1)
    def transform(values: list) -> list:
        return [v * v for v in values]

    @task
    def load(values: list) -> int:
        if os.path.exists(MARK):
            raise RuntimeError("warehouse offline")
        return sum(values)

    @flow
    def etl(rows: int = 4) -> int:
        return load(transform(extract(rows)))
''')

JOBS = textwrap.dedent('''
    import time
    from tolvane import flow

    @flow
    def typed(times: int, ratio: float = 1.0, loud: bool = False, mode: int | str = 0) -> None:
        for name, value, kind in (("times", times, int), ("ratio", ratio, float), ("loud", loud, bool)):
            if type(value) is not kind:
                raise TypeError(f"{name} arrived as {type(value).__name__}")
        for _ in range(times):
            pass

    @flow
    def quick() -> int:
        return 1

    @flow
    def slow(seconds: float = 60) -> None:
        time.sleep(seconds)
''')


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {"content-type": "application/json"} if body is not None else {}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def task_runs(store, run_id):
    return {t["dynamic_key"]: t for t in json.loads(store.task_runs(run_id))}


# ---------------------------------------------------------------- against a real server

@pytest.fixture
def pipeline(tmp_path, engines):
    """A served pipeline flow whose load task fails while the file "load-fails" exists."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "pipeline.py").write_text(PIPELINE)
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "pipeline", ["etl"])["etl"]
    return store, flow_id, flows


def ends(store, run_id, want):
    """Waits for the run to end; asserts it ended `want` and gives its end state."""
    state = wait_for(lambda: ended(store, run_id), timeout=60)
    assert state and state["type"] == want, state
    return state


def served_etl(store, flow_id):
    """A run of etl with 4 rows and a server started to run it: (the server, the run)."""
    run_id, _ = store.create_run(flow_id, "etl-1", '{"rows": 4}')
    store.transition(run_id, "Pending")
    return start_server(store, None, [flow_id]), run_id


def retried(srv, store, run_id, body):
    """Retries the run and waits for the new run to complete: (the retry's answer, the new run's
    end state)."""
    status, text = request(srv.port, "POST", f"/api/runs/{run_id}/retry", body)
    assert status == 201, text
    answer = json.loads(text)
    return answer, ends(store, answer["run"]["id"], "Completed")


def test_retry_replays_completed_tasks_and_runs_only_the_failed_one(pipeline):
    store, flow_id, flows = pipeline
    (flows / "load-fails").write_text("")
    srv, first = served_etl(store, flow_id)
    try:
        ends(store, first, "Failed")
        tasks = task_runs(store, first)
        assert {k: t["state"]["type"] for k, t in tasks.items()} == {
            "extract-0": "Completed", "transform-0": "Completed", "load-0": "Failed"}
        for t in tasks.values():
            # Every task run that ran has its start, its end and its run time.
            assert t["start_time"] is not None and t["end_time"] is not None, t
            assert t["total_run_time"] == t["end_time"] - t["start_time"], t
            assert t["created_at"] <= t["start_time"], t
        # The completed tasks' results are kept and named on their task runs.
        for key, value in (("extract-0", [0, 1, 2, 3]), ("transform-0", [0, 1, 4, 9])):
            ref = tasks[key]["result_ref"]
            assert ref and tasks[key]["input_hash"], tasks[key]
            status, body = request(srv.port, "GET", f"/api/results/{ref}")
            assert status == 200 and json.loads(body) == value
        assert tasks["load-0"]["result_ref"] is None

        (flows / "load-fails").unlink()
        answer, state = retried(srv, store, first, {})
        assert answer["replays"] == 2 and answer["invalidated"] == ["load-0"]
        again = task_runs(store, answer["run"]["id"])
        assert {k: (t["state"]["type"], t["state"]["name"]) for k, t in again.items()} == {
            "extract-0": ("Completed", "Replayed"), "transform-0": ("Completed", "Replayed"),
            "load-0": ("Completed", "Completed")}
        assert again["load-0"]["start_time"] is not None
        # The run's own return value is kept too.
        ref = state["details"]["result_ref"]
        status, body = request(srv.port, "GET", f"/api/results/{ref}")
        assert status == 200 and json.loads(body) == 14
    finally:
        srv.stop()


def test_a_task_takes_its_inputs_as_parents_and_a_retry_from_it_runs_what_depends_on_it(pipeline):
    store, flow_id, _ = pipeline
    srv, first = served_etl(store, flow_id)
    try:
        ends(store, first, "Completed")
        tasks = task_runs(store, first)
        ext = {k: t["external_id"] for k, t in tasks.items()}
        assert {k: t["parents"] for k, t in tasks.items()} == {
            "extract-0": [], "transform-0": [ext["extract-0"]], "load-0": [ext["transform-0"]]}
        status, body = request(srv.port, "GET", f"/api/runs/{first}/graph")
        assert status == 200, body
        graph = json.loads(body)
        row = {k: t["id"] for k, t in tasks.items()}
        assert sorted((e["from"], e["to"]) for e in graph["edges"]) == sorted(
            [(row["extract-0"], row["transform-0"]), (row["transform-0"], row["load-0"])])

        answer, _ = retried(srv, store, first, {"from": "transform-0"})
        assert answer["invalidated"] == ["load-0", "transform-0"] and answer["replays"] == 1, answer
        again = task_runs(store, answer["run"]["id"])
        assert {k: (t["state"]["type"], t["state"]["name"]) for k, t in again.items()} == {
            "extract-0": ("Completed", "Replayed"), "transform-0": ("Completed", "Completed"),
            "load-0": ("Completed", "Completed")}
        assert again["load-0"]["start_time"] is not None and again["transform-0"]["start_time"] is not None
        # A replayed result is the replayed task run's: it is the parent of the call that takes it.
        assert again["transform-0"]["parents"] == [again["extract-0"]["external_id"]]
        assert again["load-0"]["parents"] == [again["transform-0"]["external_id"]]
    finally:
        srv.stop()


THREADED = textwrap.dedent('''
    import sys
    from concurrent.futures import ThreadPoolExecutor
    from tolvane import flow, task

    @task
    def square(i: int) -> list:
        return [i * i]

    @flow
    def squares_on_threads(n: int) -> int:
        # Threads switch as often as they can: every table that tasks on several threads share is
        # changed by one while another walks it, again and again.
        sys.setswitchinterval(1e-6)
        with ThreadPoolExecutor(16) as pool:
            rows = list(pool.map(square, range(n)))  # every result kept
        return sum(row[0] for row in rows)
''')


def test_tasks_called_from_threads_are_numbered_apart_and_never_enclose_each_other(tmp_path, engines):
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "threaded.py").write_text(THREADED)
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "threaded")["squares_on_threads"]
    n = 20_000
    run_id, _ = store.create_run(flow_id, "threads-1", json.dumps({"n": n}))
    store.transition(run_id, "Pending")
    srv = start_server(store, None, [flow_id])
    try:
        state = wait_for(lambda: ended(store, run_id), timeout=300)
        assert state and state["type"] == "Completed", state
        status, body = request(srv.port, "GET", f"/api/results/{state['details']['result_ref']}")
        assert status == 200 and json.loads(body) == sum(i * i for i in range(n))
    finally:
        srv.stop()
    tasks = json.loads(store.task_runs(run_id))
    # One task run per call, each with a number of its own; a sibling on another thread is no parent.
    assert sorted(int(t["dynamic_key"].rsplit("-", 1)[1]) for t in tasks) == list(range(n))
    assert all(t["state"]["type"] == "Completed" and t["parents"] == [] for t in tasks)


FANNED = textwrap.dedent('''
    from tolvane import flow, task

    @task
    def cube(i: int) -> list:
        return [i ** 3]

    @task
    def fan(n: int) -> list:
        # The pool's module is imported here, inside the task, as a flow that needs it late does.
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(4) as pool:
            return list(pool.map(cube, range(n)))

    @flow
    def fan_out(n: int = 8) -> list:
        return fan(n)
''')


def test_tasks_a_task_runs_on_its_own_pool_are_its_children_and_run_again_with_it(tmp_path, engines):
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "fanned.py").write_text(FANNED)
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "fanned")["fan_out"]
    first, _ = store.create_run(flow_id, "fan-1", "{}")
    store.transition(first, "Pending")
    srv = start_server(store, None, [flow_id])
    cubes = [f"cube-{i}" for i in range(8)]
    try:
        ends(store, first, "Completed")
        tasks = task_runs(store, first)
        fan = tasks["fan-0"]["external_id"]
        assert {k: t["parents"] for k, t in tasks.items()} == {"fan-0": [], **{k: [fan] for k in cubes}}
        status, body = request(srv.port, "GET", f"/api/runs/{first}/graph")
        assert status == 200, body
        row = {k: t["id"] for k, t in tasks.items()}
        assert sorted((e["from"], e["to"]) for e in json.loads(body)["edges"]) == sorted(
            (row["fan-0"], row[k]) for k in cubes)

        # A retry from the fan runs the fan and every cube again, the cubes again its children.
        answer, state = retried(srv, store, first, {"from": "fan-0"})
        assert answer["invalidated"] == sorted(cubes + ["fan-0"]) and answer["replays"] == 0, answer
        again = task_runs(store, answer["run"]["id"])
        assert {k: (t["state"]["type"], t["state"]["name"]) for k, t in again.items()} == {
            k: ("Completed", "Completed") for k in cubes + ["fan-0"]}
        assert {k: again[k]["parents"] for k in cubes} == {k: [again["fan-0"]["external_id"]] for k in cubes}
        status, body = request(srv.port, "GET", f"/api/results/{state['details']['result_ref']}")
        assert status == 200 and json.loads(body) == [[i ** 3] for i in range(8)]
    finally:
        srv.stop()


TYPED = textwrap.dedent('''
    import datetime
    from tolvane import flow

    @flow
    def dated(day: datetime.date, at: datetime.datetime | None = None) -> list:
        return [type(day).__name__, day.isoformat(), at and [type(at).__name__, at.isoformat()]]

    @flow
    def unkept() -> set:
        return {1, 2}
''')


def test_date_parameters_arrive_as_dates_and_a_result_that_is_not_json_is_named(tmp_path, engines):
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "typed_flows.py").write_text(TYPED)
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, flows, "typed_flows")
    srv = start_server(store, None, list(ids.values()))
    try:
        def run(flow, params):
            status, body = request(srv.port, "POST", f"/api/flows/{ids[flow]}/runs", {"parameters": params})
            assert status == 201, body  # the server's own checks take every one of these values
            run_id = json.loads(body)["id"]
            state = wait_for(lambda: ended(store, run_id), timeout=60)
            assert state, f"run {run_id} did not end"
            return run_id, state

        _, state = run("dated", {"day": "2024-02-29", "at": "2024-03-01T06:00:00Z"})
        assert state["type"] == "Completed", state
        status, body = request(srv.port, "GET", f"/api/results/{state['details']['result_ref']}")
        assert json.loads(body) == ["date", "2024-02-29", ["datetime", "2024-03-01T06:00:00+00:00"]]
        for params, name, form in [({"day": "2024-02-30"}, "day", "YYYY-MM-DD"),
                                   ({"day": "yesterday"}, "day", "YYYY-MM-DD"),
                                   ({"day": "2024-03-01", "at": "soon"}, "at", "ISO 8601")]:
            _, state = run("dated", params)
            assert state["type"] == "Failed", state
            assert f"parameter '{name}'" in state["message"] and form in state["message"], state

        run_id, state = run("unkept", {})
        assert state["type"] == "Completed" and "result_ref" not in (state["details"] or {}), state
        why = "the flow's return value was not stored: it is not JSON (Object of type set is not JSON serializable)"
        assert wait_for(lambda: [line["message"] for line in json.loads(store.logs(run_id))] == [why], timeout=30), \
            store.logs(run_id)
    finally:
        srv.stop()


# ---------------------------------------------------------------- against a scripted server

@pytest.fixture
def jobs_dir(tmp_path):
    d = tmp_path / "jobs-flows"
    d.mkdir()
    (d / "jobs.py").write_text(JOBS)
    return d


class ScriptedServer(FakeServer):
    """The fake server of the engine tests, with the run transition answer in the test's hands."""

    def __init__(self, home, item, on_transition=None):
        self.on_transition = on_transition
        super().__init__(home, item)

    def answer(self, path, body):
        if path.startswith("/api/runs/") and self.on_transition:
            reply = self.on_transition(body)
            if reply is not None:
                with self.lock:
                    self.transitions.append(body)
                return reply
        return super().answer(path, body)


def engine_against(tmp_path, jobs_dir, item, on_transition=None, after_start=None, timeout=60):
    home = tmp_path / "fakehome"
    home.mkdir()
    fake = ScriptedServer(home, item, on_transition)
    proc = spawn_engine(home, jobs_dir, "jobs")
    try:
        if after_start:
            assert wait_for(lambda: fake.transitions, timeout=30), "the engine never reported Running"
            after_start(fake, home)
        _, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        fake.close()
    return proc, fake, err


def test_parameters_reach_the_flow_in_their_declared_types(tmp_path, jobs_dir):
    item = work_item("typed", {"times": "3", "ratio": "2", "loud": "yes", "mode": "7"})
    proc, fake, err = engine_against(tmp_path, jobs_dir, item)
    assert proc.returncode == 0, err
    assert [t["type"] for t in fake.transitions] == ["Running", "Completed"], fake.transitions


@pytest.mark.parametrize("value, schema, expected", [
    ("3", {"type": "integer"}, 3),
    (" -4 ", {"type": "integer"}, -4),
    (3.0, {"type": "integer"}, 3),
    ("2.5", {"type": "number"}, 2.5),
    (2, {"type": "number"}, 2),
    ("yes", {"type": "boolean"}, True),
    ("0", {"type": "boolean"}, False),
    ("3", {"enum": [1, 3]}, 3),
    ("7", {"anyOf": [{"type": "integer"}, {"type": "string"}]}, "7"),  # already fits: kept
    ("7", {"anyOf": [{"type": "integer"}, {"type": "null"}]}, 7),
    ("x", {"type": "integer"}, "x"),  # not readable: handed on for the call to refuse
    ("3", {}, "3"),
    ("2024-03-01", {"type": "string", "format": "date"}, datetime.date(2024, 3, 1)),
    ("2024-03-01T06:00:00", {"type": "string", "format": "date-time"}, datetime.datetime(2024, 3, 1, 6)),
    (None, {"anyOf": [{"type": "string", "format": "date"}, {"type": "null"}]}, None),
    ("soon", {"anyOf": [{"type": "string", "format": "date"}, {"type": "string"}]}, "soon"),
])
def test_parameter_conversion(value, schema, expected):
    got = engine_mod.convert_parameter(value, schema)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, schema", [
    ("2024-3-1", {"type": "string", "format": "date"}),
    ("20240301", {"type": "string", "format": "date"}),
    ("2024-03-01T06:00:00", {"type": "string", "format": "date"}),
    (20240301, {"type": "string", "format": "date"}),
    ("tomorrow", {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]}),
])
def test_a_value_that_is_not_the_declared_date_is_refused(value, schema):
    with pytest.raises(engine_mod.ParameterError, match="must be a date"):
        engine_mod.convert_parameter(value, schema)


def test_a_refused_start_ends_the_run_instead_of_looping(tmp_path, jobs_dir):
    refusal = {"current": None, "error": "transition rejected: invalid-entry", "reason": "invalid-entry"}

    def refuse_running(body):
        return (409, refusal) if body["type"] == "Running" else None

    proc, fake, err = engine_against(tmp_path, jobs_dir, work_item("quick", {}), refuse_running)
    assert proc.returncode == 0, err
    assert [t["type"] for t in fake.transitions] == ["Running", "Failed"]
    assert "could not start" in fake.transitions[-1]["message"]
    assert len(fake.work_requests) <= 2


def test_a_run_the_server_already_ended_draws_no_refusal_line(tmp_path, jobs_dir):
    ended_by_server = {"current": {"type": "Failed", "name": "TimedOut"}, "error": "transition rejected: terminal",
                       "reason": "terminal"}

    def refuse_the_end(body):
        return (409, ended_by_server) if body["type"] != "Running" else None

    proc, fake, err = engine_against(tmp_path, jobs_dir, work_item("quick", {}), refuse_the_end)
    assert proc.returncode == 0, err
    assert [t["type"] for t in fake.transitions] == ["Running", "Completed"]
    assert "refused" not in err, err


def test_an_engine_whose_server_is_gone_stops_with_one_line(tmp_path, jobs_dir):
    def server_goes(fake, home):
        (home / "server.json").unlink()
        fake.close()

    started = time.monotonic()
    proc, fake, err = engine_against(tmp_path, jobs_dir, work_item("slow", {"seconds": 120}),
                                     after_start=server_goes, timeout=60)
    assert proc.returncode == 0, err
    assert time.monotonic() - started < 60
    lines = [line for line in err.splitlines() if line.strip()]
    assert sum("the server is gone" in line for line in lines) == 1, err
    assert sum("server unreachable" in line for line in lines) <= 1, err
    assert not any("could not report" in line or "refused" in line for line in lines), err


# ---------------------------------------------------------------- replay rules of the task runner

class Calls:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *a: self.calls.append((name,) + a)


class MemResults:
    def __init__(self, stored=None):
        self.stored = dict(stored or {})

    def put(self, key, value):
        self.stored[key] = json.loads(json.dumps(value))
        return key

    def get(self, key):
        return (True, self.stored[key]) if key in self.stored else (False, None)


@pytest.mark.parametrize("force, arg, stored, replayed", [
    (False, 3, True, True),     # same inputs, result at hand: replayed
    (True, 3, True, False),     # a forced run replays nothing
    (False, 4, True, False),    # changed inputs run anew
    (False, 3, False, False),   # the stored result is gone: run anew
])
def test_checkpoints_are_replayed_only_when_they_may_be(force, arg, stored, replayed):
    from tolvane import runtime, task
    calls = []

    @task
    def square(x):
        calls.append(x)
        return x * x

    digest = runtime.input_hash(square.fn, (3,), {})
    key = f"{square.fn.__module__}.{square.fn.__qualname__}"
    cp = {"dynamic_key": "square-0", "task_key": key, "input_hash": digest, "result_ref": "ckpt-old",
          "run_id": 1, "pass": 0}
    client = Calls()
    results = MemResults({"ckpt-old": 9} if stored else {})
    runtime._set_current(runtime.RunContext(client=client, run_id=2, external_id="", flow="f", parameters={},
                                            checkpoints={("square-0", key): cp}, force=force, results=results))
    try:
        assert square(arg) == arg * arg
    finally:
        runtime._set_current(None)
    moves = [(c[3], c[4] if len(c) > 4 else None) for c in client.calls if c[0] == "task_run_transition"]
    if replayed:
        assert calls == [] and moves == [("Pending", None), ("Completed", "Replayed")]
    else:
        assert calls == [arg] and moves == [("Pending", None), ("Running", None), ("Completed", None)]
        # The new result is kept for the next attempt, with the hash of its inputs.
        details = json.loads([c for c in client.calls if c[0] == "task_run_transition"][-1][6])
        assert details["checkpoint"]["input_hash"] == runtime.input_hash(square.fn, (arg,), {})
        assert results.stored[details["checkpoint"]["result_ref"]] == arg * arg


def test_a_replay_of_the_runs_own_task_run_is_counted_on_it_and_makes_no_task_run():
    from tolvane import runtime, task

    @task
    def rows(n):
        return list(range(n))

    @task
    def total(values):
        return sum(values)

    key = f"{rows.fn.__module__}.{rows.fn.__qualname__}"
    mine = _core.new_id()
    cp = {"dynamic_key": "rows-0", "task_key": key, "input_hash": runtime.input_hash(rows.fn, (3,), {}),
          "result_ref": "ckpt-rows", "run_id": 2, "pass": 0, "external_id": mine}
    client = Calls()
    runtime._set_current(runtime.RunContext(client=client, run_id=2, external_id="", flow="f", parameters={},
                                            pass_=1, checkpoints={("rows-0", key): cp},
                                            results=MemResults({"ckpt-rows": [0, 1, 2]})))
    try:
        assert total(rows(3)) == 3
    finally:
        runtime._set_current(None)
    # The earlier attempt's task run counts the replay; the call that takes its value has it as parent.
    assert client.calls[0] == ("task_run_replayed", 2, mine, 1)
    created = [c for c in client.calls if c[0] == "task_run_created"]
    assert [(c[3], c[5], c[6]) for c in created] == [("total", "total-0", [mine])]


# ---------------------------------------------------------------- parents of the task runner

def _parents_in_a_run(body) -> dict:
    """Runs `body` in a run of a recording client; gives {dynamic key: the dynamic keys of its
    parents} for each task run it reported."""
    from tolvane import runtime
    client = Calls()
    runtime._set_current(runtime.RunContext(client=client, run_id=3, external_id="", flow="f", parameters={}))
    try:
        body()
    finally:
        runtime._set_current(None)
    created = [c for c in client.calls if c[0] == "task_run_created"]
    key_of = {c[2]: c[5] for c in created}
    return {c[5]: [key_of[p] for p in c[6] or []] for c in created}


def _nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


def _cycle(value):
    loop = [value]
    loop.append(loop)
    return loop


class Box:
    """A value that takes a weak reference."""


def _after_many(make, use, kept):
    """Calls `make` 64 times with values the flow drops, then `use` with `kept`."""
    for i in range(64):
        make([i])
    use(kept)


@pytest.mark.parametrize("calls, parents", [
    # A returned object taken as it is, positionally or by keyword, or inside a list, tuple or dict.
    (lambda make, use: use(make([1])), ["make-0"]),
    (lambda make, use: use(values=make([1])), ["make-0"]),
    (lambda make, use: use([0, make([1])]), ["make-0"]),
    (lambda make, use: use((make([1]), 2)), ["make-0"]),
    (lambda make, use: use({"rows": make({"a": 1})}), ["make-0"]),
    (lambda make, use: use({"rows": [(make([1]),)]}), ["make-0"]),
    # In argument order, each once.
    (lambda make, use: (lambda a, b: use(b, [a, b], also=a))(make([1]), make([2])), ["make-1", "make-0"]),
    # A cyclic container is walked once; a deep one only so deep.
    (lambda make, use: use(_cycle(make([1]))), ["make-0"]),
    (lambda make, use: use(_nested(make([1]), 3)), ["make-0"]),
    (lambda make, use: use(_nested(make([1]), 50)), []),
    # An equal object that no task returned is no input.
    (lambda make, use: (make([1]), use([1])), []),
    # A value the flow keeps stays its producer's through many later calls (their sweeps), one
    # that takes a weak reference as well as one that does not; a value the flow dropped makes
    # no parent of a new object, which may well have its id.
    (lambda make, use: _after_many(make, use, kept=make([1])), ["make-0"]),
    (lambda make, use: _after_many(make, use, kept=make(Box())), ["make-0"]),
    (lambda make, use: (make([1]), _after_many(make, use, kept=[2])), []),
    (lambda make, use: (make(Box()), _after_many(make, use, kept=Box())), []),
])
def test_a_task_run_s_parents_are_the_task_runs_whose_results_it_takes(calls, parents):
    from tolvane import task
    got = _parents_in_a_run(lambda: calls(task(lambda value: value, name="make"),
                                          task(lambda *a, **k: None, name="use")))
    assert got["use-0"] == parents


@pytest.mark.parametrize("wrap", [
    lambda x: [x], lambda x: {"x": x}, lambda x: (x,), lambda x: x,
], ids=["list", "dict", "tuple", "weak"])
def test_a_result_the_flow_drops_is_let_go(wrap):
    """The run holds no result that the flow dropped: a few calls later it is gone, whether its
    type takes a weak reference or not, while a result the flow keeps stays its producer's."""
    import weakref
    from tolvane import runtime, task
    make, use = task(lambda v: v, name="make"), task(lambda *a: None, name="use")
    inner, kept_inner = Box(), Box()
    gone = weakref.ref(inner)
    client = Calls()
    runtime._set_current(runtime.RunContext(client=client, run_id=3, external_id="", flow="f", parameters={}))
    try:
        kept = make(wrap(kept_inner))
        make(wrap(inner))
        del inner
        for i in range(8):
            make(bytearray(i))
        assert gone() is None
        use(kept)
    finally:
        runtime._set_current(None)
    created = [c for c in client.calls if c[0] == "task_run_created"]
    assert created[-1][6] == [created[0][2]]


@pytest.mark.parametrize("value", [
    None, True, False, 0, 7, 10 ** 30, 2.5, 1j, "ok", "a text with spaces", "", b"raw", b"",
    (), frozenset(), (1, "a", (None, 2.0)), frozenset({3}),
])
def test_a_value_that_python_may_share_makes_no_parent(value):
    """None, booleans, numbers, str, bytes, and tuples or frozensets of these only: the same
    object may come from anywhere (small integers, interned strings, one constant for equal
    literals of a module), so handing it on ties no call to the task run that returned it."""
    from tolvane import task
    make, use = task(lambda v: v, name="make"), task(lambda *a, **k: None, name="use")
    got = _parents_in_a_run(lambda: use(make(value), [value], key={"v": value}))
    assert got["use-0"] == []


def _pool_made_in_the_task(task):
    cube = task(lambda i: [i ** 3], name="cube")

    @task(name="fan")
    def fan(n):
        with ThreadPoolExecutor(4) as pool:
            return list(pool.map(cube, range(n)))

    fan(4)


def _pool_of_the_flow_submitted_to_in_the_task(task):
    cube = task(lambda i: [i ** 3], name="cube")
    with ThreadPoolExecutor(2) as pool:
        # The pool's threads start at the task's submissions, and serve the flow's body after it.
        fan = task(lambda: [pool.submit(cube, i).result() for i in range(2)], name="fan")
        fan()
        pool.submit(cube, 9).result()


def _thread_started_in_the_task(task):
    cube = task(lambda i: [i ** 3], name="cube")

    def fan():
        worker = threading.Thread(target=cube, args=(1,))
        worker.start()
        worker.join()

    task(fan, name="fan")()


def _threads_of_threads_and_tasks_within(task):
    cube = task(lambda i: [i ** 3], name="cube")

    def mid():
        with ThreadPoolExecutor(2) as pool:
            pool.submit(cube, 2).result()

    def on_thread(target):
        worker = threading.Thread(target=target)
        worker.start()
        worker.join()

    def first_thread():
        on_thread(lambda: cube(1))  # a thread of a thread the fan started
        task(mid, name="mid")()

    task(lambda: on_thread(first_thread), name="fan")()


def _threads_of_the_flow(task):
    cube = task(lambda i: [i ** 3], name="cube")
    worker = threading.Thread(target=cube, args=(1,))
    worker.start()
    worker.join()
    with ThreadPoolExecutor(2) as pool:
        list(pool.map(cube, range(2)))
    task(lambda: None, name="fan")()
    worker = threading.Thread(target=cube, args=(3,))  # after a task: the flow's body is in none
    worker.start()
    worker.join()


@pytest.mark.parametrize("body, parents", [
    (_pool_made_in_the_task, {"fan": [[]], "cube": [["fan-0"]] * 4}),
    (_pool_of_the_flow_submitted_to_in_the_task, {"fan": [[]], "cube": [[], ["fan-0"], ["fan-0"]]}),
    (_thread_started_in_the_task, {"fan": [[]], "cube": [["fan-0"]]}),
    (_threads_of_threads_and_tasks_within, {"fan": [[]], "mid": [["fan-0"]], "cube": [["fan-0"], ["mid-0"]]}),
    (_threads_of_the_flow, {"fan": [[]], "cube": [[], [], [], []]}),
], ids=lambda v: v.__name__.strip("_") if callable(v) else None)
def test_a_task_called_on_a_thread_a_task_started_has_that_task_as_parent(body, parents):
    """The enclosing task run of a call is that of the thread that started the thread it runs on,
    or of the submission to a thread pool that runs it; work the flow's body starts has none."""
    from tolvane import task
    got = _parents_in_a_run(lambda: body(task))
    by_name = {}
    for key, of in got.items():
        by_name.setdefault(key.rsplit("-", 1)[0], []).append(of)
    assert {name: sorted(of) for name, of in by_name.items()} == parents


def test_the_enclosing_task_run_comes_first_among_the_parents():
    from tolvane import task
    make = task(lambda value: value, name="make")
    use = task(lambda *a: None, name="use")

    @task
    def outer(values):
        return use(make([2]), values)

    got = _parents_in_a_run(lambda: outer(make([1])))
    assert got == {"make-0": [], "outer-0": ["make-0"], "make-1": ["outer-0"], "use-0": ["outer-0", "make-1", "make-0"]}
