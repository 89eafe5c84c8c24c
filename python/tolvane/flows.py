"""Flow and task declarations.

``@flow`` marks a function as a flow: it records the flow's name, project, module, a parameter
schema made from the function's signature and the flow options that the server reads (queueing,
concurrency, retries, time limits, unique keys, upstream flows, schedules, ...). ``@task`` marks
a function as a task: called inside a running flow it is reported as a task run.

Declarations are collected per module in ``REGISTRY`` when the module is imported;
``register_flows`` writes them into the store.
"""
from __future__ import annotations

import functools
import math
import sys
import time
import types

TYPE_CHECKING = False
if TYPE_CHECKING:  # names of annotations only: an engine's start imports no typing
    from typing import Any, Callable

from ._records import Record
from ._tracebacks import format_exception  # noqa: F401 (re-exported: callers import it from here)

__all__ = [
    "Flow", "Task", "flow", "task", "cron", "interval", "rrule", "continuous",
    "flows_of", "register_flows", "REGISTRY",
]

# module name -> {flow name -> Flow}
REGISTRY: dict[str, dict[str, "Flow"]] = {}

_OVERLAP = ("enqueue", "skip", "cancel_new", "cancel_old", "buffer_one")
_CATCHUP = ("skip", "latest", "all")
_SCHEDULE_KINDS = ("cron", "interval", "rrule", "continuous")
_DECL_KEYS = ("catchup", "catchup_max", "catchup_window", "jitter", "start_deadline", "key")


# ---------------------------------------------------------------- schedules

def _decl(body: dict, catchup=None, catchup_max=None, catchup_window=None, jitter=None,
          start_deadline=None, key=None) -> dict:
    out = dict(body)
    for name, value in (("catchup", catchup), ("catchup_max", catchup_max),
                        ("catchup_window", catchup_window), ("jitter", jitter),
                        ("start_deadline", start_deadline), ("key", key)):
        if value is not None:
            out[name] = value
    return _check_schedule(out)


def cron(expression: str, timezone: str | None = None, day_or: bool = True, **decl) -> dict:
    """A cron schedule, for example ``cron("0 9 * * 1-5", timezone="Europe/Oslo")``."""
    body = {"kind": "cron", "cron": expression, "timezone": timezone}
    if not day_or:
        body["day_or"] = False
    return _decl(body, **decl)


def interval(seconds: float, anchor: int | None = None, timezone: str | None = None, **decl) -> dict:
    """A fixed interval in seconds; ``anchor`` is an instant in microseconds since the epoch."""
    body = {"kind": "interval", "interval": seconds}
    if anchor is not None:
        body["anchor"] = anchor
    if timezone is not None:
        body["timezone"] = timezone
    return _decl(body, **decl)


def rrule(rule: str, timezone: str | None = None, **decl) -> dict:
    """An RFC 5545 recurrence rule (optionally with DTSTART, RDATE and EXDATE lines)."""
    return _decl({"kind": "rrule", "rrule": rule, "timezone": timezone}, **decl)


def continuous(delay: float = 0, **decl) -> dict:
    """Runs again ``delay`` seconds after the previous run ended."""
    return _decl({"kind": "continuous", "delay": delay}, **decl)


def _is_whole(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _check_schedule(decl: dict) -> dict:
    if not isinstance(decl, dict):
        raise TypeError(f"a schedule must be a dict, not {type(decl).__name__}")
    kind = decl.get("kind")
    if kind not in _SCHEDULE_KINDS:
        raise ValueError(f"schedule kind must be one of {', '.join(_SCHEDULE_KINDS)}, not {kind!r}")
    required = {"cron": "cron", "interval": "interval", "rrule": "rrule"}.get(kind)
    if required and required not in decl:
        raise ValueError(f"a {kind} schedule needs {required!r}")
    if kind in ("cron", "rrule") and not isinstance(decl[kind], str):
        raise TypeError(f"{kind!r} must be a str")
    if kind == "interval":
        v = decl["interval"]
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not v > 0:
            raise ValueError("'interval' must be a positive number of seconds")
    if "catchup" in decl and decl["catchup"] not in _CATCHUP:
        raise ValueError(f"catchup must be one of {', '.join(_CATCHUP)}")
    for name in ("catchup_max", "jitter"):
        if name in decl and not _is_whole(decl[name]):
            raise TypeError(f"{name!r} must be a whole number")
    for name in ("catchup_window", "start_deadline"):
        if decl.get(name) is not None and not _is_whole(decl[name]):
            raise TypeError(f"{name!r} must be a whole number of seconds")
    return decl


# ---------------------------------------------------------------- parameter schema
#
# An engine imports this module and the flows' modules at every start, so the schema of a plain
# function is read from its code object; inspect and typing are imported only for what needs them
# (an annotation to resolve, a callable that is not a plain function).

_JSON_TYPES = {str: "string", bool: "boolean", int: "integer", float: "number",
               dict: "object", list: "array", tuple: "array", type(None): "null"}

# No annotation, no default.
_EMPTY = object()

_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD, _VAR_POSITIONAL, _KEYWORD_ONLY, _VAR_KEYWORD = range(5)
_CO_VARARGS, _CO_VARKEYWORDS = 0x04, 0x08


def _date_schema(annotation) -> dict | None:
    """Dates and date-times travel as ISO texts; their format makes the parameter backfillable."""
    dt = sys.modules.get("datetime")  # a date annotation means its module is loaded
    if dt is None:
        return None
    if annotation is dt.datetime:
        return {"type": "string", "format": "date-time"}
    if annotation is dt.date:
        return {"type": "string", "format": "date"}
    return None


def _type_schema(annotation) -> dict:
    if annotation is _EMPTY:
        return {}
    loaded = sys.modules.get("typing")  # an Any annotation means typing is loaded
    if loaded is not None and annotation is loaded.Any:
        return {}
    if (dated := _date_schema(annotation)) is not None:
        return dated
    if isinstance(annotation, str):
        return {}
    if annotation in _JSON_TYPES:
        return {"type": _JSON_TYPES[annotation]}
    # Only a loaded enum module can have made an Enum class (the engine's start does not load it).
    enum = sys.modules.get("enum")
    if enum is not None and isinstance(annotation, type) and issubclass(annotation, enum.Enum):
        return {"enum": [m.value for m in annotation]}
    import typing
    origin = typing.get_origin(annotation)
    args = typing.get_args(annotation)
    if origin is typing.Literal:
        return {"enum": list(args)}
    if origin in (typing.Union, types.UnionType):
        parts = [_type_schema(a) for a in args]
        if any(not p for p in parts):
            return {}
        return {"anyOf": parts}
    if origin in _JSON_TYPES:
        return {"type": _JSON_TYPES[origin]}
    return {}


def _jsonable(value) -> bool:
    # The usual defaults are answered without loading json at an engine's start.
    if value is None or type(value) in (str, bool) or (type(value) is int and value.bit_length() < 64):
        return True
    if type(value) is float:
        return math.isfinite(value)
    import json
    try:
        json.dumps(value, allow_nan=False)
        return True
    except (TypeError, ValueError):
        return False


def _parameters(fn: Callable) -> list[tuple[str, int, object, object]]:
    """(name, kind, default, annotation) of each parameter, as inspect.signature gives them. A
    plain function's come from its code object; anything else (a wrapper naming what it wraps, a
    callable object, a partial) is left to inspect."""
    code = getattr(fn, "__code__", None)
    if type(fn) is not types.FunctionType or code is None or any(
            hasattr(fn, name) for name in ("__wrapped__", "__signature__", "_partialmethod")):
        import inspect
        empty = inspect.Parameter.empty
        return [(name, int(p.kind), _EMPTY if p.default is empty else p.default,
                 _EMPTY if p.annotation is empty else p.annotation)
                for name, p in inspect.signature(fn).parameters.items()]
    names = code.co_varnames
    positional = code.co_argcount
    keyword_only = code.co_kwonlyargcount
    defaults = fn.__defaults__ or ()
    kwdefaults = fn.__kwdefaults__ or {}
    annotations = getattr(fn, "__annotations__", None) or {}
    first_default = positional - len(defaults)
    out = []
    for i in range(positional):
        kind = _POSITIONAL_ONLY if i < code.co_posonlyargcount else _POSITIONAL_OR_KEYWORD
        default = defaults[i - first_default] if i >= first_default else _EMPTY
        out.append((names[i], kind, default, annotations.get(names[i], _EMPTY)))
    at = positional + keyword_only
    if code.co_flags & _CO_VARARGS:
        out.append((names[at], _VAR_POSITIONAL, _EMPTY, annotations.get(names[at], _EMPTY)))
        at += 1
    for name in names[positional:positional + keyword_only]:
        out.append((name, _KEYWORD_ONLY, kwdefaults.get(name, _EMPTY), annotations.get(name, _EMPTY)))
    if code.co_flags & _CO_VARKEYWORDS:
        out.append((names[at], _VAR_KEYWORD, _EMPTY, annotations.get(names[at], _EMPTY)))
    return out


def parameter_schema(fn: Callable) -> dict:
    """The JSON schema of a function's parameters: one property per named parameter with its
    type (from the annotation) and default, and the parameters without default as required."""
    params = _parameters(fn)
    hints = {}
    # typing (and re behind it) is not loaded at an engine's start for annotations such as int or
    # str, which get_type_hints would give back as they are.
    if any(annotation is not _EMPTY and not (type(annotation) is type and annotation in _JSON_TYPES)
           for _, _, _, annotation in params):
        import typing
        try:
            hints = typing.get_type_hints(fn)
        except Exception:
            hints = {}
    props: dict[str, dict] = {}
    required: list[str] = []
    for name, kind, default, annotation in params:
        if kind in (_VAR_POSITIONAL, _VAR_KEYWORD, _POSITIONAL_ONLY):
            continue
        prop = _type_schema(hints.get(name, annotation))
        if default is _EMPTY:
            required.append(name)
        elif _jsonable(default):
            enum = sys.modules.get("enum")
            value = default.value if enum is not None and isinstance(default, enum.Enum) else default
            prop["default"] = list(value) if isinstance(value, tuple) else value
        props[name] = prop
    schema: dict[str, Any] = {"type": "object", "properties": props}
    if required:
        schema["required"] = required
    return schema


def _description(fn: Callable, given: str | None) -> str | None:
    """The first line of the flow's description, or of its docstring as inspect.getdoc cleans it."""
    doc = given
    if doc is None:
        doc = getattr(fn, "__doc__", None)
        if isinstance(doc, str):
            doc = doc.expandtabs()
        elif type(fn) is not types.FunctionType or "." in fn.__qualname__:
            import inspect  # a method may take its docstring from a base class
            doc = inspect.getdoc(fn)
    text = doc.strip() if doc else ""
    return text.splitlines()[0] if text else None


# ---------------------------------------------------------------- options

def _seconds(name: str, value, whole: bool = False):
    if value is None:
        return None
    if hasattr(value, "total_seconds"):
        value = value.total_seconds()
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise TypeError(f"{name} must be a number of seconds")
    if value < 0:
        raise ValueError(f"{name} must not be negative")
    if whole:
        if value != int(value):
            raise ValueError(f"{name} must be a whole number of seconds")
        return int(value)
    return float(value)


def _int(name: str, value, lo: int | None = None):
    if value is None:
        return None
    if not _is_whole(value):
        raise TypeError(f"{name} must be an int")
    if lo is not None and value < lo:
        raise ValueError(f"{name} must be at least {lo}")
    return value


def _after(value) -> dict | None:
    if value is None:
        return None
    if isinstance(value, str):
        return {"flow": value, "flows": [value]}
    if isinstance(value, (list, tuple)):
        names = list(value)
        if not names or not all(isinstance(n, str) and n for n in names):
            raise ValueError("after must name at least one upstream flow")
        return {"flow": names[0], "flows": names}
    if isinstance(value, dict):
        out = dict(value)
        flows = out.get("flows") or ([out["flow"]] if out.get("flow") else [])
        if not flows or not all(isinstance(n, str) and n for n in flows):
            raise ValueError("after must name at least one upstream flow")
        out["flow"] = out.get("flow") or flows[0]
        out["flows"] = list(flows)
        return out
    raise TypeError("after must be a flow name, a list of flow names or a dict")


def _unique(value) -> dict | None:
    if value is None:
        return None
    if isinstance(value, str):
        return {"key": value}
    if isinstance(value, dict):
        out = dict(value)
        for name in ("period", "debounce", "max_wait"):
            if name in out:
                out[name] = _seconds(f"unique {name}", out[name])
        return out
    raise TypeError("unique must be a key template or a dict")


def build_options(*, isolated=False, log_prints=False, priority=0, max_concurrent=None,
                  on_overlap=None, resources=None, crash_retries=None, timeout=None, retries=0,
                  after=None, disable_after=None, schedules=(), start_deadline=None,
                  runs_on=None, unique=None, fresh_within=None, expect_by=None, expect_by_tz=None,
                  expected_duration=None, overdue_factor=None, has_bulk_complete=False,
                  has_crash_hooks=False, mcp_tool=False) -> dict:
    """The flow options object as the server stores it; checks the values on the way.
    ``mcp_tool=True`` offers the flow to AI assistants as a tool of its own on the MCP endpoint."""
    if on_overlap is not None and on_overlap not in _OVERLAP:
        raise ValueError(f"on_overlap must be one of {', '.join(_OVERLAP)}")
    if runs_on is not None and runs_on not in ("any", "server"):
        raise ValueError("runs_on must be 'any' or 'server'")
    res = {}
    for pool, amount in (resources or {}).items():
        if not isinstance(pool, str) or isinstance(amount, bool) or not isinstance(amount, (int, float)):
            raise TypeError("resources maps pool names to amounts")
        res[pool] = float(amount)
    if disable_after is not None:
        if not isinstance(disable_after, (list, tuple)) or len(disable_after) != 3:
            raise ValueError("disable_after is (count, window_seconds, persist_seconds)")
        count, window, persist = disable_after
        disable_after = [_int("disable_after count", count, 1),
                         None if window is None else _seconds("disable_after window", window, True),
                         _seconds("disable_after persist", persist, True)]
    opts = {
        "isolated": bool(isolated),
        "log_prints": bool(log_prints),
        "priority": _int("priority", priority),
        "max_concurrent": _int("max_concurrent", max_concurrent, 1),
        "on_overlap": on_overlap or "",
        "resources": res,
        "crash_retries": _int("crash_retries", crash_retries, 0),
        "timeout_seconds": _seconds("timeout", timeout),
        "retries": _int("retries", retries, 0),
        "after": _after(after),
        "disable_after": disable_after,
        "schedules": [_check_schedule(dict(s)) for s in schedules],
        "has_bulk_complete": bool(has_bulk_complete),
        "has_crash_hooks": bool(has_crash_hooks),
        "start_deadline": _seconds("start_deadline", start_deadline),
        "runs_on": runs_on,
        "unique": _unique(unique),
        "fresh_within": _seconds("fresh_within", fresh_within),
        "expect_by": expect_by,
        "expect_by_tz": expect_by_tz,
        "expected_duration": _seconds("expected_duration", expected_duration),
        "overdue_factor": None if overdue_factor is None else float(overdue_factor),
    }
    if mcp_tool:
        opts["mcp_tool"] = True
    return opts


# ---------------------------------------------------------------- declarations

class Flow(Record):
    _fields = ("fn", "name", "project", "module", "description", "tags", "group", "options", "schema",
               "bulk_complete", "crash_hooks")

    def __init__(self, fn: Callable, name: str, project: str | None, module: str, description: str | None,
                 tags: list[str], group: str | None, options: dict, schema: dict | None = None,
                 bulk_complete: Callable | None = None, crash_hooks: list | None = None):
        self.fn = fn
        self.name = name
        self.project = project
        self.module = module
        self.description = description
        self.tags = tags
        self.group = group
        self.options = options
        self.schema = {} if schema is None else schema
        self.bulk_complete = bulk_complete
        self.crash_hooks = [] if crash_hooks is None else crash_hooks

    def __call__(self, *args, **kwargs):
        return self.fn(*args, **kwargs)


class Task(Record):
    _fields = ("fn", "name", "retries", "retry_delay")

    def __init__(self, fn: Callable, name: str, retries: int = 0, retry_delay: float = 0.0):
        self.fn = fn
        self.name = name
        self.retries = retries
        self.retry_delay = retry_delay

    def __call__(self, *args, **kwargs):
        from . import runtime
        return runtime.run_task(self, args, kwargs)


def _hooks(value) -> list:
    if value is None:
        return []
    hooks = [value] if callable(value) else list(value)
    if not all(callable(h) for h in hooks):
        raise TypeError("on_crash takes a function or a list of functions")
    return hooks


def flow(fn: Callable | None = None, *, name: str | None = None, project: str | None = None,
         description: str | None = None, tags=(), group: str | None = None, schedule=None,
         schedules=(), timeout=None, log_prints: bool = True, bulk_complete: Callable | None = None,
         on_crash=None, **options):
    """Declares a flow. Usable bare (``@flow``) or with options (``@flow(retries=2, ...)``).

    ``schedule``/``schedules`` take the results of ``cron``, ``interval``, ``rrule`` and
    ``continuous``; ``timeout`` is the run's time limit in seconds; every other keyword is a flow
    option of the same name (``priority``, ``max_concurrent``, ``on_overlap``, ``resources``,
    ``retries``, ``crash_retries``, ``after``, ``unique``, ``isolated``, ``start_deadline``, ...).
    ``print()`` inside the flow becomes log lines of the run unless ``log_prints=False``.
    ``retries=N`` runs a failed run again, up to N times, before it ends Failed.

    ``bulk_complete`` is a function that tells, for a whole backfill at once, which values of the
    backfilled parameter are already complete. It is called with the list of the backfill's
    values (texts such as ``"2024-03-01"``) and returns the values to skip; their runs end
    Completed/Skipped "already complete (bulk_complete)" and only the others run. A backfill
    created with ``force`` does not ask it::

        def done_days(values):
            return [v for v in values if os.path.exists(f"out/{v}.parquet")]

        @flow(bulk_complete=done_days)
        def daily(day: datetime.date): ...

    ``on_crash`` is a function (or a list of them) called once when a run of the flow is lost
    with its engine (state Crashed), in a fresh engine process. Each hook receives a dict with the
    run's ``id``, ``external_id``, ``name``, ``flow``, ``project``, ``parameters`` and ``state``::

        def alert(run):
            notify(f"{run['name']} crashed")

        @flow(on_crash=alert)
        def nightly(): ...
    """
    hooks = _hooks(on_crash)
    if bulk_complete is not None and not callable(bulk_complete):
        raise TypeError("bulk_complete must be a function")
    options.setdefault("has_bulk_complete", bulk_complete is not None)
    options.setdefault("has_crash_hooks", bool(hooks))
    decls = [schedules] if isinstance(schedules, dict) else list(schedules)
    if schedule is not None:
        decls.insert(0, schedule)
    opts = build_options(schedules=decls, timeout=timeout, log_prints=log_prints, **options)
    tag_list = [tags] if isinstance(tags, str) else list(tags)
    if not all(isinstance(t, str) for t in tag_list):
        raise TypeError("tags must be str")

    def wrap(f: Callable) -> Flow:
        fname = name or f.__name__
        decl = Flow(fn=f, name=fname, project=project, module=f.__module__,
                    description=_description(f, description),
                    tags=tag_list, group=group, options=opts, schema=parameter_schema(f),
                    bulk_complete=bulk_complete, crash_hooks=hooks)
        functools.update_wrapper(decl, f)
        flows = REGISTRY.setdefault(f.__module__, {})
        if fname in flows and flows[fname].fn.__qualname__ != f.__qualname__:
            raise ValueError(f"flow {fname!r} is declared twice in {f.__module__}")
        flows[fname] = decl
        return decl

    return wrap(fn) if fn is not None else wrap


def task(fn: Callable | None = None, *, name: str | None = None, retries: int = 0, retry_delay: float = 0):
    """Declares a task: inside a running flow each call is reported as a task run with its own
    state and logs; ``retries`` repeats a failing call that many times."""
    _int("retries", retries, 0)
    _seconds("retry_delay", retry_delay)

    def wrap(f: Callable) -> Task:
        t = Task(fn=f, name=name or f.__name__, retries=retries, retry_delay=float(retry_delay))
        functools.update_wrapper(t, f)
        return t

    return wrap(fn) if fn is not None else wrap


def flows_of(module: str) -> dict[str, Flow]:
    return dict(REGISTRY.get(module, {}))


def register_flows(store, source_dir: str, modules: dict[str, list[Flow]], default_project: str) -> list[int]:
    """Writes the declared flows into the store; returns their row ids."""
    import json
    ids = []
    for module, flows in modules.items():
        for f in flows:
            ids.append(store.upsert_flow(
                f.project or default_project, f.name, module, source_dir, f.description,
                json.dumps(f.tags), json.dumps(f.schema), json.dumps(f.options), f.group))
    return ids


def now_micros() -> int:
    return time.time_ns() // 1000
