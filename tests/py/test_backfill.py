"""Backfills under real engines: a month of daily runs within the flow's concurrency, cancel,
a bulk-completion handler that skips values, and crash hooks run once for a killed engine."""
import json
import os
import signal
import textwrap
import time

import pytest

from tolvane import _core

from conftest import call_json as call, register_flows, start_server, wait_for


FLOWS = '''
import datetime, json, os, time
from tolvane import flow

OUT = {out!r}


def note(name, text):
    with open(os.path.join(OUT, name), "a") as f:
        f.write(text + "\\n")


@flow(max_concurrent=2)
def daily(day: datetime.date):
    mark = os.path.join(OUT, "active", str(day))
    open(mark, "w").close()
    note("active.log", str(len(os.listdir(os.path.join(OUT, "active")))))
    time.sleep(0.3)
    os.remove(mark)


@flow(max_concurrent=1)
def sleepy(day: datetime.date):
    time.sleep(30)


def done_days(values):
    note("bulk.log", json.dumps(sorted(values)))
    return ["2024-01-01", "2024-01-03", "1999-12-31"]


@flow(bulk_complete=done_days)
def bulk(day: datetime.date):
    note("ran.log", str(day))


def hook(run):
    note("hooks.log", json.dumps(run, sort_keys=True))


@flow(on_crash=hook)
def fragile(seconds: float = 30):
    if os.path.exists(os.path.join(OUT, "hooks.log")):
        return
    time.sleep(seconds)
'''


@pytest.fixture
def world(tmp_path, engine_path):
    """Registers the flows of a module in a fresh home; gives (store, flow ids, out dir, start)."""
    out = tmp_path / "out"
    (out / "active").mkdir(parents=True)
    flows_dir = tmp_path / "flows"
    flows_dir.mkdir()
    (flows_dir / "bfjobs.py").write_text(textwrap.dedent(FLOWS.format(out=str(out))))
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, flows_dir, "bfjobs")
    servers = []

    def start(**extra):
        srv = start_server(store, None, ids.values(), **{"max_engines": 3, **extra})
        servers.append(srv)
        return srv

    yield store, ids, out, start
    for srv in servers:
        srv.stop()


def status(port, backfill_id):
    code, body = call(port, "GET", f"/api/backfills/{backfill_id}")
    assert code == 200, body
    return body


def test_a_month_runs_within_the_flow_concurrency(world):
    store, ids, out, start = world
    srv = start()
    code, body = call(srv.port, "POST", f"/api/flows/{ids['daily']}/backfill",
                      {"parameter": "day", "start": "2024-01-01", "end": "2024-01-30", "concurrency": 5})
    assert code == 201, body
    assert body["total"] == 30 and body["counts"] == {"Scheduled": 30} and body["tag"] == f"backfill:{body['id']}"
    seen = set()

    def done():
        counts = status(srv.port, body["id"])["counts"]
        seen.add(counts.get("Completed", 0))
        return counts.get("Completed") == 30

    assert wait_for(done, timeout=120), status(srv.port, body["id"])
    assert any(0 < n < 30 for n in seen), f"the counts never showed progress: {sorted(seen)}"
    peaks = [int(x) for x in (out / "active.log").read_text().split()]
    assert len(peaks) == 30 and max(peaks) <= 2, peaks
    code, listed = call(srv.port, "GET", f"/api/flows/{ids['daily']}/backfills")
    assert code == 200 and [b["id"] for b in listed] == [body["id"]] and listed[0]["counts"] == {"Completed": 30}


def test_cancel_stops_the_rest(world):
    store, ids, out, start = world
    srv = start()
    code, body = call(srv.port, "POST", f"/api/flows/{ids['sleepy']}/backfill",
                      {"parameter": "day", "start": "2024-01-01", "end": "2024-01-06"})
    assert code == 201, body
    assert wait_for(lambda: status(srv.port, body["id"])["counts"].get("Running") == 1, timeout=60), \
        status(srv.port, body["id"])
    code, after = call(srv.port, "POST", f"/api/backfills/{body['id']}/cancel")
    assert code == 200, after
    assert after["cancelled"] is True
    assert after["counts"] == {"Cancelling": 1, "Cancelled": 5}, after
    assert wait_for(lambda: status(srv.port, body["id"])["counts"] == {"Cancelled": 6}, timeout=60), \
        status(srv.port, body["id"])
    runs = json.loads(store.list_runs(json.dumps({"backfill_id": body["id"], "limit": 50})))["items"]
    assert sum(1 for r in runs if r["state"]["message"] == "backfill cancelled") == 5


def test_bulk_completion_handler_skips_the_values_it_names(world):
    store, ids, out, start = world
    srv = start()
    code, body = call(srv.port, "POST", f"/api/flows/{ids['bulk']}/backfill",
                      {"parameter": "day", "start": "2024-01-01", "end": "2024-01-04"})
    assert code == 201, body
    want = {"Skipped": 2, "Completed": 2}
    assert wait_for(lambda: status(srv.port, body["id"])["counts"] == want, timeout=120), \
        status(srv.port, body["id"])
    assert json.loads((out / "bulk.log").read_text()) == ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04"]
    assert sorted((out / "ran.log").read_text().split()) == ["2024-01-02", "2024-01-04"]
    runs = json.loads(store.list_runs(json.dumps({"backfill_id": body["id"], "limit": 50})))["items"]
    skipped = {r["parameters"]["day"]: r["state"]["message"] for r in runs if r["state"]["name"] == "Skipped"}
    assert skipped == {"2024-01-01": "already complete (bulk_complete)", "2024-01-03": "already complete (bulk_complete)"}


MODED = '''
import datetime
from tolvane import flow
{mode}


def done(values):
    return list(values) if MODE == "all" else []


@flow(bulk_complete=done)
def moded(day: datetime.date):
    pass
'''


@pytest.mark.parametrize("changed", ["module", "helper"])
def test_a_bulk_completion_is_answered_by_the_code_the_folder_holds_now(tmp_path, engine_path, changed):
    """The bulk completion of a backfill goes to an engine of the flow's code as it is now: the
    flow's module (or a module beside it that it imports) changed while its engine idled, and the
    new code finds every value complete."""
    flows = tmp_path / "flows"
    flows.mkdir()
    module, helper = f"moded_{changed}", f"modes_{changed}"

    def write(mode):
        if changed == "module":
            (flows / f"{module}.py").write_text(MODED.format(mode=f"MODE = {mode!r}"))
        else:
            (flows / f"{module}.py").write_text(MODED.format(mode=f"from {helper} import MODE"))
            (flows / f"{helper}.py").write_text(f"MODE = {mode!r}\n")

    write("none")
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, module)["moded"]
    srv = start_server(store, None, [flow_id])
    try:
        code, run = call(srv.port, "POST", f"/api/flows/{flow_id}/runs", {"parameters": {"day": "2024-01-01"}})
        assert code == 201, run
        ended = lambda: json.loads(store.get_run(run["id"]))["state"]["type"] == "Completed"
        assert wait_for(ended, timeout=60), store.get_run(run["id"])
        write("all")  # its engine idles, with the code it imported
        code, body = call(srv.port, "POST", f"/api/flows/{flow_id}/backfill",
                          {"parameter": "day", "start": "2024-02-01", "end": "2024-02-03"})
        assert code == 201, body
        assert wait_for(lambda: status(srv.port, body["id"])["counts"] == {"Skipped": 3}, timeout=60), \
            status(srv.port, body["id"])
    finally:
        srv.stop()


def test_crash_hooks_run_once_for_a_killed_engine(world):
    store, ids, out, start = world
    run_id, _ = store.create_run(ids["fragile"], "fragile-1", '{"seconds": 30}')
    store.transition(run_id, "Pending")
    srv = start(fast_crash_rerun=True)

    def engine_pid():
        run = json.loads(store.get_run(run_id))
        return run.get("engine_pid") if run["state"]["type"] == "Running" else None

    pid = wait_for(engine_pid, timeout=60)
    assert pid, store.get_run(run_id)
    os.kill(pid, signal.SIGKILL)
    hooks = out / "hooks.log"
    assert wait_for(hooks.exists, timeout=60), "the crash hook did not run"
    # The rerun finds the hook's mark and completes at once.
    others = lambda: [r for r in json.loads(store.list_runs(json.dumps({"flow_id": ids["fragile"]})))["items"]
                      if r["id"] != run_id and r["state"]["type"] == "Completed"]
    assert wait_for(others, timeout=60), "the rerun did not complete"
    time.sleep(1.0)
    lines = hooks.read_text().splitlines()
    assert len(lines) == 1, lines
    info = json.loads(lines[0])
    assert info["id"] == run_id and info["state"] == "Crashed" and info["flow"] == "fragile"
    assert info["parameters"] == {"seconds": 30}


def test_decorator_arguments_set_the_flow_options():
    import datetime
    from tolvane import flow

    @flow(name="bf_declared", bulk_complete=lambda values: values[:1], on_crash=[lambda run: None])
    def declared(day: datetime.date, at: datetime.datetime | None = None):
        pass

    @flow(name="bf_plain")
    def plain():
        pass

    assert declared.options["has_bulk_complete"] is True and declared.options["has_crash_hooks"] is True
    assert plain.options["has_bulk_complete"] is False and plain.options["has_crash_hooks"] is False
    assert declared.bulk_complete(["a", "b"]) == ["a"] and len(declared.crash_hooks) == 1
    props = declared.schema["properties"]
    assert props["day"] == {"type": "string", "format": "date"}
    assert props["at"]["anyOf"][0] == {"type": "string", "format": "date-time"}
    with pytest.raises(TypeError):
        flow(on_crash=[1])
    with pytest.raises(TypeError):
        flow(bulk_complete="nope")
