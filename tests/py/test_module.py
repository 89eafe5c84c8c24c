"""The surface of the `_core` module: registration, exceptions and the vocabulary functions."""
import os
import re
import subprocess
import sys
import time

import pytest

import tolvane
from tolvane import _core

# Every attribute of the finished module, in registration order.
FULL = ["Store", "Server", "Client", "now_micros", "new_id", "state_types", "state_names",
        "event_names", "reserved_prefixes", "check_event_name", "check_state_name", "is_terminal",
        "decrypt_secret", "module_fingerprint", "ui_asset", "render_rule_action", "rule_matches",
        "schedule_fires", "check_routes", "check_answer_schema", "StoreLocked", "UniqueConflict", "TransitionRejected",
        "__version__"]


def test_version_and_docstring():
    assert _core.__version__ == "3.3.1"
    assert tolvane.__version__ == "3.3.1"
    assert _core.__doc__ == ""


def test_all_lists_registrations_in_order():
    assert _core.__all__ == FULL
    for name in _core.__all__:
        assert hasattr(_core, name)
    public = {n for n in dir(_core) if not n.startswith("_")}
    assert public == set(_core.__all__) - {"__version__"}


@pytest.mark.parametrize("name, doc", [
    ("StoreLocked", "The store is locked by another process."),
    ("TransitionRejected", "A state transition was rejected by the rules."),
    ("UniqueConflict", "A run with the same unique key already exists; the message is its id."),
])
def test_exception_types(name, doc):
    exc = getattr(_core, name)
    assert exc.__bases__ == (RuntimeError,)
    assert exc.__module__ == "_core"
    assert exc.__name__ == name
    assert exc.__doc__ == doc


def test_exception_types_are_process_wide():
    import importlib.util
    spec = importlib.util.find_spec("tolvane._core")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _core
    for name in ("StoreLocked", "UniqueConflict", "TransitionRejected", "Store"):
        assert getattr(again, name) is getattr(_core, name)
    assert again.__all__ == _core.__all__


# SQLite takes its process-wide memory settings only before it is first initialised, and
# Python's sqlite3 module initialises it when imported. Importing the module first keeps memory
# statistics off (SQLite then counts no memory in use) for every connection of the process,
# Python's own included; importing sqlite3 first leaves SQLite as it was.
@pytest.mark.parametrize("first, second, counted", [("tolvane", "sqlite3", False), ("sqlite3", "tolvane", True)])
def test_sqlite_memory_settings_are_made_at_import(first, second, counted, tmp_path):
    code = f"""
import ctypes
import {first}
import {second}
from tolvane import _core
store = _core.Store.open({str(tmp_path / "home")!r})
con = sqlite3.connect(":memory:")
con.execute("CREATE TABLE t (x)")
con.executemany("INSERT INTO t VALUES (?)", [(str(i) * 50,) for i in range(500)])
lib = ctypes.CDLL("libsqlite3.so.0")
lib.sqlite3_memory_used.restype = ctypes.c_int64
print(lib.sqlite3_memory_used())
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert (int(out.stdout) > 0) == counted


def test_now_micros():
    before = time.time_ns() // 1000
    now = _core.now_micros()
    after = time.time_ns() // 1000
    assert isinstance(now, int)
    assert before <= now <= after


def test_new_id():
    ids = [_core.new_id() for _ in range(200)]
    for i in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i)
    assert len(set(ids)) == len(ids)
    assert ids == sorted(ids)  # version-7 ids made in one process increase


@pytest.mark.parametrize("fn, sig, doc", [
    ("now_micros", "()", "Current time in microseconds since the Unix epoch, UTC."),
    ("new_id", "()", "Generate a UUIDv7 as a string."),
    ("state_types", "()", None),
    ("state_names", "()", None),
    ("is_terminal", "(state_type)", None),
    ("event_names", "()", "Every engine-emitted event as `(name, resource, when, payload_fields)`.\n"
                          "`tolvane.events` builds its namespaces from this, and the reference\n"
                          "generator its table, so neither restates the catalogue."),
    ("reserved_prefixes", "()", "The prefixes the engine owns; a name under one of these must be a\n"
                                "catalogue entry, and anything else is a custom event."),
    ("check_event_name", "(name)", "Raise `ValueError` when a rule could never match this event name."),
    ("check_state_name", "(name)",
     "Raise `ValueError` when `name` is neither a state type nor a sub-state."),
    ("decrypt_secret", "(home, text)", "Decrypt a secret ciphertext with the key in `home`."),
])
def test_signatures_and_docstrings(fn, sig, doc):
    f = getattr(_core, fn)
    assert f.__text_signature__ == sig
    assert f.__doc__ == doc


def test_no_argument_functions_refuse_arguments():
    for fn in (_core.now_micros, _core.new_id, _core.state_types, _core.state_names,
               _core.event_names, _core.reserved_prefixes):
        with pytest.raises(TypeError):
            fn(1)
        with pytest.raises(TypeError):
            fn(x=1)


def test_state_types_and_names():
    types = _core.state_types()
    assert types == ["Scheduled", "Pending", "Running", "Completed", "Failed", "Cancelled",
                     "Crashed", "Paused", "Cancelling"]
    names = _core.state_names()
    assert names == [("Late", "Scheduled"), ("AwaitingRetry", "Scheduled"),
                     ("AwaitingResource", "Scheduled"), ("Retrying", "Running"),
                     ("TimedOut", "Failed"), ("Cached", "Completed"), ("Replayed", "Completed"),
                     ("Skipped", "Completed"), ("Sleeping", "Paused"), ("AwaitingEvent", "Paused"),
                     ("AwaitingTarget", "Paused")]
    # each call returns a new list
    types.clear()
    names.append(None)
    assert len(_core.state_types()) == 9 and len(_core.state_names()) == 11


@pytest.mark.parametrize("text, terminal", [
    ("Completed", True), ("Failed", True), ("Cancelled", True), ("Crashed", True),
    ("Scheduled", False), ("Pending", False), ("Running", False), ("Paused", False),
    ("Cancelling", False),
])
def test_is_terminal(text, terminal):
    assert _core.is_terminal(text) is terminal
    assert _core.is_terminal(state_type=text) is terminal


@pytest.mark.parametrize("text, message", [
    ("crashed", 'unknown state type "crashed"'),
    ("", 'unknown state type ""'),
    ("Late", 'unknown state type "Late"'),
    ('a"b\\c\n\t\x01', 'unknown state type "a\\"b\\\\c\\n\\t\\u{1}"'),
])
def test_is_terminal_unknown(text, message):
    with pytest.raises(ValueError) as e:
        _core.is_terminal(text)
    assert str(e.value) == message


def test_is_terminal_argument_errors():
    with pytest.raises(TypeError, match="state_type"):
        _core.is_terminal(None)
    with pytest.raises(TypeError, match="missing 1 required"):
        _core.is_terminal()


EVENT_NAMES = [
    "run.scheduled", "run.pending", "run.running", "run.completed", "run.failed", "run.crashed",
    "run.cancelled", "run.late", "run.overdue", "run.retrying", "run.skipped", "run.paused",
    "run.resumed", "run.report_rejected", "task_run.running", "task_run.completed",
    "task_run.failed", "task_run.cancelled", "task_run.skipped", "task_run.cached",
    "task_run.replayed", "flow.registered", "flow.disabled", "flow.enabled", "flow.fan_in",
    "flow.recovered", "backfill.completed", "schedule.paused", "schedule.resumed",
    "scheduler.paused", "scheduler.resumed", "schedule.catchup", "schedule.skips_dropped",
    "resource.exhausted", "rule.fired", "rule.action.completed", "rule.action.failed",
    "expectation.armed", "expectation.met", "expectation.lapsed", "run.local_path_on_worker",
    "worker.registered", "worker.offline"]


def test_event_names():
    events = _core.event_names()
    assert [e[0] for e in events] == EVENT_NAMES
    for e in events:
        assert isinstance(e, tuple) and len(e) == 4
        assert all(isinstance(x, str) for x in e[:3]) and isinstance(e[3], list)
    assert events[0] == ("run.scheduled", "run",
                         "The run is created, or re-enters Scheduled for a crash rerun",
                         ["state", "state_type", "message", "flow", "project", "parameters",
                          "created_by"])
    assert events[8] == ("run.overdue", "run", "A Running run outlasted its flow's expected duration "
                         "or overdue factor; recorded once per run",
                         ["expected_seconds", "elapsed_seconds", "basis"])
    assert events[23] == ("flow.enabled", "flow", "The disable window ended and the schedules resumed", [])
    assert events[42] == ("worker.offline", "worker", events[42][2], ["worker_id", "name"])
    # fresh lists on every call
    events[0][3].clear()
    events.clear()
    assert len(_core.event_names()[0][3]) == 7


def test_reserved_prefixes():
    prefixes = _core.reserved_prefixes()
    assert prefixes == ["run.", "task_run.", "flow.", "schedule.", "scheduler.", "resource.",
                        "rule.", "expectation.", "backfill.", "worker."]
    prefixes.pop()
    assert len(_core.reserved_prefixes()) == 10


@pytest.mark.parametrize("name", ["run.*", "*", "run.completed", "worker.offline", "custom.thing",
                                  "deploy", "rule.action.failed"])
def test_check_event_name_passes(name):
    assert _core.check_event_name(name) is None
    assert _core.check_event_name(name=name) is None


@pytest.mark.parametrize("name, fragment", [
    ("run.complted", 'did you mean "run.completed"?'),
    ("task_run.nothing", '"task_run." is a reserved prefix'),
])
def test_check_event_name_refuses(name, fragment):
    with pytest.raises(ValueError) as e:
        _core.check_event_name(name)
    assert fragment in str(e.value)


@pytest.mark.parametrize("name", ["Late", "Running", "AwaitingTarget", "Cancelling"])
def test_check_state_name_passes(name):
    assert _core.check_state_name(name) is None


def test_check_state_name_refuses():
    with pytest.raises(ValueError) as e:
        _core.check_state_name("Lat")
    assert str(e.value) == 'unknown state "Lat"; did you mean "Late"?'
    with pytest.raises(ValueError) as e:
        _core.check_state_name("zzzzzz")
    assert str(e.value).startswith('unknown state "zzzzzz"; expected a state type (Scheduled, ')


def test_name_checks_argument_errors():
    for fn in (_core.check_event_name, _core.check_state_name):
        with pytest.raises(TypeError, match="'name'"):
            fn(1)
        with pytest.raises(TypeError, match="'name'"):
            fn(None)
