"""Fire times of cron and recurrence schedules checked against independent implementations:
python3-croniter for cron patterns and python3-dateutil's rrule for RFC 5545 recurrences.

The C++ side runs as the gtest ScheduleOracle.AnswerCasesFromFile of the core test program (built
by `make build`; `TOLVANE_TEST_CORE` names another binary). Cases are generated from fixed seeds.
"""

import datetime as dt
import os
import pathlib
import random
import signal
import subprocess
import tempfile
from zoneinfo import ZoneInfo

import pytest

croniter = pytest.importorskip("croniter").croniter
rrulestr = pytest.importorskip("dateutil.rrule").rrulestr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("TOLVANE_TEST_CORE", ROOT / "build" / "test_core"))
UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Tokyo", "Asia/Kolkata"]


def micros(d):
    delta = d.astimezone(UTC) - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds


def from_micros(us):
    return EPOCH + dt.timedelta(microseconds=us)


def run_cases(cases):
    """cases: (kind, zone, after_us, count, text) -> list of ("ok", [fires]) or ("err", text)."""
    if not BINARY.exists():
        pytest.skip(f"{BINARY} is not built (run `make build`)")
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = pathlib.Path(tmp, "in.tsv"), pathlib.Path(tmp, "out.txt")
        src.write_text("".join(f"{k}\t{z}\t{a}\t{n}\t{t}\n" for k, z, a, n, t in cases))
        env = dict(os.environ, TOLVANE_SCHEDULE_ORACLE_IN=str(src), TOLVANE_SCHEDULE_ORACLE_OUT=str(dst))
        proc = subprocess.run([str(BINARY), "--gtest_filter=ScheduleOracle.*"], env=env,
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        out = []
        for line in dst.read_text().splitlines():
            head, _, rest = line.partition(" ")
            out.append(("ok", [int(x) for x in rest.split()]) if head == "ok" else ("err", rest))
    assert len(out) == len(cases)
    return out


class OracleTimeout(Exception):
    pass


def with_limit(fn, case, seconds=2):
    """The oracle's answer, or None when it cannot answer within `seconds` (dateutil and croniter
    walk rare or impossible rules one period at a time, for minutes)."""

    def alarm(signum, frame):
        raise OracleTimeout()

    old = signal.signal(signal.SIGALRM, alarm)
    signal.alarm(seconds)
    try:
        return fn(case)
    except OracleTimeout:
        return None
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def oracle_answers(fn, cases):
    kept, answers = [], []
    for c in cases:
        try:
            a = with_limit(fn, c)
        except Exception:  # croniter gives up on some impossible dates ("30 2" in February)
            continue
        if a is not None:
            kept.append(c)
            answers.append(a)
    return kept, answers


def transition_near(zone, lo_us, hi_us):
    """Whether the zone's UTC offset changes between lo - 3 h and hi + 3 h."""
    z = ZoneInfo(zone)
    lo, hi = from_micros(lo_us) - dt.timedelta(hours=3), from_micros(hi_us) + dt.timedelta(hours=3)
    step = dt.timedelta(minutes=30)
    off = lo.astimezone(z).utcoffset()
    t = lo
    while t <= hi:
        if t.astimezone(z).utcoffset() != off:
            return True
        t += step
    return False


def compare(kind_label, cases, ours, theirs):
    """Fire lists must agree. A difference is accepted only where the zone's offset changes near
    the first differing fire: a skipped or repeated local time is defined by this system's own rule
    (a restricted hour fires once, at the end of a gap and in the first pass of a repeat; a pattern
    for every hour fires in both passes; a recurrence takes the offset before a gap), which the
    oracles do not follow. Such a case is compared up to that point only."""
    mismatches, dst_skips = [], 0
    for case, mine, other in zip(cases, ours, theirs):
        assert mine[0] == "ok", f"{kind_label} {case}: {mine[1]}"
        a = mine[1]
        for i in range(max(len(a), len(other))):
            x = a[i] if i < len(a) else None
            y = other[i] if i < len(other) else None
            if x == y:
                continue
            prev = a[i - 1] if i else case[2]
            hi = max(v for v in (x, y, prev) if v is not None)
            if case[1] != "UTC" and transition_near(case[1], prev, hi):
                dst_skips += 1
            else:
                mismatches.append((case, i, x and from_micros(x), y and from_micros(y)))
            break
    assert not mismatches, f"{len(mismatches)} {kind_label} mismatches, first: {mismatches[:3]}"
    # Daylight-saving differences stay exceptions, not the rule.
    assert dst_skips <= len(cases) // 10, (dst_skips, len(cases))


# ---- cron ----

MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]


def cron_field(rng, lo, hi, names=None):
    r = rng.random()
    if r < 0.3:
        return "*"
    if r < 0.45:
        return f"*/{rng.randint(2, max(2, (hi - lo) // 2))}"
    if r < 0.6:
        a = rng.randint(lo, hi - 1)
        b = rng.randint(a + 1, hi)
        step = f"/{rng.randint(2, 4)}" if rng.random() < 0.3 else ""
        return f"{a}-{b}{step}"
    if r < 0.8:
        vals = sorted(rng.sample(range(lo, hi + 1), rng.randint(2, min(4, hi - lo + 1))))
        return ",".join(names[v - lo] if names and rng.random() < 0.3 else str(v) for v in vals)
    v = rng.randint(lo, hi)
    return names[v - lo] if names and rng.random() < 0.3 else str(v)


def cron_cases(seed, n):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        minute = cron_field(rng, 0, 59)
        hour = cron_field(rng, 0, 23)
        dom = "L" if rng.random() < 0.05 else cron_field(rng, 1, 31)
        month = cron_field(rng, 1, 12, MONTHS)
        if rng.random() < 0.08:
            # croniter applies `#` without the day-of-month alternative, so pair it with `*`.
            dom, dow = "*", f"{rng.randint(0, 6)}#{rng.randint(1, 4)}"
        else:
            dow = cron_field(rng, 0, 6, DAYS)
        if dow in ("0-6", "0-6/1") or dom in ("1-31", "1-31/1"):
            # Here only `*` and `?` leave a day field unrestricted (the day-of-month or day-of-week
            # rule then takes either field); croniter folds a full range into `*`.
            continue
        fields = [minute, hour, dom, month, dow]
        if rng.random() < 0.25:
            fields.insert(0, cron_field(rng, 0, 59))  # seconds first
        kind = "cron-and" if rng.random() < 0.2 else "cron"
        zone = rng.choice(ZONES)
        after = micros(dt.datetime(2024, 1, 1, tzinfo=UTC)) + rng.randrange(6 * 365 * 86400) * 1_000_000
        out.append((kind, zone, after, 6, " ".join(fields)))
    return out


def croniter_fires(case):
    kind, zone, after, count, text = case
    fields = text.split()
    if len(fields) == 6:  # croniter puts seconds last
        fields = fields[1:] + fields[:1]
    # croniter is driven in naive wall-clock time (its own offset handling in zones with daylight
    # saving is unreliable across changes); each wall-clock answer is then placed in the zone.
    z = ZoneInfo(zone)
    start = from_micros(after).astimezone(z).replace(tzinfo=None)
    it = croniter(" ".join(fields), start, day_or=(kind == "cron"))
    fires = []
    for _ in range(count):
        nxt = it.get_next(dt.datetime)
        if nxt.year > 2100:
            break
        fires.append(micros(nxt.replace(tzinfo=z)))
    return fires


def test_cron_matches_croniter():
    kept, theirs = oracle_answers(croniter_fires, cron_cases(20251215, 1500))
    assert len(kept) > 1000
    compare("cron", kept, run_cases(kept), theirs)


# ---- recurrences ----

WD = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]


def rrule_text(rng, zone):
    freq = rng.choice(["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "DAILY", "HOURLY", "MINUTELY"])
    start = dt.datetime(2024, 1, 1) + dt.timedelta(seconds=rng.randrange(3 * 365 * 86400))
    start = start.replace(second=rng.choice([0, 0, 0, 30]))
    parts = [f"FREQ={freq}"]
    if rng.random() < 0.4:
        parts.append(f"INTERVAL={rng.randint(2, 5)}")
    if rng.random() < 0.3:
        parts.append(f"COUNT={rng.randint(1, 40)}")
    elif rng.random() < 0.2:
        until = start + dt.timedelta(days=rng.randint(1, 900))
        parts.append("UNTIL=" + until.strftime("%Y%m%dT%H%M%SZ"))
    if freq in ("YEARLY", "MONTHLY", "DAILY", "HOURLY", "MINUTELY") and rng.random() < 0.3:
        parts.append("BYMONTH=" + ",".join(str(m) for m in sorted(rng.sample(range(1, 13), rng.randint(1, 4)))))
    if freq in ("YEARLY", "MONTHLY") and rng.random() < 0.4:
        days = sorted(rng.sample(list(range(1, 29)) + [-1, -2, 30, 31], rng.randint(1, 3)))
        parts.append("BYMONTHDAY=" + ",".join(map(str, days)))
    if rng.random() < 0.4:
        if freq in ("YEARLY", "MONTHLY") and rng.random() < 0.5:
            n = rng.choice([1, 2, 3, -1, -2]) if freq == "MONTHLY" else rng.choice([1, 2, 10, 20, -1, -5])
            parts.append(f"BYDAY={n}{rng.choice(WD)}")
        else:
            parts.append("BYDAY=" + ",".join(rng.sample(WD, rng.randint(1, 4))))
    if freq == "YEARLY" and rng.random() < 0.15:
        parts.append("BYYEARDAY=" + ",".join(map(str, rng.sample([1, 50, 100, 200, 365, -1, -100], 2))))
    if freq == "YEARLY" and rng.random() < 0.15:
        parts.append("BYWEEKNO=" + ",".join(map(str, rng.sample([1, 2, 10, 20, 52, 53, -1], 2))))
    if freq not in ("HOURLY", "MINUTELY") and rng.random() < 0.3:
        parts.append("BYHOUR=" + ",".join(map(str, sorted(rng.sample(range(24), rng.randint(1, 3))))))
    if freq != "MINUTELY" and rng.random() < 0.25:
        parts.append("BYMINUTE=" + ",".join(map(str, sorted(rng.sample(range(0, 60, 5), rng.randint(1, 3))))))
    if any(p.startswith("BY") for p in parts) and freq in ("YEARLY", "MONTHLY", "WEEKLY") and rng.random() < 0.15:
        parts.append("BYSETPOS=" + rng.choice(["1", "-1", "2", "1,-1"]))
    if rng.random() < 0.2:
        parts.append("WKST=" + rng.choice(WD))
    lines = [f"DTSTART;TZID={zone}:" + start.strftime("%Y%m%dT%H%M%S"), "RRULE:" + ";".join(parts)]
    if rng.random() < 0.15:
        ex = start + dt.timedelta(days=rng.randint(0, 30))
        lines.append(f"EXDATE;TZID={zone}:" + ex.strftime("%Y%m%dT%H%M%S"))
    if rng.random() < 0.15:
        rd = (start + dt.timedelta(days=rng.randint(0, 60), hours=rng.randint(0, 23))).replace(tzinfo=ZoneInfo(zone))
        lines.append("RDATE:" + rd.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ"))
    if rng.random() < 0.1:
        lines.append("EXRULE:FREQ=WEEKLY;BYDAY=" + rng.choice(WD))
    return start, "\\n".join(lines)


def rrule_cases(seed, n):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        zone = rng.choice(ZONES)
        start, text = rrule_text(rng, zone)
        # dateutil walks every occurrence from DTSTART, so rules with many occurrences are asked
        # about times near their start.
        span = 3 if "FREQ=MINUTELY" in text or "FREQ=HOURLY" in text else 400
        after = micros(start.replace(tzinfo=ZoneInfo(zone))) + rng.randrange(-3 * 3600, span * 86400) * 1_000_000
        out.append(("rrule", zone, after, 8, text))
    return out


def dateutil_fires(case):
    _, zone, after, count, text = case
    rule = rrulestr(text.replace("\\n", "\n"), tzids=ZoneInfo, forceset=True)
    t = from_micros(after)
    fires = []
    for _ in range(count):
        nxt = rule.after(t)
        if nxt is None:
            break
        fires.append(micros(nxt))
        t = nxt
    return fires


def test_rrule_matches_dateutil():
    kept, theirs = oracle_answers(dateutil_fires, rrule_cases(5545, 700))
    assert len(kept) > 600
    compare("rrule", kept, run_cases(kept), theirs)


# Offset changes of several kinds: an hour forward and back, half an hour (Lord Howe), at midnight
# (Santiago) and a whole day skipped (Apia, end of 2011). Found from the start of the given month.
CHANGES = [("America/New_York", 2025, 3), ("America/New_York", 2025, 11), ("Europe/Berlin", 2025, 3),
           ("Europe/Berlin", 2025, 10), ("Australia/Sydney", 2025, 4), ("Australia/Sydney", 2025, 10),
           ("Australia/Lord_Howe", 2025, 4), ("Australia/Lord_Howe", 2025, 10), ("America/Santiago", 2025, 4),
           ("America/Santiago", 2025, 9), ("Pacific/Apia", 2011, 12)]


def first_change(zone, year, month):
    """The first offset change from the start of the month (UTC), with the offsets before and after."""
    z = ZoneInfo(zone)
    t = dt.datetime(year, month, 1, tzinfo=UTC)
    off = t.astimezone(z).utcoffset()
    while True:
        nxt = t + dt.timedelta(minutes=15)
        if nxt.astimezone(z).utcoffset() != off:
            return nxt, off, nxt.astimezone(z).utcoffset()
        t = nxt


def dst_family_cases():
    """Recurrences whose times lie before, on the edges of and inside a skipped or repeated stretch
    of wall-clock time, asked from every twenty minutes within six hours of the change and from the
    seconds around it."""
    out = []
    for zone, year, month in CHANGES:
        at, before, after = first_change(zone, year, month)
        naive = at.replace(tzinfo=None)
        lo, hi = naive + min(before, after), naive + max(before, after)
        starts = [w - dt.timedelta(days=3) for w in (lo - dt.timedelta(minutes=30), lo, lo + dt.timedelta(minutes=15),
                                                     lo + (hi - lo) / 2, hi - dt.timedelta(minutes=1), hi,
                                                     hi + dt.timedelta(minutes=30))]
        texts = [f"DTSTART:{s:%Y%m%dT%H%M%S}\\nRRULE:FREQ=DAILY" for s in starts]
        day = starts[0].replace(hour=0, minute=0, second=0)
        texts += [f"DTSTART:{day:%Y%m%dT%H%M%S}\\nRRULE:{r}"
                  for r in ("FREQ=HOURLY", "FREQ=HOURLY;BYMINUTE=15,45", "FREQ=MINUTELY;INTERVAL=15")]
        asks = [at + dt.timedelta(seconds=s) for s in (-1, 0, 1)]
        asks += [at + dt.timedelta(minutes=m) for m in range(-360, 361, 20)]
        for text in texts:
            out += [("rrule", zone, micros(a), 2, text) for a in asks]
    return out


def test_rrule_at_gaps_and_repeats_matches_dateutil_exactly():
    """No tolerance here: around a change the answer must not depend on when it is asked, and the
    oracle maps a skipped time with the offset before the gap and a repeated one to its first
    instant, as this system does."""
    rules = {}

    def fires(case):
        _, zone, after, count, text = case
        key = (zone, text)
        if key not in rules:
            body = text.replace("\\n", "\n").replace("DTSTART:", f"DTSTART;TZID={zone}:")
            rules[key] = rrulestr(body, tzids=ZoneInfo, forceset=True)
        t, out = from_micros(after), []
        for _ in range(count):
            # Asked in UTC each time: two times of the zone compare as wall-clock times, which
            # would find 03:00 just after the skipped 02:00 although both are one instant.
            t = rules[key].after(t)
            if t is None:
                break
            out.append(micros(t))
            t = t.astimezone(UTC)
        return out

    cases = dst_family_cases()
    theirs = [fires(c) for c in cases]
    ours = run_cases(cases)
    wrong = [(c[1], c[4], from_micros(c[2]), [from_micros(x) for x in mine[1]], [from_micros(x) for x in other])
             for c, mine, other in zip(cases, ours, theirs) if mine != ("ok", other)]
    assert not wrong, f"{len(wrong)} of {len(cases)} differ, first: {wrong[:3]}"


def test_oracle_driver_reports_errors():
    out = run_cases([("cron", "UTC", 0, 1, "* * * *"), ("rrule", "Mars/Olympus", 0, 1, "RRULE:FREQ=DAILY")])
    assert out[0] == ("err", 'invalid cron expression "* * * *": Invalid pattern: Pattern must have between 5 and 7 fields.')
    assert out[1] == ("err", 'unknown timezone "Mars/Olympus"')
