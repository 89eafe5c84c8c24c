"""The module functions over rules, custom routes and module fingerprints."""
import json

import pytest

from tolvane import _core

EVENT = json.dumps({
    "id": 1, "seq": 1, "external_id": "01890a5d-ac96-774b-bcce-b302099a8057", "name": "run.failed",
    "occurred": 0, "resource": {"kind": "run", "id": "r1"},
    "related": [{"kind": "flow", "id": "f", "name": "etl"}],
})


@pytest.mark.parametrize("when,event_name,expected", [
    ({}, "run.failed", True),
    ({"events": ["run.*"]}, "run.failed", True),
    ({"events": ["run.*"]}, "task_run.failed", False),
    ({"events": ["run"]}, "run.failed", False),
    ({"flows": ["etl"]}, "run.failed", True),
    ({"flows": ["other"]}, "run.failed", False),
    ({"flows": ["etl"], "unknown": 1}, "run.failed", True),
])
def test_rule_matches(when, event_name, expected):
    event = json.loads(EVENT)
    event["name"] = event_name
    for run in ("null", "{}", "not json"):
        assert _core.rule_matches(json.dumps(when), json.dumps(event), run) is expected


def test_rule_matches_errors():
    with pytest.raises(ValueError, match=r"^when: "):
        _core.rule_matches("", EVENT, "null")
    with pytest.raises(ValueError, match=r"^when: "):
        _core.rule_matches("null", EVENT, "null")
    no_seq = json.loads(EVENT)
    del no_seq["seq"]
    with pytest.raises(ValueError, match=r"^event: .*seq"):
        _core.rule_matches("{}", json.dumps(no_seq), "null")
    with pytest.raises(TypeError):
        _core.rule_matches("{}", EVENT, None)


def test_render_rule_action():
    action = {"kind": "webhook", "url": "https://example.invalid/{{ run.name }}"}
    out = json.loads(_core.render_rule_action(json.dumps(action), json.dumps({"run": {"name": "nightly"}, "event": {"name": "run.failed"}})))
    assert out["url"] == "https://example.invalid/nightly"
    assert json.loads(out["body"]) == {"name": "run.failed"}
    with pytest.raises(ValueError, match=r"^action: "):
        _core.render_rule_action("{", "{}")
    with pytest.raises(ValueError, match=r"^context: "):
        _core.render_rule_action(json.dumps(action), "{")
    with pytest.raises(RuntimeError, match=r"^template error in "):
        _core.render_rule_action(json.dumps(action), "{}")


def test_check_routes():
    ok = [{"id": 1, "method": "GET", "path": "/hooks/a", "source": "app"}]
    assert _core.check_routes(json.dumps(ok)) is None
    with pytest.raises(ValueError, match="must start with '/'"):
        _core.check_routes(json.dumps([{"id": 1, "method": "GET", "path": "x", "source": "app"}]))
    with pytest.raises(ValueError, match="registered twice"):
        _core.check_routes(json.dumps(ok + ok))
    with pytest.raises(ValueError):
        _core.check_routes("{")


def test_module_fingerprint(tmp_path):
    (tmp_path / "flows.py").write_text("x = 1\n")
    fp = _core.module_fingerprint(str(tmp_path), "flows")
    assert fp is not None and len(fp) == 64 and fp == fp.lower()
    assert _core.module_fingerprint(str(tmp_path), "flows") == fp
    (tmp_path / "flows.py").write_text("x = 2\n")
    assert _core.module_fingerprint(str(tmp_path), "flows") != fp
    assert _core.module_fingerprint(str(tmp_path), "missing") is None
