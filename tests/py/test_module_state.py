"""The state builder of transition calls and the record writer (shared by the Store and
Client transition methods), checked through a probe module linked with the core library
of the CMake build in ./build."""
import importlib.util
import json
import pathlib
import shutil
import subprocess
import sysconfig
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE_LIB = ROOT / "build" / "libtolvane_core.a"


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None or not CORE_LIB.exists():
        pytest.skip("needs a C++ compiler and the core library of ./build")
    out = tmp_path_factory.mktemp("probe") / "_state_probe.abi3.so"
    cmd = [cxx, "-std=c++2b", "-O0", "-shared", "-fPIC", "-DPy_LIMITED_API=0x030B0000",
           "-I", str(ROOT / "src"), "-I", sysconfig.get_paths()["include"],
           str(ROOT / "src/py/py.cpp"), str(ROOT / "src/py/records.cpp"),
           str(ROOT / "tests/py/test_module_state_probe.cpp"), str(CORE_LIB), "-o", str(out)]
    subprocess.run(cmd, check=True)
    spec = importlib.util.spec_from_file_location("_state_probe", out)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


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
