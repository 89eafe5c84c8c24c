"""`Store` variables (secrets included) and task state."""
import gc
import json
import os
import sqlite3
import time

import pytest

from tolvane import _core


@pytest.fixture
def home(tmp_path):
    return str(tmp_path / "home")


@pytest.fixture
def store(home):
    s = _core.Store.open(home)
    yield s
    del s
    gc.collect()


def stored_value(home, name):
    with sqlite3.connect(os.path.join(home, "db.sqlite")) as db:
        return db.execute("SELECT value FROM variable WHERE name = ?", (name,)).fetchone()[0]


def test_plain_variables(store):
    assert store.get_variable("absent") is None
    assert store.get_variable_flagged("absent") is None
    assert store.set_variable("cfg", '{"a": 1}', '["t"]') is None
    store.set_variable("raw", "not json", tags="nope")
    assert store.get_variable("cfg") == '{"a": 1}'
    assert store.get_variable("raw") == "not json"
    assert store.get_variable_flagged("cfg") == ('{"a": 1}', False)
    assert store.get_variable("CFG") is None
    listed = json.loads(store.list_variables())
    assert [v["name"] for v in listed] == ["cfg", "raw"]
    assert list(listed[0]) == ["name", "value", "tags", "secret", "created_at", "updated_at"]
    assert (listed[0]["value"], listed[0]["tags"]) == ({"a": 1}, ["t"])
    assert (listed[1]["value"], listed[1]["tags"]) == (None, [])


def test_overwrite_keeps_created_at(store):
    store.set_variable("v", "1")
    before = json.loads(store.list_variables())[0]
    time.sleep(0.002)
    store.set_variable("v", "2", secret=False)
    after = json.loads(store.list_variables())[0]
    assert after["created_at"] == before["created_at"]
    assert after["updated_at"] > before["updated_at"]
    assert store.delete_variable("v") is True
    assert store.delete_variable("v") is False


def test_secret_variables(store, home):
    store.set_variable("token", '"hunter2"', secret=True)
    assert store.get_variable("token") == '"hunter2"'
    assert store.get_variable_flagged("token") == ('"hunter2"', True)
    assert json.loads(store.list_variables())[0]["value"] == "********"
    raw = stored_value(home, "token")
    assert raw.startswith("v1:") and "hunter2" not in raw
    # A secret made plain is an ordinary overwrite.
    store.set_variable("token", "3")
    assert store.get_variable_flagged("token") == ("3", False)


def test_secret_after_key_loss(store, home):
    store.set_variable("old", '"s"', secret=True)
    os.remove(os.path.join(home, "secret.key"))
    for read in (store.get_variable, store.get_variable_flagged):
        with pytest.raises(RuntimeError) as info:
            read("old")
        assert type(info.value) is RuntimeError
        assert str(info.value).startswith("secret key ")
        assert str(info.value).endswith("unrecoverable without the key")
    store.set_variable("new", '"t"', secret=True)
    assert store.get_variable("new") == '"t"'
    with pytest.raises(RuntimeError, match="^ciphertext is invalid or was encrypted with a different key$"):
        store.get_variable("old")


def test_secret_encryption_failure_writes_nothing(store, home):
    with open(os.path.join(home, "secret.key"), "w") as f:
        f.write("short")
    with pytest.raises(ValueError, match="^invalid secret key is invalid$"):
        store.set_variable("s", "1", secret=True)
    assert store.get_variable("s") is None


def test_task_state(store):
    flow = store.upsert_flow("p", "f", "m", "/s")
    run_id, _ = store.create_run(flow, "r")
    assert store.task_state_get(run_id, "s", "k") is None
    assert store.task_state_set(run_id, "s", "k", '{"n": 1}') is True
    assert store.task_state_set(run_id, "s", "k", '{"n": 2}') is True
    assert store.task_state_set(run_id, "a", "z", "plain text") is True
    assert store.task_state_set(run_id, "", "b", "[1]") is True
    assert store.task_state_get(run_id, "s", "k") == '{"n": 2}'
    rows = json.loads(store.task_state_list(run_id))
    assert [(r["scope"], r["key"], r["value"]) for r in rows] == \
        [("", "b", [1]), ("a", "z", "plain text"), ("s", "k", {"n": 2})]
    assert list(rows[0]) == ["scope", "key", "value", "updated_at"]
    assert store.task_state_delete(run_id, "s", "k") is True
    assert store.task_state_delete(run_id, "s", "k") is False
    assert store.task_state_set(run_id + 1, "s", "k", "1") is False
    assert store.task_state_list(run_id + 1) == "[]"
    with pytest.raises(TypeError, match="'run_id'"):
        store.task_state_get(str(run_id), "s", "k")
