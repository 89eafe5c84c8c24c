"""Argument conversion rules and the store-error mapping of the module's helper layer.

The helper layer (src/py/py.cpp, src/py/errors.cpp) is compiled here into a small probe
module next to a few functions that use every converter, so each rule is checked once,
independently of which classes use it."""

import pytest


@pytest.fixture(scope="module")
def probe(build_probe):
    return build_probe("_args_probe", ["src/py/errors.cpp", "tests/py/test_module_args_probe.cpp"])


BASE = ("t", 1, 2, True)


def test_converted_values(probe):
    assert probe.probe(*BASE) == ("t", 1, 2, True, 0.0, 0, 0, 0, None, None, None)
    assert probe.probe("é\0x", -(2**63), 2**64 - 1, False, 2, -(2**31), 255, 2**32 - 1,
                       "m", 2**63 - 1, ("a", "b")) == \
        ("é\0x", -(2**63), 2**64 - 1, False, 2.0, -(2**31), 255, 2**32 - 1, "m", 2**63 - 1, ["a", "b"])
    # keywords in any order, None for optional values
    assert probe.probe(flag=False, big=0, number=0, text="", maybe=None, maybe_number=None,
                       items=None) == ("", 0, 0, False, 0.0, 0, 0, 0, None, None, None)
    assert probe.probe(*BASE, items=[])[10] == []


@pytest.mark.parametrize("call, message", [
    (lambda p: p.probe(), "probe() missing 4 required positional arguments: "
                          "'text', 'number', 'big', and 'flag'"),
    (lambda p: p.probe("t", 1, 2), "probe() missing 1 required positional argument: 'flag'"),
    (lambda p: p.probe("t", 1, flag=True), "probe() missing 1 required positional argument: 'big'"),
    (lambda p: p.probe(*BASE, *range(8)),
     "probe() takes from 4 to 11 positional arguments but 12 were given"),
    (lambda p: p.nothing(1), "nothing() takes 0 positional arguments but 1 was given"),
    (lambda p: p.nothing(1, 2), "nothing() takes 0 positional arguments but 2 were given"),
    (lambda p: p.probe(*BASE, text="u"), "probe() got multiple values for argument 'text'"),
    (lambda p: p.probe(*BASE, colour=1), "probe() got an unexpected keyword argument 'colour'"),
    (lambda p: p.nothing(x=1), "nothing() got an unexpected keyword argument 'x'"),
    (lambda p: p.probe(b"t", 1, 2, True), "probe() argument 'text' must be str, not bytes"),
    (lambda p: p.probe(None, 1, 2, True), "probe() argument 'text' must be str, not NoneType"),
    (lambda p: p.probe("t", 1.0, 2, True), "probe() argument 'number' must be int, not float"),
    (lambda p: p.probe("t", "1", 2, True), "probe() argument 'number' must be int, not str"),
    (lambda p: p.probe("t", 1, None, True), "probe() argument 'big' must be int, not NoneType"),
    (lambda p: p.probe("t", 1, 2, 1), "probe() argument 'flag' must be bool, not int"),
    (lambda p: p.probe("t", 1, 2, None), "probe() argument 'flag' must be bool, not NoneType"),
    (lambda p: p.probe(*BASE, real="x"), "probe() argument 'real' must be float, not str"),
    (lambda p: p.probe(*BASE, maybe=3), "probe() argument 'maybe' must be str or None, not int"),
    (lambda p: p.probe(*BASE, maybe_number=1.5),
     "probe() argument 'maybe_number' must be int or None, not float"),
    (lambda p: p.probe(*BASE, items="ab"),
     "probe() argument 'items' must be a sequence of str or None, not str"),
    (lambda p: p.probe(*BASE, items=["a", 1]), "probe() argument 'items' item 1 must be str, not int"),
])
def test_type_errors(probe, call, message):
    with pytest.raises(TypeError) as e:
        call(probe)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs", [
    dict(number=2**63), dict(number=-(2**63) - 1),
    dict(big=-1), dict(big=2**64),
    dict(small=2**31), dict(small=-(2**31) - 1),
    dict(tiny=256), dict(tiny=-1),
    dict(word=2**32), dict(word=-1),
    dict(maybe_number=2**100),
])
def test_integer_out_of_range(probe, kwargs):
    args = dict(text="t", number=0, big=0, flag=True)
    args.update(kwargs)
    with pytest.raises(OverflowError) as e:
        probe.probe(**args)
    assert str(e.value) == "out of range integral type conversion attempted"


def test_unencodable_text_raises(probe):
    with pytest.raises(UnicodeEncodeError):
        probe.probe("\udc80", 1, 2, True)


def test_pairs_and_bytes(probe):
    assert probe.pairs(0) == []
    assert probe.pairs(2) == [("k0", "v0"), ("k1", "v1")]
    assert probe.bytes_of("a\0é") == b"a\0\xc3\xa9"


def test_lossy_text(probe):
    assert probe.lossy(b"a\xffb") == "a\ufffdb"
    assert probe.lossy("héllo".encode()) == "héllo"


# Store error kinds in declaration order.
KINDS = ["Locked", "Downgrade", "Rejected", "RejectedWith", "Migration", "NotFound",
         "UniqueConflict", "Invalid", "CommitFailed", "WriterGone", "Sqlite", "Io", "Json"]


@pytest.mark.parametrize("kind, exc_name, text", [
    ("Locked", "StoreLocked", "store /h is locked by pid 7"),
    ("Downgrade", "RuntimeError", "display"),
    ("Rejected", "TransitionRejected", "terminal"),
    ("RejectedWith", "TransitionRejected", "cancelling"),
    ("Migration", "RuntimeError", "display"),
    ("NotFound", "RuntimeError", "display"),
    ("UniqueConflict", "UniqueConflict", "42"),
    ("Invalid", "ValueError", "display"),
    ("CommitFailed", "RuntimeError", "display"),
    ("WriterGone", "RuntimeError", "display"),
    ("Sqlite", "RuntimeError", "display"),
    ("Io", "RuntimeError", "display"),
    ("Json", "RuntimeError", "display"),
])
def test_store_error_mapping(probe, kind, exc_name, text):
    import builtins
    reason = {"Rejected": "terminal", "RejectedWith": "cancelling"}.get(kind, "")
    display = text if kind == "Locked" else "display"
    with pytest.raises(Exception) as e:
        probe.store_error(KINDS.index(kind), display, reason, 42)
    exc = e.value
    if hasattr(builtins, exc_name):
        assert type(exc) is getattr(builtins, exc_name)
    else:
        assert type(exc).__name__ == exc_name and type(exc).__module__ == "_core"
        assert isinstance(exc, RuntimeError)
    assert str(exc) == text
