"""The state builder of transition calls and the record writer (shared by the Store and
Client transition methods), checked through a probe module linked with the core library
of the CMake build in ./build."""
import json
import time

import pytest


@pytest.fixture(scope="module")
def probe(build_probe):
    return build_probe("_state_probe", ["src/py/records.cpp", "tests/py/test_module_state_probe.cpp"], core=True)


def test_plain_type(probe):
    before = time.time_ns() // 1000
    text = probe.parse_state("Running", None, None, "")
    after = time.time_ns() // 1000
    assert list(json.loads(text)) == ["type", "name", "message", "details", "timestamp"]
    state = json.loads(text)
    assert state["type"] == "Running" and state["name"] == "Running"
    assert state["message"] is None and state["details"] == {}
    assert before <= state["timestamp"] <= after
    assert " " not in text.replace("Running", "")  # compact


@pytest.mark.parametrize("args, type_, name", [
    (("Scheduled", "AwaitingRetry"), "Scheduled", "AwaitingRetry"),
    (("Running", "TimedOut"), "Failed", "TimedOut"),       # a sub-state brings its own type
    (("Running", ""), "Running", "Running"),
    (("Failed", "MyOwnName"), "Failed", "MyOwnName"),
])
def test_names(probe, args, type_, name):
    state = json.loads(probe.parse_state(*args))
    assert (state["type"], state["name"]) == (type_, name)


def test_message_and_details(probe):
    state = json.loads(probe.parse_state("Failed", None, "boom", ' {"b": [1], "a": null} '))
    assert state["message"] == "boom"
    assert state["details"] == {"a": None, "b": [1]}


@pytest.mark.parametrize("args, message", [
    (("running",), 'unknown state type "running"'),
    (("running", None, None, "[1]"), 'unknown state type "running"'),  # type is checked first
])
def test_unknown_type(probe, args, message):
    with pytest.raises(ValueError) as e:
        probe.parse_state(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("details", ["[1]", "null", "3", "{", '{"a":1} x', '"{}"'])
def test_details_not_an_object(probe, details):
    with pytest.raises(ValueError) as e:
        probe.parse_state("Running", None, None, details)
    assert str(e.value).startswith("details is not a JSON object: ")
    assert len(str(e.value)) > len("details is not a JSON object: ")
