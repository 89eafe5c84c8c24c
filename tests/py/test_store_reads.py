"""`Store` reads: runs, flows, task runs, checkpoints, artifacts, run names, logs and events."""
import gc
import json

import pytest

from tolvane import _core


def make_runs(store, flow_id, n, **kw):
    return [store.create_run(flow_id, f"run-{i}", **kw)[0] for i in range(n)]


def page(text):
    doc = json.loads(text)
    assert list(doc) == ["items", "next_cursor"]
    return doc


def test_list_runs_default_page_and_cursor(store, flow_id):
    ids = make_runs(store, flow_id, 51)
    first = page(store.list_runs())
    assert [r["id"] for r in first["items"]] == ids[::-1][:50]
    assert first["next_cursor"] == ids[1]
    rest = page(store.list_runs(json.dumps({"cursor": first["next_cursor"]})))
    assert [r["id"] for r in rest["items"]] == [ids[0]]
    assert rest["next_cursor"] is None
    assert page(store.list_runs('{"limit": 51}'))["next_cursor"] is None


@pytest.fixture(scope="module")
def many_runs(tmp_path_factory):
    s = _core.Store.open(str(tmp_path_factory.mktemp("many")))
    flow = s.upsert_flow("proj", "etl", "flows.etl", "/src")
    make_runs(s, flow, 500)
    s.create_run(flow, "tagged", tags='["a","b"]')
    yield s
    del s
    gc.collect()


@pytest.mark.parametrize("flt, count", [
    ({"limit": 0}, 1),
    ({"limit": 1000}, 500),
    ({"flow": "etl", "extra": 1, "limit": 0}, 1),
    ({"flow": "etl", "extra": 1, "sort": "name_asc", "limit": 1}, 1),
    ({"flow": "other"}, 0),
    ({"project": "proj", "limit": 3}, 3),
    ({"name": "RUN-50"}, 1),        # contains, ASCII case ignored
    ({"name": "run-5_"}, 10),       # "_" is a wildcard
    ({"tags": "a, b,,"}, 1),
    ({"tags": ["a", "b"]}, 1),
    ({"tags": ["a", "c"]}, 0),
    ({"state_type": "Running"}, 0),
    ({"tags": ["a", "b"] * 600}, 1),  # a thousand items and more: one condition for them all
    ({"tags": ["a"] * 1200 + ["c"]}, 0),
])
def test_list_runs_filters(many_runs, flt, count):
    flt.setdefault("limit", 1000)
    assert len(page(many_runs.list_runs(json.dumps(flt)))["items"]) == count


def test_the_run_list_endpoint_takes_a_thousand_tags_and_pairs(store, flow_id):
    """GET /api/runs with about a thousand comma-separated tags or key=value pairs answers the
    filtered list, not an error of the database's expression depth."""
    import http.client
    from urllib.parse import quote
    from conftest import start_server
    tagged, _ = store.create_run(flow_id, "tagged", '{"region": "eu"}', tags='["a", "b"]')
    store.create_run(flow_id, "other", '{"region": "us"}')
    srv = start_server(store)
    try:
        for query, want in ((f"tags={quote(','.join(['a', 'b'] * 500))}", [tagged]),
                            (f"params={quote(','.join(['region=eu'] * 1000))}", [tagged]),
                            (f"tags={quote(','.join(['a'] * 1000 + ['c']))}", [])):
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
            try:
                conn.request("GET", "/api/runs?" + query)
                resp = conn.getresponse()
                status, body = resp.status, resp.read().decode()
            finally:
                conn.close()
            assert status == 200, (query[:40], status, body[:300])
            assert [r["id"] for r in json.loads(body)["items"]] == want
    finally:
        srv.stop()


def test_list_runs_sort_without_cursor(store, flow_id):
    make_runs(store, flow_id, 5)
    by_name = page(store.list_runs('{"sort": "name_asc", "limit": 2, "cursor": 1}'))
    assert [r["name"] for r in by_name["items"]] == ["run-0", "run-1"]
    assert by_name["next_cursor"] is None
    unknown = page(store.list_runs('{"sort": "nonsense", "limit": 2}'))
    assert [r["name"] for r in unknown["items"]] == ["run-4", "run-3"]
    assert unknown["next_cursor"] == unknown["items"][-1]["id"]


@pytest.mark.parametrize("method", ["list_runs", "query_logs", "query_events"])
@pytest.mark.parametrize("text", ["5", "null", "", "{} x", '"{}"', "[", '{"limit": -1}', '{"limit": 2.5}',
                                  '{"limit": 5, "limit": 6}'])
def test_bad_filters(store, method, text):
    with pytest.raises(ValueError, match=r"^bad filter: "):
        getattr(store, method)(text)


@pytest.mark.parametrize("method, text, word", [
    ("list_runs", '{"limit": 5, "limit": 6}', "limit"),
    ("list_runs", '{"tags": 5}', ""),
    ("list_runs", '{"flow_id": "7"}', ""),
    ("query_logs", '{"min_level": "ERROR"}', ""),
    ("query_events", '{"ascending": null}', ""),
    ("query_events", '{\n "cursor": true}', "line 2 column"),
])
def test_bad_filter_messages(store, method, text, word):
    with pytest.raises(ValueError, match=r"^bad filter: ") as info:
        getattr(store, method)(text)
    assert word in str(info.value)


@pytest.mark.parametrize("method", ["list_runs", "query_logs", "query_events"])
def test_filter_must_be_str(store, method):
    with pytest.raises(TypeError, match="'filter'"):
        getattr(store, method)(None)
    with pytest.raises(TypeError, match="'filter'"):
        getattr(store, method)(filter={})


def test_get_run_and_flow(store, flow_id):
    run_id, ext = store.create_run(flow_id, "one", parameters='{"x": 1}', tags='["t"]')
    run = json.loads(store.get_run(run_id))
    assert (run["id"], run["external_id"], run["flow_id"], run["flow_name"], run["project"]) == \
        (run_id, ext, flow_id, "etl", "proj")
    assert (run["parameters"], run["tags"], run["created_by"]) == ({"x": 1}, ["t"], "script")
    assert " " not in store.get_run(run_id)
    flow = json.loads(store.get_flow(flow_id))
    assert (flow["id"], flow["name"], flow["module"], flow["source_dir"]) == (flow_id, "etl", "flows.etl", "/src")
    assert store.get_run(-1) is None
    assert store.get_flow(flow_id + 100) is None


def test_lists_of_a_run(store, flow_id):
    run_id, _ = store.create_run(flow_id, "one")
    assert store.task_runs(run_id) == "[]"
    assert store.checkpoints(run_id) == "[]"
    assert store.artifacts(run_id) == "[]"
    t1, _ = store.create_task_run(run_id, "a", "a", "a-0")
    t2, _ = store.create_task_run(run_id, "b", "b", "b-0", pass_=1)
    assert [t["id"] for t in json.loads(store.task_runs(run_id))] == [t1, t2]
    art = store.upsert_artifact(run_id, "table", '{"rows": [1]}', key="k")
    arts = json.loads(store.artifacts(run_id))
    assert [a["id"] for a in arts] == [art]
    assert list(arts[0]) == ["id", "external_id", "run_id", "task_run_id", "kind", "key", "data",
                             "created_at", "updated_at"]
    assert arts[0]["data"] == {"rows": [1]}


def test_list_flows(store, flow_id):
    other = store.upsert_flow("alpha", "z", "m", "/s")
    assert [f["id"] for f in json.loads(store.list_flows())] == [other, flow_id]
    assert [f["id"] for f in json.loads(store.list_flows("proj"))] == [flow_id]
    assert [f["id"] for f in json.loads(store.list_flows(project=None))] == [other, flow_id]
    assert store.list_flows("none") == "[]"


def test_run_name_exists(store, flow_id):
    store.create_run(flow_id, "Nightly")
    assert store.run_name_exists("Nightly") is True
    assert store.run_name_exists("nightly") is False
    assert store.run_name_exists("") is False


@pytest.fixture
def logged_run(store, flow_id):
    run_id, _ = store.create_run(flow_id, "logged")
    lines = [(run_id, None, 10 * (i % 5), "app", 1_000 + i, f"line {i}") for i in range(2500)]
    lines[7] = (run_id, None, 40, "app", 7, "Connection Timeout")
    lines[8] = (run_id, None, 50, "app", 8, "timeout again")
    assert store.append_logs(lines) == 2500
    return run_id


def test_logs_pages_by_id(store, logged_run):
    first = json.loads(store.logs(logged_run))
    assert len(first) == 1000
    ids = [line["id"] for line in first]
    assert ids == sorted(ids)
    assert list(first[0]) == ["id", "run_id", "task_run_id", "level", "logger", "timestamp", "message"]
    second = json.loads(store.logs(logged_run, after_id=ids[-1]))
    assert second[0]["id"] > ids[-1] and len(second) == 1000
    assert len(json.loads(store.logs(logged_run, 0, 0))) == 1
    assert len(json.loads(store.logs(logged_run, limit=50_000))) == 2500
    assert store.logs(logged_run + 1) == "[]"
    with pytest.raises(OverflowError):
        store.logs(logged_run, limit=-1)
    with pytest.raises(OverflowError):
        store.logs(2**63)


def test_query_logs(store, logged_run):
    everything = page(store.query_logs())
    assert len(everything["items"]) == 1000
    assert everything["next_cursor"] == everything["items"][-1]["id"]
    high = page(store.query_logs(json.dumps({"run_id": logged_run, "min_level": 40, "limit": 10000})))
    assert high["items"] and all(line["level"] >= 40 for line in high["items"])
    assert high["next_cursor"] is None
    found = page(store.query_logs('{"search": "timeout"}'))["items"]
    assert [line["message"] for line in found] == ["Connection Timeout", "timeout again"]
    assert len(page(store.query_logs('{"search": "line 249_"}'))["items"]) == 10
    assert page(store.query_logs('{"run_id": 999}')) == {"items": [], "next_cursor": None}


def test_query_events(store, flow_id):
    for i in range(105):
        store.append_event("run.completed" if i % 2 else "custom.ping", payload=json.dumps({"i": i}))
    newest = page(store.query_events())
    assert len(newest["items"]) == 100
    assert newest["items"][0]["payload"] == {"i": 104}
    assert list(newest["items"][0]) == ["id", "seq", "external_id", "name", "occurred", "resource", "related",
                                         "run_id", "flow_id", "payload"]
    oldest = page(store.query_events('{"ascending": true, "limit": 60}'))
    assert [e["payload"]["i"] for e in oldest["items"]] == list(range(60))
    after = page(store.query_events(json.dumps({"ascending": True, "cursor": oldest["next_cursor"]})))
    assert [e["payload"]["i"] for e in after["items"]] == list(range(60, 105))
    assert len(page(store.query_events('{"name": "run.*", "limit": 1000}'))["items"]) == 52
    assert len(page(store.query_events('{"name": "custom.ping", "limit": 1000}'))["items"]) == 53
    assert len(page(store.query_events('{"name": "*", "limit": 1000}'))["items"]) == 105
    assert page(store.query_events('{"name": null}')) == newest
