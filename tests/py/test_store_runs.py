"""`Store` run writes: runs, unique runs, transitions, task runs, attributes, flow errors."""
import json
import re

import pytest

from tolvane import _core

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")


def run_of(store, run_id):
    return json.loads(store.get_run(run_id))


def test_create_run_defaults(store, flow_id):
    made = store.create_run(flow_id, "plain")
    assert isinstance(made, tuple) and len(made) == 2
    run_id, ext = made
    assert UUID.match(ext)
    run = run_of(store, run_id)
    assert (run["external_id"], run["parameters"], run["tags"]) == (ext, {}, [])
    assert (run["created_by"], run["unique_key"], run["priority"], run["attempt"]) == ("script", None, 0, 0)
    # Parameters and tags are stored as given, without a check.
    other, _ = store.create_run(flow_id=flow_id, name="p", parameters='{"a": [1]}', tags='["x"]')
    assert run_of(store, other)["parameters"] == {"a": [1]}


def test_create_run_unknown_flow(store, flow_id):
    with pytest.raises(RuntimeError):
        store.create_run(flow_id + 1, "orphan")
    assert json.loads(store.list_runs())["items"] == []


def test_create_run_unique_key_and_conflict(store, flow_id):
    run_id, ext, conflict = store.create_run_unique(flow_id, "u", '{"b": 2, "a": 1}', "[]", "{}")
    assert (conflict, bool(UUID.match(ext))) == (False, True)
    assert run_of(store, run_id)["unique_key"] == f'flow:{flow_id}|{{"a":1,"b":2}}|'
    # A run without a state does not hold its key.
    second, _, conflict = store.create_run_unique(flow_id, "u", '{"a": 1, "b": 2}', "[]", "{}")
    assert conflict is False
    store.transition(second, "Scheduled")
    assert store.create_run_unique(flow_id, "u", '{"a":1,"b":2}', "[]", '{"on_conflict": "replace"}') == \
        (second, "", True)
    assert len(json.loads(store.list_runs())["items"]) == 2


@pytest.mark.parametrize("spec, params, key", [
    ('{"key": "{a}-{missing}"}', '{"a": "x"}', "x-"),
    ('["{a}"]', '{"a": 5}', "5"),
    ('{"key": null, "period": null}', "not json", "{}"),
    ('{"key": "  "}', "[1]", "{}"),
])
def test_create_run_unique_rendered_keys(store, flow_id, spec, params, key):
    run_id, _, _ = store.create_run_unique(flow_id, "u", params, "[]", spec)
    run = json.loads(store.get_run(run_id))
    assert run["unique_key"] == f"flow:{flow_id}|{key}|"


def test_create_run_unique_period_bucket(store, flow_id):
    before = _core.now_micros() // 3_600_000_000
    run_id, _, _ = store.create_run_unique(flow_id, "u", "{}", "[]", '{"period": 3600}')
    after = _core.now_micros() // 3_600_000_000
    bucket = int(run_of(store, run_id)["unique_key"].rsplit("|", 1)[1])
    assert before <= bucket <= after
    for period in ("0", "-5"):
        rid, _, _ = store.create_run_unique(flow_id, "u", "{}", "[]", f'{{"period": {period}}}')
        assert run_of(store, rid)["unique_key"].endswith("|{}|")
    # A period below one microsecond is a one-microsecond window, not a division by zero.
    rid, _, _ = store.create_run_unique(flow_id, "u", "{}", "[]", '{"period": 1e-9}')
    assert run_of(store, rid)["unique_key"].rsplit("|", 1)[1].isdigit()


def test_create_run_unique_counting_states(store, flow_id):
    first, _, _ = store.create_run_unique(flow_id, "u", "{}", "[]", '{"states": ["Completed"]}')
    store.transition(first, "Pending")
    assert store.create_run_unique(flow_id, "u", "{}", "[]", '{"states": ["Completed"]}')[2] is False
    store.transition(first, "Completed")
    assert store.create_run_unique(flow_id, "u", "{}", "[]", '{"states": ["Completed"]}') == (first, "", True)
    # With the default states a Completed holder no longer counts.
    assert store.create_run_unique(flow_id, "u", "{}", "[]", '{"states": []}')[2] is False


@pytest.mark.parametrize("spec", ["", "[1,2", "{} x", "5", '{"states": null}', '{"on_conflict": null}',
                                  '{"key": 1, "key": 2}'])
def test_create_run_unique_bad_spec(store, flow_id, spec):
    with pytest.raises(ValueError, match=r"^bad unique spec: "):
        store.create_run_unique(flow_id, "u", "{}", "[]", spec)
    assert json.loads(store.list_runs())["items"] == []


def test_transition_path(store, flow_id):
    run_id, _ = store.create_run(flow_id, "t")
    state = json.loads(store.transition(run_id, "Scheduled", message="queued", details='{"k": 1}'))
    assert list(state) == ["type", "name", "message", "details", "timestamp"]
    assert (state["type"], state["name"], state["message"], state["details"]) == \
        ("Scheduled", "Scheduled", "queued", {"k": 1})
    assert json.loads(store.transition(run_id, "Scheduled", "AwaitingRetry"))["name"] == "AwaitingRetry"
    store.transition(run_id, "Running")
    store.transition(run_id, "Completed")
    with pytest.raises(_core.TransitionRejected) as info:
        store.transition(run_id, "Running")
    assert str(info.value) == "terminal"
    forced = json.loads(store.transition(run_id, "Running", force=True))
    assert forced["details"]["forced"] is True
    assert run_of(store, run_id)["state"]["type"] == "Running"


@pytest.mark.parametrize("method", ["transition", "transition_task_run"])
@pytest.mark.parametrize("args, exc, text", [
    (("running",), ValueError, 'unknown state type "running"'),
    (("Running", None, None, "[1]"), ValueError, "details is not a JSON object: "),
    (("bogus", None, None, "[1]"), ValueError, 'unknown state type "bogus"'),
])
def test_transition_argument_errors(store, flow_id, method, args, exc, text):
    run_id, _ = store.create_run(flow_id, "t")
    with pytest.raises(exc) as info:
        getattr(store, method)(run_id, *args)
    assert str(info.value).startswith(text)


def test_transition_missing_rows(store):
    with pytest.raises(RuntimeError) as info:
        store.transition(12345, "Running")
    assert type(info.value) is RuntimeError and str(info.value) == "run not found"
    with pytest.raises(RuntimeError) as info:
        store.transition_task_run(12345, "Running")
    assert str(info.value) == "task run not found"


def test_transition_task_run(store, flow_id):
    run_id, _ = store.create_run(flow_id, "t")
    task_id, _ = store.create_task_run(run_id, "a", "a", "a-0")
    with pytest.raises(_core.TransitionRejected, match="^invalid-entry$"):
        store.transition_task_run(task_id, "Running")
    store.transition_task_run(task_id, "Pending")
    assert json.loads(store.transition_task_run(task_id, "Running"))["type"] == "Running"
    store.transition_task_run(task_id, "Completed")
    with pytest.raises(_core.TransitionRejected, match="^terminal$"):
        store.transition_task_run(task_id, "Running")
    assert json.loads(store.task_runs(run_id))[0]["state"]["type"] == "Completed"


def test_create_task_run_parents(store, flow_id):
    run_id, _ = store.create_run(flow_id, "t")
    good = _core.new_id()
    upper = _core.new_id()
    task_id, ext = store.create_task_run(run_id, "a", "a", "a-0", ["nope", good, upper.upper(), good], 2)
    assert UUID.match(ext)
    task = json.loads(store.task_runs(run_id))[0]
    assert (task["id"], task["parents"], task["pass"]) == (task_id, [good, upper, good], 2)
    with pytest.raises(TypeError, match="'parents'"):
        store.create_task_run(run_id, "b", "b", "b-0", parents=good)
    # The same run, pass and dynamic key again fails on the schema's uniqueness rule.
    with pytest.raises(RuntimeError):
        store.create_task_run(run_id, "a", "a", "a-0", pass_=2)
    with pytest.raises(RuntimeError):
        store.create_task_run(run_id + 1, "a", "a", "a-0")


def test_set_run_attributes(store, flow_id):
    run_id, _ = store.create_run(flow_id, "t")
    assert store.set_run_attributes(run_id, '{"a": 1, "n": {"x": 1, "y": 2}}') is True
    assert store.set_run_attributes(run_id, '{"a": null, "n": {"y": null, "z": 3}}') is True
    assert run_of(store, run_id)["attributes"] == {"n": {"x": 1, "z": 3}}
    assert store.set_run_attributes(run_id + 1, "{}") is False
    for bad in ("[1]", "", "{} x"):
        with pytest.raises(ValueError, match="^attributes must be a JSON object: "):
            store.set_run_attributes(run_id, bad)


def test_set_flow_error(store, flow_id):
    store.set_flow_error(flow_id, "import failed")
    assert json.loads(store.get_flow(flow_id))["error"] == "import failed"
    assert store.set_flow_error(flow_id, None) is None
    assert json.loads(store.get_flow(flow_id))["error"] is None
    assert store.set_flow_error(flow_id + 7, "x") is None
    with pytest.raises(TypeError):
        store.set_flow_error(flow_id)


def test_delete_run(store, flow_id):
    run_id, _ = store.create_run(flow_id, "t")
    store.create_task_run(run_id, "a", "a", "a-0")
    store.append_logs([(run_id, None, 20, "app", 1, "hello")])
    store.append_event("custom.thing", run_id=run_id)
    assert store.delete_run(run_id) is True
    assert store.delete_run(run_id) is False
    assert store.get_run(run_id) is None
    assert store.task_runs(run_id) == "[]" and store.logs(run_id) == "[]"
    assert len(json.loads(store.query_events(json.dumps({"run_id": run_id})))["items"]) == 1
