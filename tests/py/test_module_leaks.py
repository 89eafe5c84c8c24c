"""Repeated calls, successful and failing, must not leak Python objects."""
import gc
import tracemalloc

from tolvane import _core


def _calls():
    _core.now_micros()
    _core.new_id()
    _core.state_types()
    _core.state_names()
    _core.event_names()
    _core.reserved_prefixes()
    _core.is_terminal("Failed")
    _core.check_event_name("run.*")
    _core.schedule_fires('{"kind":"cron","cron":"0 * * * *","timezone":"UTC"}', 0, 3)
    for bad in (lambda: _core.is_terminal("nope"), lambda: _core.check_state_name("Lat"),
                lambda: _core.check_event_name("run.nope"), lambda: _core.is_terminal(1),
                lambda: _core.is_terminal(state_type="x", other=1),
                lambda: _core.schedule_fires('{"kind":"interval","interval":0}', 0, 1)):
        try:
            bad()
        except (ValueError, TypeError):
            pass


def _growth(calls, rounds):
    for _ in range(200):  # warm caches and interned strings
        calls()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            calls()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return after - before


def test_repeated_calls_do_not_grow_memory():
    # A leak of one small object per call would exceed this by far (3000 x 10+ objects).
    assert _growth(_calls, 3000) < 64 * 1024


def test_repeated_store_calls_do_not_grow_memory(tmp_path):
    store = _core.Store.open(str(tmp_path / "h"))

    def calls():
        _core.Store.resolve_home("~/x")
        store.home
        store.flush()
        try:
            _core.Store.open(str(tmp_path / "h"))
        except _core.StoreLocked:
            pass
        try:
            _core.decrypt_secret(str(tmp_path / "none"), "v1:AAAA")
        except RuntimeError:
            pass

    assert _growth(calls, 1000) < 64 * 1024
    del store
