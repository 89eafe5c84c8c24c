"""Schedules made over HTTP fire runs that real engines (python -m tolvane.engine) execute: a skip
of one fire stops exactly that run, removing a skip brings its run back, and firing a continuous
schedule now starts its waiting run at once."""
import http.client
import json
import os
import sys
import textwrap

import pytest

from tolvane import _core

from test_engine import PYTHONPATH, engine_protocol_ready, start_server, wait_for

FINAL = ("Completed", "Failed", "Cancelled", "Crashed")


@pytest.fixture
def served(tmp_path, monkeypatch):
    """A registered flow `sched_jobs.tick` and a started server that runs it; yields (store, srv, flow_id)."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "sched_jobs.py").write_text(textwrap.dedent('''
        from tolvane import flow

        @flow
        def tick():
            return 1
    '''))
    probe = _core.Store.open(str(tmp_path / "probe-home"))
    srv = start_server(probe, flows)
    try:
        ready = engine_protocol_ready(srv.port)
    finally:
        srv.stop()
    if not ready:
        pytest.skip("the server does not answer the engine endpoints yet (501)")
    monkeypatch.setenv("PYTHONPATH", PYTHONPATH + os.pathsep + os.environ.get("PYTHONPATH", ""))

    from tolvane.flows import REGISTRY
    sys.path.insert(0, str(flows))
    try:
        __import__("sched_jobs")
    finally:
        sys.path.remove(str(flows))
    decl = REGISTRY["sched_jobs"]["tick"]
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = store.upsert_flow("test", "tick", "sched_jobs", str(flows), None, "[]", json.dumps(decl.schema),
                                json.dumps(decl.options), None)
    srv = start_server(store, None, [flow_id])
    try:
        yield store, srv, flow_id
    finally:
        srv.stop()


def call(srv, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        headers = {"Content-Type": "application/json"} if body is not None or method in ("POST", "PATCH") else {}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, (json.loads(data) if data else None)
    finally:
        conn.close()


def runs_of(store, schedule_id):
    page = json.loads(store.list_runs(json.dumps({"schedule_id": schedule_id, "limit": 500})))
    return sorted(page["items"], key=lambda r: (r["scheduled_time"] or 0, r["id"]))


def by_time(store, schedule_id, fire):
    for r in runs_of(store, schedule_id):
        if r["scheduled_time"] == fire:
            return r
    return None


def ended(store, schedule_id, fire):
    r = by_time(store, schedule_id, fire)
    return r if r and r["state"]["type"] in FINAL else None


def test_interval_schedule_runs_through_engines_and_skips_stop_exactly_their_fire(served):
    store, srv, flow_id = served
    status, row = call(srv, "POST", f"/api/flows/{flow_id}/schedules", {"kind": "interval", "interval": 3})
    assert status == 201, row
    sid = row["id"]
    status, items = call(srv, "GET", f"/api/flows/{flow_id}/upcoming")
    assert status == 200
    fires = [i["scheduled_time"] for i in items if i["schedule_id"] == sid]
    assert len(fires) >= 5, items
    skipped, restored = fires[0], fires[2]

    # The next fire, then one more by its time; the second skip is taken back.
    status, answer = call(srv, "POST", f"/api/schedules/{sid}/skips", {"next": 1, "by": "ui"})
    assert status == 200, answer
    assert answer["skipped"] == [skipped]
    status, answer = call(srv, "POST", f"/api/schedules/{sid}/skips", {"fires": [restored]})
    assert status == 200, answer
    assert answer["schedule"]["skipped"] == 2
    status, row = call(srv, "DELETE", f"/api/schedules/{sid}/skips/{restored}")
    assert status == 200, row
    assert row["skipped"] == 1

    for fire in fires[:5]:
        assert wait_for(lambda: ended(store, sid, fire), timeout=90), f"the run of fire {fire} ended"
    states = {fire: ended(store, sid, fire)["state"] for fire in fires[:5]}
    assert states[skipped]["name"] == "Skipped"
    assert states[skipped]["message"] == "skipped by a person"
    assert by_time(store, sid, skipped)["engine_pid"] is None
    for fire in (fires[1], restored, fires[3], fires[4]):
        assert (states[fire]["type"], states[fire]["name"]) == ("Completed", "Completed"), (fire, states[fire])
        assert by_time(store, sid, fire)["engine_id"], "an engine ran it"
    # The skip record went with its fire.
    status, rows = call(srv, "GET", f"/api/flows/{flow_id}/schedules")
    assert rows[0]["skipped"] == 0

    status, _ = call(srv, "DELETE", f"/api/schedules/{sid}")
    assert status == 204


def test_firing_a_continuous_schedule_now_starts_its_waiting_run(served):
    store, srv, flow_id = served
    status, row = call(srv, "POST", f"/api/flows/{flow_id}/schedules", {"kind": "continuous", "delay": 3600})
    assert status == 201, row
    sid = row["id"]
    # The first run starts at once; the next one then waits an hour.
    assert wait_for(lambda: len(runs_of(store, sid)) == 2, timeout=90), runs_of(store, sid)
    first, waiting = runs_of(store, sid)
    assert first["state"]["type"] == "Completed", first
    assert waiting["state"]["type"] == "Scheduled"
    status, rows = call(srv, "GET", f"/api/flows/{flow_id}/schedules")
    assert rows[0]["loop_state"] == "waiting", (rows, runs_of(store, sid))
    assert rows[0]["next_fire"] == waiting["scheduled_time"]

    status, row = call(srv, "POST", f"/api/schedules/{sid}/now")
    assert status == 200, row
    assert row["loop_state"] in ("in_line", "running"), (row, runs_of(store, sid))

    def done():
        runs = {r["id"]: r for r in runs_of(store, sid)}
        return runs.get(waiting["id"]) if runs.get(waiting["id"], {}).get("state", {}).get("type") in FINAL else None

    moved = wait_for(done, timeout=90)
    assert moved and moved["state"]["type"] == "Completed", moved
    assert moved["scheduled_time"] < waiting["scheduled_time"]
    assert moved["engine_id"], "an engine ran it"
    status, answer = call(srv, "POST", f"/api/schedules/{sid}/pause")
    assert status == 200 and answer["loop_state"] == "paused"
