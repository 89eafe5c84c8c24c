"""`Store` writes of logs, events, flows, rules, firings and artifacts."""
import json
import os
import sqlite3

import pytest


@pytest.fixture
def run_id(store, flow_id):
    return store.create_run(flow_id, "r1", tags='["a","b"]')[0]


def test_append_logs(store, run_id):
    assert store.append_logs([]) == 0
    task_id, _ = store.create_task_run(run_id, "t", "t", "t-0")
    assert store.append_logs([(run_id, None, 20, "app", 5, "body"),
                              (run_id, task_id, -3, "task", 6, "in task")]) == 2
    lines = json.loads(store.logs(run_id))
    assert [(x["task_run_id"], x["level"], x["logger"], x["timestamp"], x["message"]) for x in lines] == \
        [(None, 20, "app", 5, "body"), (task_id, -3, "task", 6, "in task")]
    assert store.append_logs(logs=((run_id, None, 1, "g", 1, "tuple of tuples"),)) == 1


@pytest.mark.parametrize("item, exc, text", [
    (("r", None, 20, "app", 1), ValueError, "expected tuple of length 6, but got tuple of length 5"),
    (("r", None, 20, "app", 1, "m", 7), ValueError, "expected tuple of length 6, but got tuple of length 7"),
    (["r", None, 20, "app", 1, "m"], TypeError, "tuple"),
    (("r", "x", 20, "app", 1, "m"), TypeError, "'task_run_id'"),
    (("r", None, "20", "app", 1, "m"), TypeError, "'level'"),
    (("r", None, 2**31, "app", 1, "m"), OverflowError, ""),
    (("r", None, 20, b"app", 1, "m"), TypeError, "'logger'"),
    (("r", None, 20, "app", 1.5, "m"), TypeError, "'timestamp_micros'"),
    (("r", None, 20, "app", 1, None), TypeError, "'message'"),
])
def test_append_logs_bad_items_write_nothing(store, run_id, item, exc, text):
    item = tuple(run_id if v == "r" else v for v in item) if isinstance(item, tuple) else item
    with pytest.raises(exc, match=text):
        store.append_logs([(run_id, None, 20, "app", 1, "first"), item])
    assert store.logs(run_id) == "[]"


def test_append_logs_is_all_or_nothing(store, run_id):
    with pytest.raises(RuntimeError):
        store.append_logs([(run_id, None, 20, "app", 1, "ok"), (run_id + 99, None, 20, "app", 1, "no run")])
    assert store.logs(run_id) == "[]"
    for bad in ("text", b"bytes", 5, None):
        with pytest.raises(TypeError, match="'logs'"):
            store.append_logs(bad)


def event(store, event_id):
    items = json.loads(store.query_events('{"limit": 1000}'))["items"]
    return next(e for e in items if e["id"] == event_id)


def test_append_event_defaults(store):
    e = event(store, store.append_event("custom.thing"))
    assert e["payload"] == {}
    assert e["resource"] == {"kind": "custom", "id": "", "name": "custom.thing"}
    assert (e["related"], e["run_id"], e["flow_id"]) == ([], None, None)


def test_append_event_with_run(store, flow_id, run_id):
    run = json.loads(store.get_run(run_id))
    e = event(store, store.append_event("custom.thing", '{"x": 1}', run_id=run_id))
    assert e["resource"] == {"kind": "run", "id": run["external_id"], "name": "r1"}
    assert e["related"] == [{"kind": "flow", "id": "proj/etl", "name": "etl"},
                            {"kind": "tag", "id": "a", "name": "a"},
                            {"kind": "tag", "id": "b", "name": "b"}]
    assert (e["run_id"], e["flow_id"], e["payload"]) == (run_id, flow_id, {"x": 1})
    custom = event(store, store.append_event("c", run_id=run_id, resource='{"kind": "custom", "id": "q"}'))
    assert custom["resource"]["kind"] == "run"
    kept = event(store, store.append_event("c", run_id=run_id, flow_id=77,
                                           resource=' {"kind": "table", "id": "t1", "name": "T"} ',
                                           task_run_external_id="not-a-uuid"))
    assert kept["resource"] == {"kind": "table", "id": "t1", "name": "T"}
    assert kept["related"][-1] == {"kind": "task_run", "id": "not-a-uuid", "name": ""}
    assert len(kept["related"]) == 4 and kept["flow_id"] == 77
    missing = event(store, store.append_event("c", run_id=run_id + 50))
    assert (missing["resource"]["kind"], missing["related"], missing["run_id"]) == ("custom", [], run_id + 50)


@pytest.mark.parametrize("payload, stored", [("[1, 2]", "[1,2]"), (" 3 ", "3"), ('"s"', '"s"'), ("null", "null"),
                                             ('{"b": 1, "a": [true]}', '{"a":[true],"b":1}')])
def test_append_event_any_json_payload(store, payload, stored):
    event_id = store.append_event("p", payload)
    with sqlite3.connect(os.path.join(store.home, "db.sqlite")) as db:
        assert db.execute("SELECT payload FROM event WHERE id = ?", (event_id,)).fetchone()[0] == stored


@pytest.mark.parametrize("kwargs, text", [
    ({"payload": "{"}, "payload is not JSON: "),
    ({"payload": "{} x"}, "payload is not JSON: "),
    ({"resource": '{"id": "x"}'}, "resource is not JSON: "),
    ({"resource": '{"kind": "k", "id": "x"} y'}, "resource is not JSON: "),
    ({"resource": "5"}, "resource is not JSON: "),
])
def test_append_event_bad_json(store, kwargs, text):
    with pytest.raises(ValueError, match="^" + text):
        store.append_event("e", **kwargs)
    assert json.loads(store.query_events())["items"] == []


def test_upsert_flow(store, flow_id):
    store.set_flow_error(flow_id, "broken")
    again = store.upsert_flow("proj", "etl", "flows.v2", "/src2", description="d", tags='["x"]',
                              parameter_schema='{"properties": {}}', options='{"priority": 3}', group="g")
    assert again == flow_id
    flow = json.loads(store.get_flow(flow_id))
    assert (flow["module"], flow["source_dir"], flow["description"], flow["tags"], flow["group"]) == \
        ("flows.v2", "/src2", "d", ["x"], "g")
    assert (flow["options"], flow["parameter_schema"], flow["error"]) == ({"priority": 3}, {"properties": {}}, None)
    store.upsert_flow("proj", "etl", "m", "/s", options="")
    flow = json.loads(store.get_flow(flow_id))
    assert (flow["options"], flow["description"], flow["group"]) == ({}, None, None)
    assert store.upsert_flow("proj", "other", "m", "/s") != flow_id


RULE = '{"when": {"event": "run.failed"}, "do": [{"kind": "log", "message": "x"}]}'


def test_rules_upsert_list_prune(store):
    assert store.list_rules() == "[]"
    code = store.upsert_rule("first", RULE)
    ui = store.upsert_rule("second", RULE, source="ui", module="flows.mod", enabled=False)
    assert store.upsert_rule("renamed", RULE, id=code, enabled=False) == code
    rules = json.loads(store.list_rules())
    assert [(r["id"], r["name"], r["source"], r["enabled"]) for r in rules] == \
        [(code, "renamed", "code", False), (ui, "second", "ui", False)]
    assert list(rules[0])[:6] == ["id", "external_id", "name", "enabled", "source", "module"]
    assert list(rules[0])[-4:] == ["fire_count", "last_fired", "created_at", "updated_at"]
    keep = store.upsert_rule("kept", RULE)
    assert store.prune_code_rules([keep]) == 1
    assert [r["id"] for r in json.loads(store.list_rules())] == [ui, keep]
    assert store.prune_code_rules(()) == 1
    assert [r["id"] for r in json.loads(store.list_rules())] == [ui]


def test_upsert_rule_unknown_id_is_an_error(store):
    with pytest.raises(RuntimeError, match="rule not found"):
        store.upsert_rule("ghost", RULE, id=999)
    assert store.list_rules() == "[]"


@pytest.mark.parametrize("keep, exc", [("1,2", TypeError), ([1, "2"], TypeError), ([2**64], OverflowError),
                                       (None, TypeError)])
def test_prune_code_rules_bad_keep(store, keep, exc):
    store.upsert_rule("r", RULE)
    with pytest.raises(exc):
        store.prune_code_rules(keep)
    assert len(json.loads(store.list_rules())) == 1


def test_record_firing(store, run_id):
    rule = store.upsert_rule("r", RULE)
    ev = store.append_event("run.failed", run_id=run_id)
    first = store.record_firing(rule, ev, run_id, '[{"ok": true}]')
    second = store.record_firing(rule_id=rule)
    assert second > first
    row = json.loads(store.list_rules())[0]
    assert row["fire_count"] == 2 and row["last_fired"] is not None
    with pytest.raises(RuntimeError):
        store.record_firing(rule + 1)


def test_upsert_artifact(store, run_id):
    task_a, _ = store.create_task_run(run_id, "a", "a", "a-0")
    task_b, _ = store.create_task_run(run_id, "b", "b", "b-0")
    keyed = store.upsert_artifact(run_id, "table", '{"v": 1}', key="k")
    assert store.upsert_artifact(run_id, "markdown", '"text"', key="k") == keyed
    in_a = store.upsert_artifact(run_id, "table", "1", key="k", task_run_id=task_a)
    in_b = store.upsert_artifact(run_id, "table", "2", key="k", task_run_id=task_b)
    loose = [store.upsert_artifact(run_id, "link", "3") for _ in range(2)]
    assert len({keyed, in_a, in_b, *loose}) == 5
    arts = {a["id"]: a for a in json.loads(store.artifacts(run_id))}
    assert (arts[keyed]["kind"], arts[keyed]["data"]) == ("markdown", "text")
    with pytest.raises(RuntimeError):
        store.upsert_artifact(run_id + 9, "table", "{}")
