"""What flow code sees while the engine runs it: the current run, task runs, log capture
(Python logging and print), events and artifacts. Outside a run every helper is a no-op or a
plain call, so flows and tasks can be called directly in tests and scripts."""
from __future__ import annotations

import io
import sys
import threading
import time

# `_weakref.ref` is `weakref.ref`: the weakref module (its mappings and finalizers) is not
# imported at every engine's start for the plain references kept here.
from _weakref import ref as _weak_ref

from . import _core
from ._records import Record

__all__ = ["RunContext", "current", "run_task", "emit_event", "artifact", "get_logger"]

PRINT_LOGGER = "print"

# Log levels as the logging module numbers them: an engine imports logging only where a flow or a
# rare path (a task's retry) uses it (see _run_logs).
INFO, WARNING, ERROR = 20, 30, 40


class ResultStore:
    """The server's result store (``PUT``/``GET /api/results/{key}``) for task results. Values
    travel as JSON text: a result that is not JSON is simply not kept, and nothing read back is
    ever executed."""

    # Longest wait of a request for the server to be back (the engine's restart wait is shorter).
    AWAY_WAIT = 130.0

    def __init__(self, base_url: str, token: str | None = None, timeout: float = 30.0):
        self.base_url = base_url.rstrip("/")
        self.token = token
        self.timeout = timeout
        self._present = threading.Event()  # clear while the engine's server is away
        self._present.set()
        self._moves = 0

    def away(self) -> None:
        """The server is gone: requests wait until `moved` names the next one (or `back`)."""
        self._present.clear()

    def moved(self, base_url: str, token: str | None) -> None:
        """Requests go to the next server of the home from here on."""
        self.base_url = base_url.rstrip("/")
        self.token = token
        self._moves += 1
        self._present.set()

    def back(self) -> None:
        """Nothing waits any more (the engine ends)."""
        self._present.set()

    def _send(self, method: str, key: str, data: bytes | None = None, query: str = ""):
        """`_request`, waiting while the server is away; one that failed because its server went
        away meanwhile goes once more to the next server."""
        import urllib.error
        for _ in range(2):
            self._present.wait(self.AWAY_WAIT)
            moves = self._moves
            try:
                return self._request(method, key, data, query)
            except urllib.error.HTTPError:
                raise
            except OSError:
                if self._present.is_set() and self._moves == moves:
                    raise
        self._present.wait(self.AWAY_WAIT)
        return self._request(method, key, data, query)

    def _request(self, method: str, key: str, data: bytes | None = None, query: str = ""):
        # Imported here: urllib.request brings http.client, email and ssl, a large share of an
        # engine's start, and most runs never keep a result.
        import urllib.parse
        import urllib.request
        url = f"{self.base_url}/api/results/{urllib.parse.quote(key, safe='')}{query}"
        req = urllib.request.Request(url, data=data, method=method)
        req.add_header("content-type", "application/octet-stream")
        if self.token:
            req.add_header("authorization", f"Bearer {self.token}")
        return urllib.request.urlopen(req, timeout=self.timeout)

    def put(self, key: str, value) -> str | None:
        """Stores the value under the key; the key, or None when it was not stored."""
        return self.keep(key, value)[0]

    def keep(self, key: str, value) -> tuple[str | None, str | None]:
        """Stores the value under the key: (the key, None), or (None, why it was not stored)."""
        import json
        try:
            data = json.dumps(value).encode("utf-8")
        except (TypeError, ValueError) as err:
            return None, f"it is not JSON ({err})"
        try:
            with self._send("PUT", key, data, "?last=true") as resp:
                if resp.status == 204:
                    return key, None
                return None, f"the result store answered {resp.status}"
        except (OSError, ValueError) as err:  # URLError is an OSError; HTTPError one of them
            return None, f"the result store could not take it ({err})"

    def get(self, key: str) -> tuple[bool, object]:
        """(True, value) for a stored result, (False, None) when it cannot be read."""
        import json
        try:
            with self._send("GET", key) as resp:
                if resp.status != 200:
                    return False, None
                return True, json.loads(resp.read().decode("utf-8"))
        except (OSError, ValueError):  # URLError is an OSError
            return False, None


class RunContext(Record):
    _fields = ("client", "run_id", "external_id", "flow", "parameters", "pass_", "task_counts", "task_stack",
               "checkpoints", "force", "results")

    def __init__(self, client: object, run_id: int, external_id: str, flow: str, parameters: dict,
                 pass_: int = 0, task_counts: dict | None = None, task_stack: list | None = None,
                 checkpoints: dict | None = None, force: bool = False, results: ResultStore | None = None):
        self.client = client
        self.run_id = run_id
        self.external_id = external_id
        self.flow = flow
        self.parameters = parameters
        self.pass_ = pass_
        self.task_counts = {} if task_counts is None else task_counts
        # Task calls number themselves under this lock: calls from several threads get distinct numbers.
        self._counting = threading.Lock()
        # The external ids of the task runs in progress, one stack per thread: tasks that run at once
        # on several threads neither enclose one another nor take each other's place.
        self._stacks = threading.local()
        self.task_stack = [] if task_stack is None else task_stack
        # (dynamic key, task key) -> checkpoint {"input_hash", "result_ref", ...} this run may replay
        self.checkpoints = {} if checkpoints is None else checkpoints
        self.force = force  # a forced run replays nothing
        self.results = results
        # The values task runs of this context returned, while the flow still holds them. Not a
        # record field: its repr would print every result.
        self.returned = Returned()
        self.waits = 0  # the waits this attempt has made so far: the next one's question number
        # The pause the first wait without an answer raised in this attempt (see `pause_pending`),
        # and where the flow's code caught it, once it was found caught ("file, line N, in f").
        self.pause = None
        self.pause_caught: str | None = None

    @property
    def task_stack(self) -> list:
        """The task runs in progress on the calling thread, innermost last. A thread that a task
        run started begins with that task run (see `_hook_threads`)."""
        stack = getattr(self._stacks, "stack", None)
        if stack is None:
            stack = self._stacks.stack = _started_in(self)
        return stack

    @task_stack.setter
    def task_stack(self, stack: list) -> None:
        self._stacks.stack = stack

    def number(self, name: str) -> int:
        """The next call number of the task `name` in this pass (0 first)."""
        with self._counting:
            n = self.task_counts.get(name, 0)
            self.task_counts[name] = n + 1
        return n


_lock = threading.Lock()
_current: RunContext | None = None


def current() -> RunContext | None:
    """The run this engine executes, or None outside a run."""
    return _current


def _set_current(ctx: RunContext | None) -> None:
    global _current
    with _lock:
        if ctx is not None:
            _hook_threads()
        _current = ctx


# ---------------------------------------------------------------- threads that tasks start
#
# A task depends on the task whose body calls it, also when the body calls it on another thread.
# The stack of task runs in progress is each thread's own, and a new thread does not see the
# stack of the thread that made it, so the enclosing task run is taken where the work leaves for
# another thread: at Thread.start, and at ThreadPoolExecutor.submit (a pool's threads serve every
# caller that submits to it, so the thread itself tells nothing of whose work it does). Work
# started or submitted outside every task (the flow's body, a thread the body started) has no
# enclosing task run, and tasks on such threads never take each other's as one.

# A Thread's (weak reference to its run's context, task run) that started it: a thread object kept
# after its run does not keep the run's context.
_STARTED_IN = "_tolvane_started_in"
_POOL_MODULE = "concurrent.futures.thread"
_hooked = False


def _started_in(ctx: RunContext) -> list:
    """The stack a thread begins with in `ctx`: the task run that started the thread, if one did
    in this very run."""
    origin = getattr(threading.current_thread(), _STARTED_IN, None)
    return [origin[1]] if origin is not None and origin[0]() is ctx else []


_thread_start = threading.Thread.start


def _start(self):
    ctx = _current
    if ctx is not None:
        parent = _task_run_of(ctx)
        if parent is not None:
            setattr(self, _STARTED_IN, (_weak_ref(ctx), parent))
    return _thread_start(self)


_start.__doc__, _start.__qualname__ = _thread_start.__doc__, _thread_start.__qualname__


def _within(ctx: RunContext, parent: str | None, fn, /, *args, **kwargs):
    """Runs a call submitted to a thread pool inside the task run that submitted it (none when
    `parent` is None), whatever the pool's thread ran before."""
    stacks = ctx._stacks
    saved = getattr(stacks, "stack", None)
    stacks.stack = [] if parent is None else [parent]
    try:
        return fn(*args, **kwargs)
    finally:
        if saved is None:
            del stacks.stack
        else:
            stacks.stack = saved


def _patch_pool(module) -> None:
    """Has ThreadPoolExecutor.submit (which map calls too) carry the submitting task run."""
    pool = getattr(module, "ThreadPoolExecutor", None)
    submit = getattr(pool, "submit", None)
    if submit is None or getattr(submit, "_tolvane_within", False):
        return

    def submit_within(self, fn, /, *args, **kwargs):
        ctx = _current
        if ctx is None:
            return submit(self, fn, *args, **kwargs)
        return submit(self, _within, ctx, _task_run_of(ctx), fn, *args, **kwargs)

    submit_within.__name__, submit_within.__qualname__ = submit.__name__, submit.__qualname__
    submit_within.__doc__ = submit.__doc__
    submit_within._tolvane_within = True
    pool.submit = submit_within


class _PatchingLoader:
    """The loader of the thread pool's module, which patches the pool once the module ran."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module) -> None:
        self._loader.exec_module(module)
        _patch_pool(module)


class _PoolFinder:
    """Patches the thread pool as its module is imported: importing it for every run would cost
    an engine's start more than the rest of the package, and most flows use no pool."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != _POOL_MODULE:
            return None
        for finder in list(sys.meta_path):
            find = getattr(finder, "find_spec", None)
            if finder is self or find is None:
                continue
            spec = find(fullname, path, target)
            if spec is not None:
                if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                    spec.loader = _PatchingLoader(spec.loader)
                return spec
        return None


def _hook_threads() -> None:
    """Installs the hooks above, once per process."""
    global _hooked
    if _hooked:
        return
    _hooked = True
    threading.Thread.start = _start
    module = sys.modules.get(_POOL_MODULE)
    if module is not None:
        _patch_pool(module)
    else:
        sys.meta_path.insert(0, _PoolFinder())


def pause_raised(ctx: RunContext, pause) -> None:
    """Notes the pause a wait raises; the attempt ends as the first one, whatever the body does
    after it (see `pause_pending`)."""
    if ctx.pause is None:
        ctx.pause = pause


def _handling(pause) -> bool:
    """Whether the calling thread is inside an except or finally block that `pause` entered."""
    exc = sys.exc_info()[1]
    seen = 0
    while exc is not None and seen < 100:
        if exc is pause:
            return True
        exc, seen = exc.__context__, seen + 1
    return False


def pause_caught(ctx: RunContext) -> str:
    """Where the flow's code caught the attempt's pause, told once in a warning of the run's log:
    the line of the `except` that caught it, in the outermost frame its traceback reached (the
    one whose try caught it); the line of that frame the pause passed when no such `except` is
    found (a context manager that swallowed it, source that cannot be read)."""
    if ctx.pause_caught is None:
        tb = ctx.pause.__traceback__
        if tb is None:
            where = "an unknown place"
        else:
            code = tb.tb_frame.f_code
            line = _catching_except(tb.tb_frame, tb.tb_lineno, ctx.pause) or tb.tb_lineno
            where = f"{code.co_filename}, line {line}, in {code.co_name}"
        ctx.pause_caught = where
        log_line(ctx, WARNING,
                 f"the flow's code caught the pause of its wait ({ctx.pause.message}) at {where}: the "
                 f"attempt ends as that pause whatever the body does after it (a wait's pause must not be "
                 f"caught: a bare except or except BaseException around a wait catches it)")
    return ctx.pause_caught


_SCOPES = ("FunctionDef", "AsyncFunctionDef", "Lambda", "ClassDef")


def _catching_except(frame, line: int, exc: BaseException) -> int | None:
    """The line of the `except` clause of `frame`'s code that caught `exc`, which passed `line`
    of that frame: the innermost handler of a try whose body holds the line that takes such an
    exception and does not raise it again at once (a bare `raise` among its statements). None
    when the source cannot be read or no such handler is there."""
    import ast
    import linecache
    code = frame.f_code
    try:
        tree = ast.parse("".join(linecache.getlines(code.co_filename, frame.f_globals)))
    except (SyntaxError, ValueError, RecursionError):
        return None
    scope = tree if code.co_name == "<module>" else _scope_of(tree, code.co_name, line)
    if scope is None:
        return None
    for node in reversed(_tries_around(scope, line)):
        for handler in node.handlers:
            if _handler_takes(handler, frame, exc) and not any(
                    isinstance(stmt, ast.Raise) and stmt.exc is None for stmt in handler.body):
                return handler.lineno
    return None


def _scope_of(tree, name: str, line: int):
    """The innermost function or class of that name whose lines hold `line`."""
    import ast
    found = None
    for node in ast.walk(tree):
        if (type(node).__name__ in _SCOPES and getattr(node, "name", "<lambda>") == name
                and node.lineno <= line <= (node.end_lineno or node.lineno)
                and (found is None or node.lineno >= found.lineno)):
            found = node
    return found


def _tries_around(scope, line: int) -> list:
    """The try statements of the scope itself (not of the functions and classes inside it) whose
    body holds `line`, outermost first."""
    import ast
    found = []

    def visit(node) -> None:
        for child in ast.iter_child_nodes(node):
            if type(child).__name__ in _SCOPES:
                continue
            if isinstance(child, (ast.Try, getattr(ast, "TryStar", ast.Try))) and child.body and \
                    child.body[0].lineno <= line <= (child.body[-1].end_lineno or child.body[-1].lineno):
                found.append(child)
            visit(child)

    visit(scope)
    return found


_UNKNOWN = object()


def _handler_takes(handler, frame, exc: BaseException) -> bool:
    """Whether an except clause takes `exc`: a bare one does, one naming classes (names and
    dotted names looked up as the frame sees them) when it is one of them; one whose classes
    cannot be told without running code is taken to."""
    if handler.type is None:
        return True
    kinds = _named(handler.type, frame)
    if kinds is _UNKNOWN:
        return True
    if not isinstance(kinds, tuple):
        kinds = (kinds,)
    return any(isinstance(kind, type) and isinstance(exc, kind) for kind in kinds)


def _named(node, frame):
    """The value of a name, a dotted name or a tuple of them in `frame`, read without running
    code (no call, no property); _UNKNOWN for anything else."""
    import ast
    if isinstance(node, ast.Tuple):
        items = tuple(_named(item, frame) for item in node.elts)
        return _UNKNOWN if any(item is _UNKNOWN for item in items) else items
    if isinstance(node, ast.Name):
        code = frame.f_code
        if node.id in code.co_varnames or node.id in code.co_cellvars or node.id in code.co_freevars:
            spaces = (frame.f_locals,)
        else:
            spaces = (frame.f_globals, frame.f_builtins)
        for space in spaces:
            if node.id in space:
                return space[node.id]
        return _UNKNOWN
    if isinstance(node, ast.Attribute):
        base = _named(node.value, frame)
        if base is _UNKNOWN:
            return _UNKNOWN
        import inspect
        try:
            return inspect.getattr_static(base, node.attr)
        except AttributeError:
            return _UNKNOWN
    return _UNKNOWN


def pause_pending(ctx: RunContext) -> None:
    """Raises the attempt's pause again when a wait has raised one: a task call or wait after it
    is made only by a body that caught the pause (or runs code while it passes), and the attempt
    is over. On the flow's own thread the place that holds the pause is told; inside a handler
    the pause entered (an except, a finally) the pause itself goes on, else a copy is raised.
    Another thread raises a copy and tells nothing: the flow's thread may be carrying the pause
    to the engine at that moment."""
    pause = ctx.pause
    if pause is None:
        return
    if threading.current_thread() is threading.main_thread():
        pause_caught(ctx)
        if _handling(pause):
            raise pause
    again = type(pause).__new__(type(pause), *pause.args)
    again.__dict__.update(pause.__dict__)
    raise again


def _task_run_of(ctx: RunContext) -> str | None:
    return ctx.task_stack[-1] if ctx.task_stack else None


def _log(ctx: RunContext, level: int, logger: str, message: str, created: float | None = None) -> None:
    ts = int((created if created is not None else time.time()) * 1_000_000)
    ctx.client.log(ctx.run_id, _task_run_of(ctx), int(level), logger, ts, message)


def log_line(ctx: RunContext, level: int, message: str) -> None:
    """One log line of the run from the engine itself (logger "tolvane")."""
    _log(ctx, level, "tolvane", message)


class PrintCapture(io.TextIOBase):
    """Stands in for sys.stdout during a run: every complete line printed becomes an INFO log line."""

    def __init__(self, fallback):
        self._fallback = fallback
        self._buf = ""
        self._mu = threading.Lock()

    def writable(self) -> bool:
        return True

    def write(self, s: str) -> int:
        ctx = _current
        if ctx is None:
            return self._fallback.write(s)
        with self._mu:
            self._buf += s
            lines = self._buf.split("\n")
            self._buf = lines.pop()
        for line in lines:
            _log(ctx, INFO, PRINT_LOGGER, line)
        return len(s)

    def flush(self) -> None:
        ctx = _current
        with self._mu:
            rest, self._buf = self._buf, ""
        if rest and ctx is not None:
            _log(ctx, INFO, PRINT_LOGGER, rest)

    @property
    def encoding(self):
        return getattr(self._fallback, "encoding", "utf-8")


def input_hash(fn, args, kwargs) -> str | None:
    """The hash of a call's bound arguments (defaults applied) as canonical JSON; None when the
    arguments are not JSON, so such a call is never replayed."""
    import inspect  # not at an engine's start: only a task call needs it
    import json
    try:
        bound = inspect.signature(fn).bind(*args, **kwargs)
        bound.apply_defaults()
        text = json.dumps(bound.arguments, sort_keys=True, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError):
        return None
    import hashlib
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _checkpoint_details(ref: str | None, digest: str | None) -> str | None:
    if ref is None or digest is None:
        return None
    import json
    return json.dumps({"checkpoint": {"result_ref": ref, "input_hash": digest}})


def _replay(ctx: RunContext, dynamic_key: str, key: str, digest: str | None):
    """(True, (its checkpoint, the value)) when the call may reuse a checkpointed result of an
    earlier attempt, else (False, None)."""
    if ctx.force or digest is None or ctx.results is None:
        return False, None
    cp = ctx.checkpoints.get((dynamic_key, key))
    if not cp or cp.get("input_hash") != digest or not isinstance(cp.get("result_ref"), str):
        return False, None
    found, value = ctx.results.get(cp["result_ref"])
    return (True, (cp, value)) if found else (False, None)


def _own_task_run(ctx: RunContext, cp: dict) -> str | None:
    """The task run of this very run whose result a checkpoint is (one an earlier attempt made),
    or None for a checkpoint of another run (the run a retry or a crash rerun replays)."""
    ext = cp.get("external_id")
    return ext if cp.get("run_id") == ctx.run_id and isinstance(ext, str) and ext else None


# How deep and how many values into the list, tuple and dict arguments of a task call its inputs
# are looked for: a call with a large argument is not slowed down by it.
INPUT_DEPTH = 8
INPUT_BUDGET = 10_000


def carries_identity(value, depth: int = 0) -> bool:
    """Whether a value can tie a task call to the task run that returned it. None, booleans,
    numbers, str and bytes cannot, nor tuples and frozensets made only of them (the empty ones
    included): Python shares such values (small integers, interned strings, one constant for
    equal literals of a module), so the same object may well come from anywhere. Tuples nested
    deeper than INPUT_DEPTH (as deep as arguments are looked into) carry none either."""
    if value is None or isinstance(value, (int, float, complex, str, bytes)):
        return False
    if isinstance(value, (tuple, frozenset)):
        return depth < INPUT_DEPTH and any(carries_identity(v, depth + 1) for v in value)
    return True


# A sweep of the values held strongly comes once their number has doubled since the last sweep
# (at least SWEEP_COUNT of them), or once SWEEP_BYTES of results have come in since then.
SWEEP_COUNT = 2
SWEEP_BYTES = 32 << 20


def _references(entry: tuple) -> int:
    """The references to the value of a held entry (value, task run), counted as the sweep counts them."""
    return sys.getrefcount(entry[0])


# What `_references` counts for a value that nothing but its entry holds.
_HELD_ONLY = _references(([], ""))


class Returned:
    """The values that task runs of one run returned, each with the task run that returned it, so
    that a later call given one of them gets that task run as a parent. A value's id identifies
    it only while it lives: once it is gone, a new object may get the same id. So a value is
    held only while the flow holds it too. One whose type takes a weak reference is held by one,
    whose callback drops its entry when the value goes. Any other (list, dict, tuple, bytearray,
    ...) is held strongly and let go once nothing but this holds it, as its reference count
    tells; those are looked at in batches (see SWEEP_COUNT and SWEEP_BYTES), so each call costs
    a constant share of a sweep, not a look at every value.

    Tasks called from several threads add at once: every change of the tables (an add, a sweep,
    a weak reference's callback) is made under one lock, so a sweep never walks a table that
    another thread changes. The lock is reentrant: a callback may come on a thread that holds it
    (a value let go inside an add or a sweep). A look-up is one dict read and takes no lock."""

    def __init__(self):
        self._weak: dict[int, tuple[_weak_ref, str]] = {}
        self._held: dict[int, tuple[object, str]] = {}
        self._sweep_at = SWEEP_COUNT
        self._bytes = 0  # the sizes of the values held strongly since the last sweep
        self._lock = threading.RLock()

    def __len__(self) -> int:
        return len(self._weak) + len(self._held)

    def add(self, value, ext: str) -> None:
        key = id(value)
        ref = None
        if type(value).__weakrefoffset__:  # the type takes weak references (lists, dicts, ... do not)
            try:
                ref = _weak_ref(value, self._gone(key))
            except TypeError:
                pass
        size = 0 if ref is not None else sys.getsizeof(value, 0)
        with self._lock:
            if ref is not None:
                self._held.pop(key, None)
                self._weak[key] = (ref, ext)
                return
            self._weak.pop(key, None)
            self._held[key] = (value, ext)
            self._bytes += size
            if len(self._held) >= self._sweep_at or self._bytes >= SWEEP_BYTES:
                self.sweep()

    def _gone(self, key: int):
        # The callback keeps the dict only, not this object, and drops the entry only when it is
        # still the dying value's (a newer value with the same id may have replaced it).
        entries, lock = self._weak, self._lock

        def drop(ref):
            with lock:
                entry = entries.get(key)
                if entry is not None and entry[0] is ref:
                    del entries[key]
        return drop

    def task_run_of(self, value) -> str | None:
        """The task run that returned this very object, or None."""
        key = id(value)
        entry = self._held.get(key)
        if entry is not None:
            return entry[1]
        entry = self._weak.get(key)
        if entry is not None and entry[0]() is value:
            return entry[1]
        return None

    def sweep(self) -> None:
        """Lets go every value held strongly that nothing else holds any more."""
        with self._lock:
            held = self._held
            for key in [key for key, entry in held.items() if _references(entry) <= _HELD_ONLY]:
                del held[key]
            self._sweep_at = max(SWEEP_COUNT, 2 * len(held))
            self._bytes = 0


def _returned(ctx: RunContext, ext: str, value) -> None:
    """Marks a value as the result of the task run `ext`; later calls that take it get a parent."""
    if carries_identity(value):
        ctx.returned.add(value, ext)


def input_parents(ctx: RunContext, args, kwargs) -> list[str]:
    """The task runs of this context whose returned values a call takes, in argument order:
    each argument, and the values inside list, tuple and dict arguments (dict values), depth
    first, as deep as INPUT_DEPTH and for at most INPUT_BUDGET values."""
    if not ctx.returned:
        return []
    found: list[str] = []
    seen: set[int] = set()  # containers walked already: shared or cyclic ones are walked once
    budget = INPUT_BUDGET

    def visit(value, depth: int) -> None:
        nonlocal budget
        if budget <= 0:
            return
        budget -= 1
        ext = ctx.returned.task_run_of(value)
        if ext is not None and ext not in found:
            found.append(ext)
        if depth >= INPUT_DEPTH or not isinstance(value, (list, tuple, dict)) or id(value) in seen:
            return
        seen.add(id(value))
        for item in (value.values() if isinstance(value, dict) else value):
            visit(item, depth + 1)

    for value in (*args, *kwargs.values()):
        visit(value, 0)
    return found


def _task_parents(ctx: RunContext, args, kwargs) -> list[str] | None:
    """A task run's parents: the task run that encloses the call, then those whose results the
    call takes; None when there is neither."""
    parents = [_task_run_of(ctx)] if ctx.task_stack else []
    for ext in input_parents(ctx, args, kwargs):
        if ext not in parents:
            parents.append(ext)
    return parents or None


def run_task(task, args, kwargs):
    """Calls a task; inside a run it is reported as a task run (created, Pending, Running, then
    Completed or Failed with its traceback), with retries as the task declares: each failed
    attempt with a retry left moves it to Scheduled/AwaitingRetry with the failure, and the next
    attempt to Running/Retrying. Its parents are the task run that encloses the call and those
    whose returned values the call takes. A completed call's JSON result is kept in the result
    store as a checkpoint; a later attempt of the run replays it instead of calling the task
    again while its arguments are unchanged."""
    ctx = _current
    if ctx is None:
        return task.fn(*args, **kwargs)
    pause_pending(ctx)
    from ._tracebacks import format_exception
    key = f"{task.fn.__module__}.{task.fn.__qualname__}"
    # Calls are numbered per task name within the pass: "transform-0", "transform-1", ...
    n = ctx.number(task.name)
    dynamic_key = f"{task.name}-{n}"
    digest = input_hash(task.fn, args, kwargs)
    replayed, found = _replay(ctx, dynamic_key, key, digest)
    if replayed:
        cp, value = found
        own = _own_task_run(ctx, cp)
        if own is not None:
            # A result of an earlier attempt of this run: its task run counts the replay, and no
            # task run is made for the call, so that the rows grow with the tasks that ran, not
            # with every attempt that passes them again.
            ctx.client.task_run_replayed(ctx.run_id, own, ctx.pass_)
            _returned(ctx, own, value)
            return value
    ext = _core.new_id()
    ctx.client.task_run_created(ctx.run_id, ext, task.name, key, dynamic_key, _task_parents(ctx, args, kwargs),
                                ctx.pass_)
    # A new task run has no state yet: it enters through Pending.
    ctx.client.task_run_transition(ctx.run_id, ext, "Pending")
    if replayed:
        ctx.client.task_run_transition(ctx.run_id, ext, "Completed", "Replayed", None,
                                       _checkpoint_details(cp["result_ref"], digest))
        _returned(ctx, ext, value)
        return value
    ctx.client.task_run_transition(ctx.run_id, ext, "Running")
    ctx.task_stack.append(ext)
    try:
        attempt = 0
        while True:
            try:
                result = task.fn(*args, **kwargs)
                break
            except Exception as exc:
                message = f"{type(exc).__name__}: {exc}"
                import json
                if attempt >= task.retries:
                    ctx.task_stack.pop()
                    ctx.client.task_run_transition(
                        ctx.run_id, ext, "Failed", None, message,
                        json.dumps({"traceback": format_exception(exc), "attempts": attempt + 1}))
                    raise
                attempt += 1
                ctx.client.task_run_transition(
                    ctx.run_id, ext, "Scheduled", "AwaitingRetry", message,
                    json.dumps({"traceback": format_exception(exc), "retry": attempt, "retries": task.retries}))
                import logging
                logging.getLogger("tolvane").warning(
                    "task %s failed (%s); retry %d of %d", task.name, message, attempt, task.retries)
                if task.retry_delay:
                    time.sleep(task.retry_delay)
                ctx.client.task_run_transition(ctx.run_id, ext, "Running", "Retrying")
    except BaseException:
        if ctx.task_stack and ctx.task_stack[-1] == ext:
            ctx.task_stack.pop()
            ctx.client.task_run_transition(ctx.run_id, ext, "Cancelled", None, "interrupted")
        raise
    ctx.task_stack.pop()
    ref = ctx.results.put(f"ckpt-{ext}", result) if ctx.results is not None and digest is not None else None
    ctx.client.task_run_transition(ctx.run_id, ext, "Completed", None, None, _checkpoint_details(ref, digest))
    _returned(ctx, ext, result)
    return result


def emit_event(name: str, payload: dict | None = None) -> None:
    """Records a custom event of the current run (nothing outside a run)."""
    ctx = _current
    if ctx is None:
        return
    import json
    ctx.client.emit_event(ctx.run_id, name, json.dumps(payload or {}), _task_run_of(ctx))


def artifact(kind: str, data, key: str | None = None) -> str | None:
    """Attaches an artifact (any JSON value) to the current run or task run; returns its id."""
    ctx = _current
    if ctx is None:
        return None
    import json
    return ctx.client.artifact(ctx.run_id, kind, json.dumps(data), key, _task_run_of(ctx))


def get_logger(name: str = "tolvane.flow") -> logging.Logger:
    """A logger whose records become log lines of the current run."""
    import logging
    return logging.getLogger(name)
