"""Argument rules of the `Store` methods (types, ranges, keywords), their text signatures, and
the mapping of store errors to exceptions; plus `ui_asset`."""
import gc
import inspect

import pytest

from tolvane import _core

from conftest import ROOT

BIG = 2**63


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    s = _core.Store.open(str(tmp_path_factory.mktemp("args")))
    yield s
    del s
    gc.collect()


SIGNATURES = {
    "list_runs": "(filter='{}')",
    "get_run": "(run_id)",
    "get_flow": "(flow_id)",
    "task_runs": "(run_id)",
    "list_flows": "(project=None)",
    "checkpoints": "(run_id)",
    "artifacts": "(run_id)",
    "run_name_exists": "(name)",
    "logs": "(run_id, after_id=0, limit=1000)",
    "query_logs": "(filter='{}')",
    "query_events": "(filter='{}')",
    "create_run": "(flow_id, name, parameters=Ellipsis, tags=Ellipsis)",
    "create_run_unique": "(flow_id, name, parameters, tags, unique)",
    "delete_run": "(run_id)",
    "transition": "(run_id, state_type, name=None, message=None, details=None, force=False)",
    "transition_task_run": "(task_run_id, state_type, name=None, message=None, details=None, force=False)",
    "create_task_run": "(run_id, name, task_key, dynamic_key, parents=None, pass_=0)",
    "set_run_attributes": "(run_id, patch)",
    "set_flow_error": "(flow_id, error)",
    "append_logs": "(logs)",
    "append_event": "(name, payload='{}', run_id=None, flow_id=None, resource=None, task_run_external_id=None)",
    "upsert_flow": "(project, name, module, source_dir, description=None, tags=Ellipsis, "
                   "parameter_schema=Ellipsis, options=Ellipsis, group=None)",
    "upsert_rule": "(name, spec, source='code', module=None, id=None, enabled=True)",
    "list_rules": "()",
    "prune_code_rules": "(keep)",
    "record_firing": "(rule_id, event_id=None, run_id=None, outcomes='[]')",
    "upsert_artifact": "(run_id, kind, data, key=None, task_run_id=None)",
    "set_variable": "(name, value, tags=Ellipsis, secret=False)",
    "get_variable": "(name)",
    "get_variable_flagged": "(name)",
    "delete_variable": "(name)",
    "list_variables": "()",
    "task_state_get": "(run_id, scope, key)",
    "task_state_set": "(run_id, scope, key, value)",
    "task_state_delete": "(run_id, scope, key)",
    "task_state_list": "(run_id)",
}


@pytest.mark.parametrize("name, sig", SIGNATURES.items())
def test_text_signatures(store, name, sig):
    assert str(inspect.signature(getattr(store, name))) == sig


@pytest.mark.parametrize("call, exc, word", [
    (lambda s: s.get_run("1"), TypeError, "'run_id'"),
    (lambda s: s.get_run(1.0), TypeError, "'run_id'"),
    (lambda s: s.get_run(BIG), OverflowError, ""),
    (lambda s: s.get_run(-BIG - 1), OverflowError, ""),
    (lambda s: s.get_flow(flow_id=None), TypeError, "'flow_id'"),
    (lambda s: s.task_runs(b"1"), TypeError, "'run_id'"),
    (lambda s: s.list_flows(5), TypeError, "'project'"),
    (lambda s: s.run_name_exists(None), TypeError, "'name'"),
    (lambda s: s.logs(1, after_id="0"), TypeError, "'after_id'"),
    (lambda s: s.logs(1, limit=2**64), OverflowError, ""),
    (lambda s: s.create_run(1, "n", parameters=None), TypeError, "'parameters'"),
    (lambda s: s.create_run(1, "n", tags=None), TypeError, "'tags'"),
    (lambda s: s.create_run(1, b"n"), TypeError, "'name'"),
    (lambda s: s.create_run_unique(1, "n", "{}", "[]"), TypeError, "'unique'"),
    (lambda s: s.transition(1, "Running", force=1), TypeError, "'force'"),
    (lambda s: s.transition(1, "Running", name=3), TypeError, "'name'"),
    (lambda s: s.transition(1, None), TypeError, "'state_type'"),
    (lambda s: s.transition_task_run(BIG, "Running"), OverflowError, ""),
    (lambda s: s.create_task_run(1, "n", "k", "d", parents=[1]), TypeError, "'parents'"),
    (lambda s: s.create_task_run(1, "n", "k", "d", pass_=BIG), OverflowError, ""),
    (lambda s: s.create_task_run(1, "n", "k", "d", **{"pass": 0}), TypeError, "'pass'"),
    (lambda s: s.set_run_attributes(1, {}), TypeError, "'patch'"),
    (lambda s: s.set_flow_error(1, 5), TypeError, "'error'"),
    (lambda s: s.append_event("e", run_id="1"), TypeError, "'run_id'"),
    (lambda s: s.append_event("e", resource={}), TypeError, "'resource'"),
    (lambda s: s.append_event("e", flow_id=BIG), OverflowError, ""),
    (lambda s: s.upsert_flow("p", "n", "m", None), TypeError, "'source_dir'"),
    (lambda s: s.upsert_flow("p", "n", "m", "/s", options=None), TypeError, "'options'"),
    (lambda s: s.upsert_rule("n", "{}", enabled=1), TypeError, "'enabled'"),
    (lambda s: s.upsert_rule("n", "{}", id="1"), TypeError, "'id'"),
    (lambda s: s.record_firing(1, event_id=1.5), TypeError, "'event_id'"),
    (lambda s: s.upsert_artifact(1, "k", None), TypeError, "'data'"),
    (lambda s: s.set_variable("n", "v", secret="yes"), TypeError, "'secret'"),
    (lambda s: s.set_variable("n", 1), TypeError, "'value'"),
    (lambda s: s.get_variable(1), TypeError, "'name'"),
    (lambda s: s.task_state_set(1, "s", "k", None), TypeError, "'value'"),
    (lambda s: s.task_state_list(BIG), OverflowError, ""),
    (lambda s: s.list_rules(1), TypeError, ""),
    (lambda s: s.delete_run(), TypeError, "'run_id'"),
    (lambda s: s.logs(1, 0, 10, 5), TypeError, ""),
])
def test_argument_errors(store, call, exc, word):
    with pytest.raises(exc) as info:
        call(store)
    assert type(info.value) is exc
    assert word in str(info.value)


def test_store_errors_map_to_exceptions(store):
    """One case per kind of store error that reaches these methods."""
    flow = store.upsert_flow("p", "errors", "m", "/s")
    run_id, _ = store.create_run(flow, "r")
    store.transition(run_id, "Pending")
    store.transition(run_id, "Running")
    store.transition(run_id, "Failed")
    cases = [
        (lambda: store.transition(run_id, "Running"), _core.TransitionRejected, "terminal"),
        (lambda: store.transition(run_id + 1000, "Running"), RuntimeError, "run not found"),
        (lambda: store.upsert_rule("ghost", "{}", id=123456), RuntimeError, "rule not found"),
        (lambda: store.create_run(flow + 1000, "r"), RuntimeError, None),
        (lambda: _core.Store.open(store.home), _core.StoreLocked, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        if text is not None:
            assert str(info.value) == text
    # A unique conflict is a result, never an exception.
    store.create_run_unique(flow, "u", "{}", "[]", "{}")
    first = store.create_run_unique(flow, "u", "{}", "[]", "{}")[0]
    store.transition(first, "Scheduled")
    assert store.create_run_unique(flow, "u", "{}", "[]", "{}") == (first, "", True)


@pytest.mark.parametrize("path", ["//assets/app.js", "", "missing.css", "/", "INDEX.HTML"])
def test_ui_asset_unknown_paths(path):
    assert _core.ui_asset(path) is None
    assert _core.ui_asset(path=path) is None


def test_ui_asset_embedded_files():
    # The console's files, with or without leading slashes.
    page = _core.ui_asset("/index.html")
    assert page == _core.ui_asset("index.html")
    assert page[1] == "text/html" and b"<title>" in page[0]
    listed = (ROOT / "tools" / "console_files.txt").read_text().splitlines()
    name = next(p for p in listed if p.startswith("assets/index-"))  # the rest is the build's content hash
    script = _core.ui_asset("//" + name)
    assert script[1] == "text/javascript" and len(script[0]) > 0
    assert _core.ui_asset("worker.html")[1] == "text/html"


def test_ui_asset_arguments():
    with pytest.raises(TypeError, match="'path'"):
        _core.ui_asset(b"index.html")
    with pytest.raises(TypeError):
        _core.ui_asset()
    assert str(inspect.signature(_core.ui_asset)) == "(path)"


@pytest.mark.parametrize("name, doc", [
    ("get_run", "Get one run by integer id; returns JSON or None."),
    ("create_run", "Returns (run_id, external_id)."),
    ("transition", "Propose a run state. Returns the accepted state as JSON or raises TransitionRejected."),
    ("set_variable", "Set a variable; secrets are encrypted with the home's key."),
    ("upsert_rule", "Insert or update a rule row; `spec` is the JSON RuleSpec."),
    ("get_flow", None),
])
def test_docstrings(name, doc):
    assert getattr(_core.Store, name).__doc__ == doc
