"""Flow code that waits: for an answer, a message, an event, a time or a target.

Each call is a question of the run, numbered in the order the body makes them (0 first, all kinds
counted together). With an answer stored under its number the call returns at once. Without
one, the engine moves the run to Paused with the wait described in the state's details and ends
the attempt without failing it; the server holds no engine for the run. When the answer comes (a
resume, a message, an event, the wait's time), the server stores it under the question's number
and queues the run again: the next attempt runs the body from the start, its completed tasks
replayed as for a retry, and this time the call finds its answer.

So a body must ask its questions in the same order on every attempt: a wait called in a loop or
under a condition keeps its number only when the loop and the condition come out the same. A
wait is made in the flow's body, on its own thread, not inside a task.
"""
from __future__ import annotations

import math
import threading
import time

from . import runtime

__all__ = ["Pause", "wait_for_input", "receive", "wait_for_event", "sleep", "wait_for_target"]

REACH_FOR = 30.0  # seconds a wait keeps trying a server that cannot be reached


class Pause(BaseException):
    """Raised by a wait that has no answer yet: the engine pauses the run with the wait's state
    name, message and details (JSON text). A BaseException, so that ``except Exception`` in flow
    code lets the pause through."""

    def __init__(self, name: str | None, message: str, details: dict):
        super().__init__(message)
        self.name = name
        self.message = message
        import json
        try:
            self.details = json.dumps(details, allow_nan=False)
        except (TypeError, ValueError) as err:
            raise TypeError(f"the wait cannot be described as JSON: {err}") from None
        ctx = runtime.current()
        if ctx is not None:
            runtime.pause_raised(ctx, self)


def _now_us() -> int:
    return time.time_ns() // 1000


def _clock(us: int) -> str:
    import datetime  # not at an engine's start: only a timed wait needs it
    return datetime.datetime.fromtimestamp(us / 1e6).astimezone().isoformat(timespec="seconds")


def _seconds(name: str, value, positive: bool = False) -> float:
    if hasattr(value, "total_seconds"):
        value = value.total_seconds()
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise TypeError(f"{name} must be a number of seconds")
    if value < 0 or (positive and value == 0):
        raise ValueError(f"{name} must be {'more than 0' if positive else 'at least 0'} seconds")
    return float(value)


def _begin(what: str) -> tuple[runtime.RunContext, int]:
    """The run and this call's question number, after the checks every wait makes."""
    ctx = runtime.current()
    if ctx is None:
        raise RuntimeError(f"{what}() waits only in a run that an engine executes")
    runtime.pause_pending(ctx)  # a wait after a caught pause: the attempt is over
    if ctx.task_stack:
        raise RuntimeError(f"{what}() is called inside a task: a run waits only in its flow's body, between tasks")
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError(f"{what}() is called on another thread: a run waits only on its flow's own thread")
    index = ctx.waits
    ctx.waits += 1
    return ctx, index


def _get(ctx: runtime.RunContext, path: str):
    """The JSON answer of a GET to the server; a server out of reach is tried again for REACH_FOR
    seconds, any answer but 200 raises RuntimeError."""
    delay, deadline = 0.2, time.monotonic() + REACH_FOR
    while True:
        try:
            status, text = ctx.client.get(path)
            break
        except RuntimeError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(delay)
            delay = min(delay * 2, 5.0)
    if status != 200:
        raise RuntimeError(f"GET {path} answered {status}: {text}")
    import json
    return json.loads(text)


def _of_input(entry) -> bool:
    """Whether a stored answer answers a wait that is no `receive`: one that names no message topic."""
    topic = entry.get("topic") if isinstance(entry, dict) else None
    return not isinstance(topic, str) or topic == "input"


def _input(entry):
    return entry.get("input") if isinstance(entry, dict) else entry


def _stored(ctx: runtime.RunContext, index: int) -> tuple[bool, object]:
    """(True, the answer's input) when an answer of this kind is stored for the question, else (False, None)."""
    entry = _get(ctx, f"/api/runs/{ctx.run_id}/input?index={index}").get("answer")
    if entry is None or not _of_input(entry):
        return False, None
    return True, _input(entry)


def _check_schema(schema: dict) -> None:
    """Raises ValueError when `schema` is no JSON schema the server can check an answer against."""
    import json
    from . import _core
    try:
        text = json.dumps(schema, allow_nan=False)
    except (TypeError, ValueError) as err:
        raise TypeError(f"the schema cannot be described as JSON: {err}") from None
    try:
        _core.check_answer_schema(text)
    except ValueError as err:
        raise ValueError(f"the schema of wait_for_input is no valid JSON schema: {err}") from None


def wait_for_input(prompt: str, schema: dict | None = None):
    """Asks for an answer and returns it: any JSON value, given with ``POST /api/runs/{id}/resume``
    ``{"input": ...}`` or from the form of the run's page in the console, which a JSON ``schema``
    (optional, JSON Schema draft 2020-12) shapes. With a schema, the server refuses an answer
    that does not fit it; a schema that is itself no valid schema raises ValueError here. Until
    then the run is Paused with the prompt."""
    if not isinstance(prompt, str):
        raise TypeError("prompt must be a str")
    if schema is not None and not isinstance(schema, dict):
        raise TypeError("schema must be a dict (a JSON schema)")
    if schema is not None:
        _check_schema(schema)
    ctx, index = _begin("wait_for_input")
    found, value = _stored(ctx, index)
    if found:
        return value
    details = {"index": index, "prompt": prompt}
    if schema is not None:
        details["schema"] = schema
        # The server keeps a JSON object's keys sorted: the names of the properties in the
        # order given go beside the schema, for the console's form to list its fields so.
        props = schema.get("properties")
        if isinstance(props, dict):
            details["fields"] = [str(k) for k in props]
    raise Pause(None, prompt, details)


def receive(topic: str):
    """Returns the next message sent to the run on `topic` (``POST /api/runs/{id}/messages/{topic}``
    ``{"payload": ...}``): one sent before the call, or else the first one after it, for which the
    run is Paused. Each call takes one message, in the order they were sent."""
    if not isinstance(topic, str) or not topic:
        raise ValueError("topic must be a non-empty str")
    from urllib.parse import quote  # not at an engine's start: only a receive needs it
    ctx, index = _begin("receive")
    got = _get(ctx, f"/api/runs/{ctx.run_id}/receive?topic={quote(topic, safe='')}&index={index}")
    if got.get("claimed"):
        return _input(got.get("answer"))
    raise Pause(None, f"waiting for a message on {topic!r}", {"index": index, "topic": topic})


def wait_for_event(event: str, match: dict | None = None, timeout=None, default=None):
    """Waits for an event recorded after the run paused: its name is `event`, or starts with what
    comes before a final "*" ("order.*"); each entry of `match` must be in its payload, equal (a
    text also matches a number or boolean written so: "3" matches 3). Returns the event (a dict
    with its ``name``, ``payload``, ``occurred``, ``run_id``, ...). After `timeout` seconds
    without one, or when a person resumes the run, returns `default` (JSON, as the server keeps
    it with the wait)."""
    if not isinstance(event, str) or not event:
        raise ValueError("event must be a non-empty str (an event name, or a prefix ending in *)")
    if match is not None and not isinstance(match, dict):
        raise TypeError("match must be a dict of payload entries")
    limit = None if timeout is None else _seconds("timeout", timeout, positive=True)
    ctx, index = _begin("wait_for_event")
    found, value = _stored(ctx, index)
    if found:
        if isinstance(value, dict) and isinstance(value.get("event"), dict):
            return value["event"]
        return default
    details = {"index": index, "event": event}
    if match is not None:
        details["match"] = match
    message = f"waiting for event {event!r}"
    if limit is not None:
        details["wake_at"] = _now_us() + int(limit * 1e6)
        if default is not None:
            details["default"] = default
        message += f" until {_clock(details['wake_at'])}"
    raise Pause("AwaitingEvent", message, details)


def sleep(seconds) -> None:
    """Sleeps for `seconds` (a number or a timedelta) without holding an engine: the run is Paused
    until then, also across a restart of the server; a person may wake it early. 0 returns at once."""
    span = _seconds("seconds", seconds)
    ctx, index = _begin("sleep")
    if span == 0:
        return None
    found, _ = _stored(ctx, index)
    if found:
        return None
    wake_at = _now_us() + int(span * 1e6)
    raise Pause("Sleeping", f"sleeping until {_clock(wake_at)}", {"index": index, "wake_at": wake_at})


def _answers(ctx: runtime.RunContext) -> dict:
    answers = _get(ctx, f"/api/runs/{ctx.run_id}/input").get("answers")
    return answers if isinstance(answers, dict) else {}


def _whole(value) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def wait_for_target(check, every=60.0, timeout=None) -> bool:
    """Waits until ``check()`` returns a true value (a file is there, a partition has landed),
    looking now and then every `every` seconds, the run Paused in between. Returns True once it
    does, False when `timeout` seconds have passed since the wait began (the first look after
    that gives up without calling `check`). A person who resumes the run has `check` called at
    once; when it still says no, the wait goes on, its time-out counted from then."""
    if not callable(check):
        raise TypeError("check must be a function that takes no arguments")
    interval = _seconds("every", every, positive=True)
    limit = None if timeout is None else _seconds("timeout", timeout, positive=True)
    ctx, index = _begin("wait_for_target")
    answers = _answers(ctx)
    entry = answers.get(str(index))
    poke = _input(entry) if entry is not None and _of_input(entry) else None
    started = None
    if isinstance(poke, dict) and poke.get("poke") is True:
        started = _whole(poke.get("started_at"))
        at = _whole(poke.get("at"))
        if limit is not None and started is not None and at is not None and at - started >= limit * 1e6:
            return False
    # An answer to a later question means that an earlier attempt went on past this wait, which
    # it does only once `check` said yes.
    if any(key.lstrip("-").isdigit() and int(key) > index for key in answers):
        return True
    if check():
        return True
    now = _now_us()
    if started is None:
        started = now
    wake_at = now + int(interval * 1e6)
    if limit is not None:
        wake_at = min(wake_at, started + int(limit * 1e6))
    name = getattr(check, "__name__", None) or "the target"
    raise Pause("AwaitingTarget", f"waiting for {name}; next look at {_clock(wake_at)}",
                {"index": index, "wake_at": wake_at, "started_at": started})
