"""schedule_fires: the next fires of a schedule given as JSON, strictly after an instant."""
import json

import pytest

from tolvane import _core

HOUR = 3600 * 1_000_000
HOURLY = json.dumps({"kind": "cron", "cron": "0 * * * *", "timezone": "UTC"})


def test_hourly_cron():
    assert _core.schedule_fires(HOURLY, 0, 3) == [HOUR, 2 * HOUR, 3 * HOUR]
    assert _core.schedule_fires(spec_json=HOURLY, after_micros=HOUR, count=1) == [2 * HOUR]
    # strictly after, with floor division for instants before 1970
    assert _core.schedule_fires(HOURLY, -1, 2) == [0, HOUR]
    assert _core.schedule_fires(HOURLY, -HOUR - 1, 1) == [-HOUR]


def test_fires_increase_and_follow_the_reference():
    after = 1_767_225_600_123_456  # 2026-01-01T00:00:00.123456Z
    spec = json.dumps({"kind": "cron", "cron": "*/7 * * * *", "timezone": "Europe/Berlin"})
    fires = _core.schedule_fires(spec, after, 50)
    assert len(fires) == 50
    assert fires[0] > after
    assert all(a < b for a, b in zip(fires, fires[1:]))


@pytest.mark.parametrize("spec, count, expected", [
    ({"kind": "continuous", "delay": 5}, 3, []),
    ({"kind": "rrule", "rrule": "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;COUNT=2"}, 5,
     [1_735_689_600_000_000, 1_735_776_000_000_000]),
    ({"kind": "interval", "interval": 60}, 2, [60_000_000, 120_000_000]),
    (HOURLY, 0, []),
])
def test_short_and_empty_results(spec, count, expected):
    text = spec if isinstance(spec, str) else json.dumps(spec)
    assert _core.schedule_fires(text, 0, count) == expected


@pytest.mark.parametrize("spec, message", [
    ('{"kind":"cron","cron":"0 * * * *","timezone":"Mars/Base"}', 'unknown timezone "Mars/Base"'),
    ('{"kind":"interval","interval":0}', "interval must be positive"),
])
def test_refused_schedules(spec, message):
    for count in (0, 1):  # validation comes before counting
        with pytest.raises(ValueError) as e:
            _core.schedule_fires(spec, 0, count)
        assert str(e.value) == message


@pytest.mark.parametrize("spec", ["", "{", '{"kind":"nope"}', HOURLY + " x", "null"])
def test_bad_json(spec):
    with pytest.raises(ValueError) as e:
        _core.schedule_fires(spec, 0, 0)
    assert str(e.value)
    assert not str(e.value).startswith(("schedule", "bad"))  # the reader's text alone


@pytest.mark.parametrize("after", [-(2**63), 2**63 - 1])
def test_reference_out_of_range(after):
    with pytest.raises(ValueError) as e:
        _core.schedule_fires(HOURLY, after, 1)
    assert str(e.value) == f"reference time {after} is out of range"


@pytest.mark.parametrize("args, exc", [
    ((HOURLY, 0, -1), OverflowError),
    ((HOURLY, 0, 2**64), OverflowError),
    ((HOURLY, 2**63, 1), OverflowError),
    ((HOURLY, 0.5, 1), TypeError),
    ((HOURLY, 0, None), TypeError),
    ((None, 0, 1), TypeError),
    ((HOURLY, 0), TypeError),
])
def test_argument_errors(args, exc):
    with pytest.raises(exc):
        _core.schedule_fires(*args)


def test_huge_count_is_bounded():
    # Every minute, forever: the answer is capped instead of growing without end.
    fires = _core.schedule_fires('{"kind":"cron","cron":"* * * * *","timezone":"UTC"}', 0, 2**64 - 1)
    assert len(fires) == 1_000_000
    assert fires[-1] == 1_000_000 * 60_000_000


def test_long_search_lets_other_threads_run():
    # The search runs without the interpreter lock: a Python thread keeps counting meanwhile.
    import threading

    running = threading.Event()
    stop = threading.Event()
    counted = [0]

    def count():
        running.set()
        while not stop.is_set():
            counted[0] += 1

    t = threading.Thread(target=count)
    t.start()
    running.wait(5)
    before = counted[0]
    _core.schedule_fires('{"kind":"cron","cron":"* * * * *","timezone":"UTC"}', 0, 2**64 - 1)
    during = counted[0] - before
    stop.set()
    t.join(5)
    assert during > 1000


def test_signature_and_docstring():
    f = _core.schedule_fires
    assert f.__text_signature__ == "(spec_json, after_micros, count)"
    assert f.__doc__ == (
        "The next `count` fires of a flow schedule (its JSON as `schedules.normalize`\n"
        "produces it) strictly after `after_micros`, validating it first. `ValueError`\n"
        "carries the core's message for a schedule it rejects.")
