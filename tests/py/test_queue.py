"""The queue view while real engines are busy: each waiting run is named with the reason it
cannot start (its flow's concurrency limit, a resource pool, no free processor), and the
processors show the busy engines."""
import json
import sys
import textwrap

import pytest

from tolvane import _core

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from conftest import call, register_flows, start_server, wait_for  # noqa: E402


@pytest.fixture
def flows_dir(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "busy.py").write_text(textwrap.dedent('''
        import time
        from tolvane import flow

        @flow(max_concurrent=1)
        def hold(seconds: float = 60):
            time.sleep(seconds)

        @flow(resources={"db": 1})
        def hold_db(seconds: float = 60):
            time.sleep(seconds)

        @flow(resources={"db": 1})
        def needs_db():
            pass

        @flow
        def other():
            pass
    '''))
    return d


def test_waiting_runs_name_their_reasons_while_engines_are_busy(tmp_path, flows_dir, engine_path, monkeypatch):
    monkeypatch.delenv("TOLVANE_TOKEN", raising=False)
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, flows_dir, "busy", ["hold", "hold_db", "needs_db", "other"], project="q")
    srv = start_server(store, None, list(ids.values()), max_engines=2, resources={"db": 1})
    port = srv.port
    try:
        def create(flow, name):
            status, body = call(port, "POST", f"/api/flows/{ids[flow]}/runs", {"name": name})
            assert status == 201, body
            return json.loads(body)["id"]

        busy = [create("hold", "hold-1"), create("hold_db", "hold-db-1")]

        def running():
            runs = [json.loads(store.get_run(r))["state"]["type"] for r in busy]
            return all(t == "Running" for t in runs)
        assert wait_for(running, timeout=90), "the two holding runs did not start"

        waiting = {"hold-2": create("hold", "hold-2"), "needs-db-1": create("needs_db", "needs-db-1"),
                   "other-1": create("other", "other-1")}

        def view():
            status, body = call(port, "GET", "/api/queue")
            assert status == 200, body
            v = json.loads(body)
            reasons = {e["run_name"]: e["reason"] for e in v["in_line"]}
            return v if set(reasons) == set(waiting) and all(reasons.values()) else None
        v = wait_for(view, timeout=30)
        assert v, call(port, "GET", "/api/queue")[1]
        by_name = {e["run_name"]: e for e in v["in_line"]}
        assert by_name["hold-2"]["reason"] == "max_concurrent"
        assert by_name["needs-db-1"]["reason"] == "resource:db"
        assert by_name["other-1"]["reason"] == "no processor"
        for e in v["in_line"]:
            assert e["can_start"] is False and e["project"] == "q" and e["trigger"] == "api"
            assert e["waited_us"] >= 0 and e["module"] == "busy"
        assert sorted(e["position"] for e in v["in_line"]) == [1, 2, 3]
        assert v["more"] == 0 and v["joining"] == [] and v["paused_loops"] == []

        p = v["processors"]
        assert p["count"] == 2 and p["source"] == "default" and p["cap"] >= 2
        assert p["hosts"] == [{"host": "server", "count": 2, "busy": 2, "state": "online"}]
        assert p["load"] is None or p["load"] >= 0
        held = sorted(e["run_id"] for e in p["items"] if e["run_id"] is not None)
        assert held == sorted(busy)
        assert all(e["status"] == "running" and e["host"] == "server" for e in p["items"] if e["run_id"])
        for r in busy:
            assert call(port, "POST", f"/api/runs/{r}/cancel")[0] == 200
    finally:
        srv.stop()
