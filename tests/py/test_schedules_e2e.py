"""Schedules made over HTTP fire runs that real engines (python -m tolvane.engine) execute: a skip
of one fire stops exactly that run, removing a skip brings its run back, and firing a continuous
schedule now starts its waiting run at once."""
import json
import textwrap

import pytest

from tolvane import _core

from conftest import call_json, register_flows, start_server, wait_for

FINAL = ("Completed", "Failed", "Cancelled", "Crashed")


@pytest.fixture
def served(tmp_path, engines):
    """A registered flow `sched_jobs.tick` and a started server that runs it; yields (store, srv, flow_id)."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "sched_jobs.py").write_text(textwrap.dedent('''
        from tolvane import flow

        @flow
        def tick():
            return 1
    '''))
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = register_flows(store, flows, "sched_jobs", ["tick"])["tick"]
    srv = start_server(store, None, [flow_id])
    try:
        yield store, srv, flow_id
    finally:
        srv.stop()


def call(srv, method, path, body=None):
    return call_json(srv.port, method, path, body)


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
