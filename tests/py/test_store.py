"""The `Store` class: opening, home resolution, flush and backup."""
import gc
import os
import re
import sqlite3
import threading

import pytest

from tolvane import _core

# The schema version this build writes (PRAGMA user_version).
SCHEMA_VERSION = 43


@pytest.fixture
def user_home(tmp_path, monkeypatch):
    home = tmp_path / "user"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("TOLVANE_HOME", raising=False)
    return str(home)


@pytest.mark.parametrize("env, arg, expected", [
    (None, None, "{home}/.tolvane"),
    ("", None, "{home}/.tolvane"),
    ("~/data", None, "{home}/data"),
    ("/srv/t", None, "/srv/t"),
    ("~other/x", None, "~other/x"),
    ("/srv/t", "/explicit", "/explicit"),
    (None, "~", "{home}"),
    (None, "~/a/b", "{home}/a/b"),
    (None, "~other", "~other"),
    (None, "rel/dir", "rel/dir"),
    (None, "", ""),
])
def test_resolve_home(user_home, monkeypatch, env, arg, expected):
    if env is not None:
        monkeypatch.setenv("TOLVANE_HOME", env)
    want = expected.format(home=user_home)
    if arg is None:
        assert _core.Store.resolve_home() == want
        assert _core.Store.resolve_home(None) == want
    assert _core.Store.resolve_home(arg) == want
    assert _core.Store.resolve_home(home=arg) == want


def test_resolve_home_creates_nothing(user_home):
    _core.Store.resolve_home()
    _core.Store.resolve_home("~/elsewhere")
    assert os.listdir(user_home) == []


@pytest.mark.parametrize("call", [
    lambda: _core.Store.open(1),
    lambda: _core.Store.open(home=b"/tmp/x"),
    lambda: _core.Store.resolve_home(1.5),
])
def test_home_argument_type(call):
    with pytest.raises(TypeError, match="'home'"):
        call()


def test_argument_counts():
    with pytest.raises(TypeError):
        _core.Store.open("a", "b")
    with pytest.raises(TypeError):
        _core.Store.resolve_home(path="x")


def test_no_constructor_and_no_attributes(store):
    with pytest.raises(TypeError):
        _core.Store()
    with pytest.raises(AttributeError):
        store.home = "/elsewhere"
    with pytest.raises(AttributeError):
        store.extra = 1


def test_signatures_and_docstrings():
    S = _core.Store
    assert S.open.__text_signature__ == "(home=None)"
    assert S.open.__doc__ == "Open the store. `home` of None resolves through TOLVANE_HOME then ~/.tolvane."
    assert S.resolve_home.__text_signature__ == "(home=None)"
    assert S.resolve_home.__doc__ == "The resolved home directory."
    assert S.flush.__text_signature__ == "($self)"
    assert S.flush.__doc__ == "Wait for every queued write to commit."
    assert S.backup.__text_signature__ == "($self)"
    assert S.backup.__doc__ == "Write a consistent copy to `<home>/backups/` and return its path."
    assert S.__module__ == "_core"


def test_open_creates_home_and_database(tmp_path):
    home = tmp_path / "a" / "b"
    s = _core.Store.open(str(home))
    assert s.home == str(home)
    assert (home / "db.sqlite").exists() and (home / "db.lock").exists()
    assert (home / "db.lock").read_text() == str(os.getpid())
    assert os.stat(home).st_mode & 0o777 == 0o700
    del s


def test_home_is_kept_relative(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = _core.Store.open("some/dir")
    assert s.home == "some/dir"
    assert (tmp_path / "some/dir/db.sqlite").exists()
    del s


def test_open_through_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("TOLVANE_HOME", str(tmp_path / "env-home"))
    s = _core.Store.open()
    assert s.home == str(tmp_path / "env-home")
    del s


def test_second_open_is_locked_until_released(tmp_path):
    home = str(tmp_path / "h")
    first = _core.Store.open(home)
    with pytest.raises(_core.StoreLocked) as e:
        _core.Store.open(home)
    assert isinstance(e.value, RuntimeError)
    assert str(e.value) == (f"the tolvane database at {home} is locked by another process "
                            f"(PID {os.getpid()}); a server owns the database")
    del first
    gc.collect()
    again = _core.Store.open(home)
    assert again.home == home
    del again


def test_newer_schema_is_refused(tmp_path):
    home = tmp_path / "h"
    home.mkdir(mode=0o700)
    con = sqlite3.connect(home / "db.sqlite")
    con.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 1}")
    con.commit()
    con.close()
    with pytest.raises(RuntimeError) as e:
        _core.Store.open(str(home))
    assert type(e.value) is RuntimeError
    assert str(e.value) == (f"database schema version {SCHEMA_VERSION + 1} is newer than this library "
                            f"supports ({SCHEMA_VERSION}); upgrade tolvane")
    # the failed opening released the lock
    with pytest.raises(RuntimeError, match="newer"):
        _core.Store.open(str(home))


def test_open_on_a_file_fails(tmp_path):
    path = tmp_path / "file"
    path.write_text("x")
    with pytest.raises(RuntimeError):
        _core.Store.open(str(path))


def test_flush(store):
    assert store.flush() is None
    with pytest.raises(TypeError):
        store.flush(1)


def test_flush_from_several_threads(store):
    errors = []

    def worker():
        try:
            for _ in range(20):
                store.flush()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []


def test_backups_get_distinct_names(store):
    first = store.backup()
    second = store.backup()
    backups = os.path.join(store.home, "backups")
    assert os.path.dirname(first) == backups and os.path.dirname(second) == backups
    m1 = re.fullmatch(r"db-(\d{8}-\d{6})\.sqlite", os.path.basename(first))
    assert m1, first
    if os.path.basename(second).startswith(f"db-{m1.group(1)}"):
        assert os.path.basename(second) == f"db-{m1.group(1)}-1.sqlite"
    assert first != second
    for path in (first, second):
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        assert con.execute("PRAGMA user_version").fetchone()[0] == SCHEMA_VERSION
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        con.close()


def test_store_outlives_nothing_after_release(tmp_path):
    # Dropping the only reference closes the store: its lock is free at once.
    home = str(tmp_path / "h")
    for _ in range(3):
        s = _core.Store.open(home)
        s.flush()
        del s
