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
    for bad in (lambda: _core.is_terminal("nope"), lambda: _core.check_state_name("Lat"),
                lambda: _core.check_event_name("run.nope"), lambda: _core.is_terminal(1),
                lambda: _core.is_terminal(state_type="x", other=1)):
        try:
            bad()
        except (ValueError, TypeError):
            pass


def test_repeated_calls_do_not_grow_memory():
    for _ in range(200):  # warm caches and interned strings
        _calls()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(3000):
            _calls()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    # A leak of one small object per call would exceed this by far (3000 x 10+ objects).
    assert after - before < 64 * 1024
