"""Flow retries with real engines: a failed run of a flow declared with retries=N is run again, up
to N times, and ends Failed only when its last attempt fails."""
import json
import os
import sqlite3
import textwrap
import time

import pytest

from tolvane import _core

from conftest import call_json, register_flows, start_server, wait_for


@pytest.fixture
def flaky(tmp_path, engines):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "flaky.py").write_text(textwrap.dedent('''
        import os
        from tolvane import flow, task

        @task
        def step(n):
            return n

        def attempt(counter):
            n = int(open(counter).read()) if os.path.exists(counter) else 0
            with open(counter, "w") as f:
                f.write(str(n + 1))
            return n + 1

        @flow(retries=2)
        def twice_then_ok(counter: str):
            n = attempt(counter)
            step(n)
            if n <= 2:
                raise RuntimeError(f"attempt {n} failed")
            return n

        @flow(retries=1)
        def always(counter: str):
            n = attempt(counter)
            raise RuntimeError(f"attempt {n} failed")

        @flow
        def fine():
            return 1

        @task(retries=2)
        def shaky(counter):
            n = attempt(counter)
            if n <= 2:
                raise RuntimeError(f"task attempt {n} failed")
            return n

        @task(retries=1)
        def hopeless(counter):
            n = attempt(counter)
            raise RuntimeError(f"task attempt {n} failed")

        @flow
        def task_twice_then_ok(counter: str):
            return shaky(counter)

        @flow
        def task_always(counter: str):
            return hopeless(counter)
    '''))
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, d, "flaky")

    def run(flow):
        counter = tmp_path / f"{flow}.count"
        run_id, _ = store.create_run(ids[flow], f"{flow}-1", json.dumps({"counter": str(counter)}))
        store.transition(run_id, "Pending")
        return run_id, counter

    return store, ids, run


def final(store, run_id):
    run = json.loads(store.get_run(run_id))
    return run if run["state"]["type"] in ("Completed", "Failed", "Cancelled", "Crashed") else None


def events(store, run_id):
    page = json.loads(store.query_events(json.dumps({"run_id": run_id, "ascending": True, "limit": 500})))
    return page["items"]


def event_names(store, run_id):
    return [e["name"] for e in events(store, run_id)]


def micros():
    return int(time.time() * 1_000_000)


def joining(port, run_id):
    """The queue view's joining entry of a run, and whether the run stands in line."""
    status, view = call_json(port, "GET", "/api/queue")
    assert status == 200, view
    entry = next((j for j in view["joining"] if j["run_id"] == run_id), None)
    return entry, any(e["run_id"] == run_id for e in view["in_line"])


def test_a_flow_that_fails_twice_completes_on_its_third_attempt(flaky):
    store, ids, run = flaky
    assert json.loads(store.get_flow(ids["twice_then_ok"]))["options"]["retries"] == 2
    run_id, counter = run("twice_then_ok")
    srv = start_server(store, None, list(ids.values()))
    try:
        done = wait_for(lambda: final(store, run_id), timeout=90)
    finally:
        srv.stop()
    assert done and done["state"]["type"] == "Completed", done
    assert counter.read_text() == "3"
    assert done["failure_count"] == 2
    # One run throughout, each attempt a pass of its own.
    assert [r["id"] for r in json.loads(store.list_runs(json.dumps({"flow_id": ids["twice_then_ok"]})))["items"]] \
        == [run_id]
    passes = sorted({t["pass"] for t in json.loads(store.task_runs(run_id))})
    assert len(passes) == 3, passes
    names = event_names(store, run_id)
    assert names.count("run.retrying") == 2, names
    assert "run.failed" not in names and "run.completed" in names, names
    # Each failed attempt stays in the run's events: the retry that followed it carries its
    # message, its traceback and which retry of how many it was.
    retries = [e["payload"] for e in events(store, run_id) if e["name"] == "run.retrying"]
    assert [p["message"] for p in retries] == ["RuntimeError: attempt 1 failed", "RuntimeError: attempt 2 failed"]
    for n, p in enumerate(retries, start=1):
        assert p["details"]["retry"] == n and p["details"]["retries"] == 2, p
        assert "in twice_then_ok" in p["details"]["traceback"], p
        assert p["details"]["traceback"].rstrip().endswith(f"RuntimeError: attempt {n} failed"), p
    # And the run's log has a line for each failed attempt.
    failed = [line["message"] for line in json.loads(store.logs(run_id)) if line["level"] == 40]
    assert [m.splitlines()[0] for m in failed] == [f"the flow failed: RuntimeError: attempt {n} failed" for n in (1, 2)]
    assert all("in twice_then_ok" in m for m in failed), failed


def test_a_flow_that_always_fails_ends_failed_after_its_retries(flaky):
    store, ids, run = flaky
    run_id, counter = run("always")
    srv = start_server(store, None, list(ids.values()))
    try:
        done = wait_for(lambda: final(store, run_id), timeout=90)
    finally:
        srv.stop()
    assert done and done["state"]["type"] == "Failed", done
    assert done["state"]["message"] == "RuntimeError: attempt 2 failed"
    assert counter.read_text() == "2"
    assert done["failure_count"] == 2
    names = event_names(store, run_id)
    assert names.count("run.failed") == 1 and names.count("run.retrying") == 1, names


def task_history(store, run_id):
    """The state history of a run's one task run: (type, name, message, details) in order."""
    with sqlite3.connect(os.path.join(store.home, "db.sqlite")) as db:
        rows = db.execute("SELECT s.type, s.name, s.message, s.details FROM task_run_state s "
                          "JOIN task_run t ON t.id = s.task_run_id WHERE t.run_id = ? ORDER BY s.id",
                          (run_id,)).fetchall()
    return [(t, n, m, json.loads(d)) for t, n, m, d in rows]


def test_a_task_s_failed_attempts_are_in_its_history_and_its_failure_count(flaky):
    store, ids, run = flaky
    ok, ok_counter = run("task_twice_then_ok")
    bad, bad_counter = run("task_always")
    srv = start_server(store, None, list(ids.values()))
    try:
        done = {r: wait_for(lambda: final(store, r), timeout=90) for r in (ok, bad)}
    finally:
        srv.stop()
    assert done[ok] and done[ok]["state"]["type"] == "Completed", done[ok]
    assert ok_counter.read_text() == "3"
    [shaky] = json.loads(store.task_runs(ok))
    assert shaky["state"]["type"] == "Completed" and shaky["failure_count"] == 2, shaky
    history = task_history(store, ok)
    assert [(t, n) for t, n, _, _ in history] == [
        ("Pending", "Pending"), ("Running", "Running"),
        ("Scheduled", "AwaitingRetry"), ("Running", "Retrying"),
        ("Scheduled", "AwaitingRetry"), ("Running", "Retrying"), ("Completed", "Completed")]
    waits = [(m, d) for t, _, m, d in history if t == "Scheduled"]
    assert [m for m, _ in waits] == ["RuntimeError: task attempt 1 failed", "RuntimeError: task attempt 2 failed"]
    for n, (_, d) in enumerate(waits, start=1):
        assert d["retry"] == n and d["retries"] == 2, d
        assert "in shaky" in d["traceback"], d
        assert d["traceback"].rstrip().endswith(f"RuntimeError: task attempt {n} failed"), d

    # Retries run out: the task run ends Failed with the last failure, every attempt counted.
    assert done[bad] and done[bad]["state"]["type"] == "Failed", done[bad]
    assert bad_counter.read_text() == "2"
    [hopeless] = json.loads(store.task_runs(bad))
    assert hopeless["state"]["type"] == "Failed" and hopeless["failure_count"] == 2, hopeless
    assert hopeless["state"]["message"] == "RuntimeError: task attempt 2 failed"
    assert [(t, n) for t, n, _, _ in task_history(store, bad)] == [
        ("Pending", "Pending"), ("Running", "Running"), ("Scheduled", "AwaitingRetry"), ("Running", "Retrying"),
        ("Failed", "Failed")]


def paused_run(store, flow_id, name):
    """A run that has started and waits (Paused), so that nothing queues it at the server's start."""
    run_id, _ = store.create_run(flow_id, name, "{}")
    for state, sub in (("Pending", None), ("Running", None), ("Paused", "Sleeping")):
        store.transition(run_id, state, sub)
    return run_id


def test_a_retry_asked_through_the_transition_endpoint_waits_for_its_retry_time(flaky):
    store, ids, _ = flaky
    run_id = paused_run(store, ids["fine"], "asked")
    srv = start_server(store, None, list(ids.values()))
    try:
        status, moved = call_json(srv.port, "POST", f"/api/runs/{run_id}/transition",
                                  {"type": "Scheduled", "name": "AwaitingRetry", "message": "try again"})
        assert status == 200, moved
        retry_at = moved["state"]["details"].get("retry_at")
        assert isinstance(retry_at, int), moved["state"]
        entry, in_line = joining(srv.port, run_id)
        if micros() < retry_at:  # the view was read before the retry fell due
            assert entry == {"run_id": run_id, "run_name": "asked", "flow": "fine", "project": "test",
                             "kind": "retry", "schedule_id": None, "at": retry_at}
            assert not in_line
        done = wait_for(lambda: final(store, run_id), timeout=90)
    finally:
        srv.stop()
    assert done and done["state"]["type"] == "Completed", done
    started = [e for e in events(store, run_id) if e["name"] == "run.retrying"]
    assert len(started) == 1 and started[0]["occurred"] >= retry_at, started
    assert started[0]["payload"]["message"] == "try again"


def test_a_restart_while_a_run_waits_for_its_retry_keeps_it_waiting(flaky):
    store, ids, _ = flaky
    # A run due a minute ago that has failed once and waits an hour for its retry.
    waiting = paused_run(store, ids["fine"], "waiting")
    retry_at = micros() + 3_600_000_000
    store.transition(waiting, "Scheduled", "AwaitingRetry", "boom", json.dumps({"retry_at": retry_at}))
    with sqlite3.connect(os.path.join(store.home, "db.sqlite")) as db:
        db.execute("UPDATE run SET scheduled_time = ? WHERE id = ?", (micros() - 60_000_000, waiting))
    # A run due now: once it has run, the server has handled what was due at its start.
    due_now, _ = store.create_run(ids["fine"], "now", "{}")
    store.transition(due_now, "Pending")
    srv = start_server(store, None, list(ids.values()))
    try:
        assert wait_for(lambda: final(store, due_now), timeout=90)
        entry, in_line = joining(srv.port, waiting)
    finally:
        srv.stop()
    assert json.loads(store.get_run(waiting))["state"]["name"] == "AwaitingRetry"
    assert "run.retrying" not in event_names(store, waiting)
    assert entry is not None and entry["kind"] == "retry" and entry["at"] == retry_at, entry
    assert not in_line
