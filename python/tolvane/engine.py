"""The engine process: ``python -m tolvane.engine --engine-id ID --source-dir DIR --module MOD
[--once] [--nice N]``.

The server starts one engine per flow module. The engine finds the server through
``<TOLVANE_HOME>/server.json`` (waiting until that file names its parent process, so that a file
left by an earlier server is not taken), imports the flow module, and then long-polls the server
for work. Each run it receives is executed in this process: the flow function is called with
the run's parameters, its task runs, log lines (Python logging and print), events and artifacts
are reported, a cancel request interrupts it, and the run ends Completed, Failed (with the
traceback in the state details) or Cancelled, or it pauses where the flow waits without an
answer (see `tolvane.waits`). Import failures are reported to the server and end the engine.

When its server goes (stopped, or killed), an engine without a run ends at once. One busy with a
run keeps running it for up to TOLVANE_RESTART_WAIT_SECS seconds (the server's
`restart_wait_secs`) while it looks for the next server of its home: its reports stay buffered and
nothing is sent meanwhile; the next server, which has adopted the run, gets them, and the engine
ends once the run is over. Without a next server in that time it ends as without a run.
"""
from __future__ import annotations

import os
import select
import stat
import sys
import threading
import time
import types

# The signal module's enums would load enum at every start; its C half does the same here.
import _signal as signal
# importlib's package loads warnings with it; an absolute module name goes to the machinery it
# wraps (see `_import_module`).
import _frozen_importlib

from . import _core, runtime
from ._run_logs import RunLogCapture
from ._tracebacks import ImportFailure
from .flows import REGISTRY, format_exception
from .waits import Pause

DISCOVERY_WAIT = 30.0      # seconds to wait for server.json to name the parent process
WATCH_PERIOD = 0.2          # seconds between cancel checks during a run
SERVER_GONE_AFTER = 2.0     # seconds without a discovery file before the engine gives up
GONE_GRACE = 1.5            # seconds a run gets to stop after its server is gone
MAX_RESTART_WAIT = 120.0    # the longest a busy engine waits for the next server of its home


def note(message: str) -> None:
    """One line on standard error, in one write: the engines of a server share that stream, and a
    line written in pieces runs into the lines of the others. A stream whose reader is gone (a pipe
    to a server that was killed) is no error here."""
    data = f"tolvane engine: {message}\n".encode("utf-8", "replace")
    while data:
        try:
            written = os.write(2, data)
        except InterruptedError:
            continue
        except OSError:
            return
        data = data[written:]


def restart_wait() -> float:
    """How long a run goes on once its server is gone, while the engine looks for the next server
    of its home (TOLVANE_RESTART_WAIT_SECS, 0 to MAX_RESTART_WAIT; 0 when unset or unreadable);
    kept from any process the flows start."""
    text = os.environ.pop("TOLVANE_RESTART_WAIT_SECS", None)
    try:
        secs = float(text) if text else 0.0
    except ValueError:
        return 0.0
    return min(secs, MAX_RESTART_WAIT) if secs > 0 else 0.0


def quiet_broken_streams() -> None:
    """Points standard output and error at the null device where they are pipes whose reader is
    gone (a killed server read them): writes there fail, and end the process where a library has
    restored the default of SIGPIPE."""
    for fd in (1, 2):
        try:
            if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                continue
            poller = select.poll()
            poller.register(fd, select.POLLOUT)
            if not any(events & select.POLLERR for _, events in poller.poll(0)):
                continue
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, fd)
            os.close(null)
        except OSError:
            continue


# ---------------------------------------------------------------- finding the server

def read_discovery(home: str) -> dict | None:
    try:
        with open(os.path.join(home, "server.json"), encoding="utf-8") as f:
            info = _core._parse_json(f.read())
    except (OSError, ValueError):
        return None
    return info if isinstance(info, dict) and isinstance(info.get("url"), str) else None


def pid_alive(pid) -> bool:
    if not isinstance(pid, int) or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def server_lifeline() -> int | None:
    """The descriptor of the spawning server's lifeline (TOLVANE_SERVER_FD): the read end of a pipe
    that only the server process holds open for writing, so that it reads end of file as soon as
    that process is gone. None when there is none; the flow's own child processes never get it."""
    text = os.environ.pop("TOLVANE_SERVER_FD", None)
    try:
        fd = int(text) if text is not None else -1
        if fd < 0:
            return None
        os.set_inheritable(fd, False)
    except (ValueError, OSError):  # not a number, or a descriptor that is not open
        return None
    return fd


def line_ended(fd: int | None, wait: float = 0.0) -> bool:
    """Whether the lifeline `fd` has ended (readable: at end of file), waiting at most `wait`."""
    if fd is None:
        return False
    try:
        return bool(select.select([fd], [], [], wait)[0])
    except (OSError, ValueError):
        return False


def spawning_server(line: int | None = None) -> int | None:
    """The pid of the server that spawned this engine (the server passes it as
    TOLVANE_SERVER_PID), or None for an engine started otherwise. A server that is already gone
    still counts, also one that is still ending: the engine then ends at once instead of serving
    whatever server comes next. Only the spawning server hands down a lifeline `line`, so an
    engine that has one counts its server as the spawner whatever its parent is now: a killed
    server's threads end one by one, and the engine gets a new parent as soon as the thread that
    started it is gone, while the server's pid still answers and the lifeline is still open
    until the last of them has ended."""
    text = os.environ.pop("TOLVANE_SERVER_PID", None)
    try:
        pid = int(text) if text is not None else 0
    except ValueError:
        return None
    if pid <= 1:
        return None
    if line is not None or os.getppid() == pid or not pid_alive(pid):
        return pid
    return None  # handed down by a process the server did not spawn


def find_server(home: str, wait: float | None = None, spawner: int | None = None) -> dict | None:
    """The discovery record of the server that started this engine. Waits until the file names
    the parent process; after ``wait`` seconds a file naming another live server is accepted
    (an engine started by hand or by a remote worker). An engine spawned by a server accepts
    only that server's record, and none once that server is gone."""
    deadline = time.monotonic() + (DISCOVERY_WAIT if wait is None else wait)
    parent = spawner if spawner is not None else os.getppid()
    while True:
        if spawner is not None and os.getppid() != spawner:
            return None
        info = read_discovery(home)
        if info is not None and info.get("pid") == parent:
            return info
        if time.monotonic() >= deadline:
            if spawner is not None:
                return None
            return info if info is not None and pid_alive(info.get("pid")) else None
        time.sleep(0.1)


def _import_module(name: str) -> None:
    """What `importlib.import_module(name)` does, without importing importlib at every start: an
    absolute name goes to the import machinery's `_gcd_import`, as import_module passes it; a
    relative one (an error without a package) is left to import_module itself."""
    if name.startswith("."):
        import importlib
        importlib.import_module(name)
        return
    _frozen_importlib._gcd_import(name)


class Lifeline:
    """Tells an engine spawned by a server at once when that server's process ends, whatever the
    engine is doing: starting, importing the flows or waiting for work, it ends; a run in progress
    goes on as `Engine._server_lost` says (it waits for the next server of the home, or ends)."""

    def __init__(self, server_pid: int, fd: int | None = None):
        self.server_pid = server_pid
        self.fd = fd
        self.engine = None
        self._thread = threading.Thread(target=self._watch, name="tolvane-lifeline", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _watch(self) -> None:
        # The lifeline says at once that the server process is gone; the parent pid says it too
        # where there is none.
        while os.getppid() == self.server_pid:
            if self.fd is None:
                time.sleep(WATCH_PERIOD)
            elif line_ended(self.fd, WATCH_PERIOD):
                break
        engine = self.engine
        if engine is None:
            note("the server is gone; stopping")
            os._exit(0)
        engine._server_lost()


def server_token(info: dict, file_first: bool = False) -> str | None:
    """The token for the server of a discovery record: TOLVANE_TOKEN, else the record's token file;
    with `file_first` the token file first (a server that came up since may have made a new one)."""
    token = None if file_first else os.environ.get("TOLVANE_TOKEN") or None
    if token is None and info.get("token_file"):
        try:
            with open(info["token_file"], encoding="utf-8") as f:
                token = f.read().strip() or None
        except OSError:
            token = None
    return token or os.environ.get("TOLVANE_TOKEN") or None


def serves_home(info: dict, home: str, token: str | None) -> bool | None:
    """Whether the server of a discovery record serves `home`, as its own answer says (its home,
    pid and start time): True, False, or None when it cannot say now (not answering yet)."""
    try:
        probe = _core.Client(info["url"], os.environ.get("TOLVANE_ENGINE_ID", "engine"), token)
    except (ValueError, RuntimeError):
        return False
    try:
        status, text = probe.get("/api/server")
    except RuntimeError:
        return None
    finally:
        probe.close()
    if status in (401, 403):
        return False
    import json
    try:
        answer = json.loads(text) if status == 200 else None
    except ValueError:
        answer = None
    if not isinstance(answer, dict) or not isinstance(answer.get("home"), str):
        return None if status >= 500 else False
    same = os.path.realpath(answer["home"]) == os.path.realpath(home)
    return same and answer.get("pid") == info.get("pid") and answer.get("started_at") == info.get("started_at")


# ---------------------------------------------------------------- running one run

def _propose(client, *args):
    """`client.transition_run(*args)` as the engine needs it: the text of a refusal, and not that of
    an accepted answer (the whole run, which it never reads), so `_core.Client` does not read that
    answer at all. Any other client object is asked through transition_run."""
    refusal = getattr(client, "_transition_run_refusal", None)
    return refusal(*args) if refusal is not None else client.transition_run(*args)


class Cancelled(BaseException):
    """Raised inside the flow when its run is cancelled."""


class Terminated(BaseException):
    """Raised inside the flow when the engine receives SIGTERM during a run."""


class ServerGone(BaseException):
    """Raised inside the flow when the server that handed out the run is gone."""


def _on_sigterm(signum, frame):
    raise Terminated()


class Engine:
    def __init__(self, client, home: str, server: dict, source_dir: str, module: str,
                 once: bool, nice: int, spawned: bool = False, wait: float = 0.0):
        self.client = client
        self.spawned = spawned
        self.restart_wait = wait
        self.home = home
        self.server = server
        self.source_dir = source_dir
        self.module = module
        self.once = once
        self.nice = nice
        self.flows = {}
        self.ready_fd: int | None = None  # told once this engine asks for work (see `ready_fd`)
        self._run_lock = threading.Lock()
        self._running: int | None = None
        self._cancel_seen = False
        self._stop = threading.Event()
        self._gone = False
        self._gone_lock = threading.Lock()
        self._holding: int | None = None  # the run handed to this engine, until its end is told
        self._away = False    # the server is gone and the next server of the home is looked for
        self._moved = False   # reports go to a server other than the one that handed out the run
        base = getattr(client, "base_url", None) or server.get("url")
        self.results = runtime.ResultStore(base, server_token(server)) if isinstance(base, str) else None

    # -- module

    def load(self) -> bool:
        if self.source_dir not in sys.path:
            sys.path.insert(0, self.source_dir)
        try:
            _import_module(self.module)
        except BaseException as exc:  # a module that exits or raises anything must be reported
            tb = ImportFailure.of(exc).traceback
            note(f"could not import {self.module}:\n{tb}")
            try:
                self.client.report_failed(self.source_dir, self.module, self.once, tb, self.nice)
                tell_ready(self.ready_fd, IMPORT_REPORTED)
                self.ready_fd = None
            except RuntimeError as err:
                note(f"could not report the import failure: {err}")
            return False
        self.flows = dict(REGISTRY.get(self.module, {}))
        return True

    # -- watcher thread: cancel requests and the server's presence

    def _server_lost(self) -> None:
        """The server this engine reports to is gone. With a run in hand and a restart wait, the
        run goes on: the client holds its requests (nothing reaches whatever listens at the old
        address) and `_rejoin` looks for the next server of this home. Otherwise the engine ends
        (`_server_gone`)."""
        with self._gone_lock:
            if self._gone or self._away:
                return
            run = self._holding
            wait = run is not None and self.restart_wait > 0
            self._away = wait
        if not wait:
            self._server_gone()
            return
        self.client.hold()
        if self.results is not None:
            self.results.away()
        quiet_broken_streams()
        note(f"the server is gone; run {run} goes on while the next server of this home is awaited "
             f"(at most {self.restart_wait:g} s)")
        threading.Thread(target=self._rejoin, args=(run,), name="tolvane-rejoin", daemon=True).start()

    def _rejoin(self, run: int) -> None:
        """Looks for the next server of this home (a discovery record of another server whose own
        answer names this home) for `restart_wait` seconds and sends the run's reports there; the
        engine ends as `_server_gone` says when none comes."""
        gone = (self.server.get("pid"), self.server.get("started_at"))
        deadline = time.monotonic() + self.restart_wait
        refused = set()
        while time.monotonic() < deadline:
            info = read_discovery(self.home)
            which = (info.get("pid"), info.get("started_at")) if info is not None else None
            if which is not None and which != gone and which not in refused and pid_alive(info.get("pid")):
                token = server_token(info, file_first=True)
                same = serves_home(info, self.home, token)
                if same and self._move_to(info, token, run):
                    return
                if same is False:
                    refused.add(which)
                    note(f"the server at {info.get('url')} does not serve this home; not reporting to it")
            time.sleep(WATCH_PERIOD)
        with self._gone_lock:
            self._away = False
        self._server_gone()

    def _move_to(self, info: dict, token: str | None, run: int) -> bool:
        try:
            self.client.retarget(info["url"], token)
        except ValueError as err:
            note(f"cannot report to the server at {info.get('url')}: {err}")
            return False
        if self.results is not None:
            self.results.moved(info["url"], token)
        self.server = info
        self._moved = True
        with self._gone_lock:
            self._away = False
        note(f"run {run} reports to the next server of this home (pid {info.get('pid')})")
        return True

    def _server_gone(self) -> None:
        """The server that handed out the work is gone: nobody can take this engine's reports
        any more. An engine without a run ends at once; a run in progress is stopped (closing
        the client ends its retries at once) and has GONE_GRACE seconds to end. One line says
        why the engine ends."""
        with self._gone_lock:
            if self._gone:
                return
            self._gone = True
        if self.results is not None:
            self.results.back()
        note("the server is gone; stopping")
        if self._running is None:
            # Importing the flows, waiting for work or between runs: nothing to stop.
            os._exit(0)
        # A flow that does not stop does not keep the engine: its grace starts first.
        threading.Thread(target=self._end_after_grace, name="tolvane-gone", daemon=True).start()
        self.client.close()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    @staticmethod
    def _end_after_grace() -> None:
        time.sleep(GONE_GRACE)
        os._exit(0)

    def _watch(self) -> None:
        missing_since = None
        while not self._stop.wait(WATCH_PERIOD):
            if self._gone:
                continue
            if not self._away:
                server = self.server
                info = read_discovery(self.home)
                same = info is not None and info.get("pid") == server.get("pid") and \
                    info.get("started_at") == server.get("started_at")
                if same and pid_alive(server.get("pid")):
                    missing_since = None
                elif not pid_alive(server.get("pid")) or self.spawned or self._moved:
                    # A server removes its record when it stops: its own engines need no grace.
                    missing_since = None
                    self._server_lost()
                else:
                    missing_since = missing_since or time.monotonic()
                    if time.monotonic() - missing_since >= SERVER_GONE_AFTER:
                        missing_since = None
                        self._server_lost()
            if self._gone:
                continue
            with self._run_lock:
                run = self._running
                if run is None or self._cancel_seen:
                    continue
                if self.client.cancel_requested(run):
                    self._cancel_seen = True
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    def _on_cancel_signal(self, signum, frame):
        # No lock here: the handler runs on the main thread, which may hold `_run_lock` itself.
        if self._running is not None and self._gone:
            raise ServerGone()
        if self._running is not None and self._cancel_seen:
            raise Cancelled()

    # -- the work loop

    def serve(self) -> int:
        signal.signal(signal.SIGUSR1, self._on_cancel_signal)
        watcher = threading.Thread(target=self._watch, name="tolvane-watch", daemon=True)
        watcher.start()
        tell_ready(self.ready_fd)
        self.ready_fd = None
        try:
            while True:
                try:
                    answer = self.client._get_work_answer(os.getpid(), self.source_dir, self.module,
                                                         self.once, 30000, self.nice)
                except RuntimeError as err:
                    if self._gone:
                        return 0
                    note(f"work request failed: {err}")
                    time.sleep(1.0)
                    continue
                if answer.get("exit") or self._gone:
                    return 0
                item = answer.get("run")
                if not isinstance(item, dict):
                    if self._gone:
                        return 0
                    continue
                kind = item.get("kind") or "run"
                if kind == "run":
                    self._holding = item.get("run_id")
                    try:
                        self.execute(item)
                    finally:
                        self._holding = None
                elif kind == "bulk_complete":
                    run_bulk_complete(self, item)
                elif kind == "hooks":
                    run_crash_hooks(self, item)
                else:
                    note(f"work of kind {kind!r} is not supported by this engine; skipped")
                # An engine that went on to the next server finishes the run it had and ends: that
                # server did not start it and gives new work to engines of its own.
                if self.once or self._gone or self._moved:
                    return 0
        finally:
            self._stop.set()
            watcher.join(timeout=2)

    def execute(self, item: dict) -> None:
        run_id = item["run_id"]
        client = self.client
        client.begin_run(run_id, int(item.get("report_seq") or 0))
        flow = self.flows.get(item.get("flow"))
        if flow is None:
            message = f"flow {item.get('flow')!r} is not declared in module {self.module}"
            self._end(run_id, "Failed", message, {"error": message})
            return
        try:
            accepted, body = _propose(client, run_id, "Running")
        except RuntimeError as err:
            if self._gone:
                client.end_run(run_id)
                return
            # The server cannot take the run's state now; give it a moment before asking again,
            # so that a run handed back to this engine is not retried in a tight loop.
            note(f"run {run_id}: could not start: {err}")
            client.end_run(run_id)
            time.sleep(1.0)
            return
        if not accepted:
            self._start_refused(run_id, body)
            return

        ctx = runtime.RunContext(client=client, run_id=run_id, external_id=item.get("external_id", ""),
                                 flow=flow.name, parameters=dict(item.get("parameters") or {}),
                                 pass_=int(item.get("pass") or 0),
                                 checkpoints=self._checkpoints(item), force=bool(item.get("force")),
                                 results=self.results)
        try:
            params = self._parameters(flow, ctx.parameters)
        except ParameterError as err:
            self._end(run_id, "Failed", str(err), {"error": str(err)})
            return
        logs = RunLogCapture()
        logs.start()
        out, err = sys.stdout, sys.stderr
        options = item.get("options") if isinstance(item.get("options"), dict) else {}
        if options.get("log_prints", flow.options.get("log_prints", True)):
            sys.stdout = runtime.PrintCapture(out)
        with self._run_lock:
            self._running = run_id
            self._cancel_seen = bool(item.get("cancel_requested"))
        runtime._set_current(ctx)
        # While idle the engine keeps the default SIGTERM (the server ends idle engines with it);
        # during a run SIGTERM interrupts the flow so that the run's end is still reported.
        old_term = signal.signal(signal.SIGTERM, _on_sigterm)
        outcome = None
        paused = None
        terminated = False
        interrupted = False
        try:
            if self._cancel_seen:
                raise Cancelled()
            value = flow.fn(**params)
            if ctx.pause is None:
                outcome = ("Completed", None, self._result_details(ctx, value))
            else:
                paused = self._pause_caught(ctx)
                runtime.log_line(ctx, runtime.INFO, f"the run pauses: {paused.message}")
        except Pause as pause:
            # A wait without its answer: the attempt ends here, the run waits Paused. A copy, or
            # the pause itself raised after the flow had caught it, ends it as the same pause.
            paused = pause if pause is ctx.pause and ctx.pause_caught is None else self._pause_caught(ctx)
            runtime.log_line(ctx, runtime.INFO, f"the run pauses: {paused.message}")
        except ServerGone:
            outcome = None
        except Cancelled:
            outcome = ("Cancelled", "cancelled", None)
        except Terminated:
            terminated = True
            outcome = ("Cancelled", "cancelled", None) if self._cancel_seen else \
                ("Failed", "engine terminated by SIGTERM", {"error": "engine terminated by SIGTERM"})
        except KeyboardInterrupt:
            outcome = ("Cancelled", "cancelled", None) if self._cancel_seen else None
            if outcome is None and ctx.pause is not None:
                # Raised after the flow's code caught its wait's pause: the attempt still ends as
                # that pause (the run is not lost with the engine), then the engine stops as a
                # KeyboardInterrupt asks.
                paused = self._pause_caught(ctx)
                runtime.log_line(ctx, runtime.INFO, f"the run pauses: {paused.message}")
                interrupted = True
            elif outcome is None:
                raise
        except BaseException as exc:  # SystemExit from flow code fails the run, not the engine
            if ctx.pause is not None:
                paused = self._pause_caught(ctx)
                runtime.log_line(ctx, runtime.INFO, f"the run pauses: {paused.message}")
            else:
                outcome = ("Failed", f"{type(exc).__name__}: {exc}", {"traceback": format_exception(exc)})
                # One line of the run's log per failed attempt, whether a retry follows or not.
                runtime.log_line(ctx, runtime.ERROR, f"the flow failed: {outcome[1]}\n{outcome[2]['traceback']}")
        finally:
            signal.signal(signal.SIGTERM, old_term)
            with self._run_lock:
                self._running = None
            try:
                sys.stdout.flush()
            except Exception:
                pass
            runtime._set_current(None)
            sys.stdout, sys.stderr = out, err
            logs.stop()
        if paused is not None and not self._gone:
            self._pause(run_id, paused)
            if interrupted:
                raise KeyboardInterrupt
            return
        if outcome is None:  # the server is gone: nobody to tell
            self.client.end_run(run_id)
            return
        self._end(run_id, *outcome)
        if terminated:
            raise SystemExit(0)

    @staticmethod
    def _pause_caught(ctx):
        """The attempt's pause, which the flow's code caught (returned or raised something else
        after it): the attempt ends as that pause, told with where it was caught."""
        runtime.pause_caught(ctx)
        return ctx.pause

    @staticmethod
    def _checkpoints(item: dict) -> dict:
        out = {}
        for cp in item.get("checkpoints") or []:
            if isinstance(cp, dict) and isinstance(cp.get("dynamic_key"), str) and isinstance(cp.get("task_key"), str):
                out[(cp["dynamic_key"], cp["task_key"])] = cp
        return out

    def _result_details(self, ctx, value):
        """The Completed details of a run: where its JSON return value was kept. A value that could
        not be kept is named in one log line of the run."""
        if value is None or self.results is None or not ctx.external_id:
            return None
        ref, why = self.results.keep(f"ckpt-run-{ctx.external_id}", value)
        if ref is None:
            runtime.log_line(ctx, runtime.WARNING, f"the flow's return value was not stored: {why}")
            return None
        return {"result_ref": ref}

    def _parameters(self, flow, given: dict) -> dict:
        """The run's parameters over the declared defaults, each value in the type its parameter
        declares (validation accepts "3" for an integer, the flow receives 3; a date parameter
        receives a `datetime.date`). A value that cannot be a date its parameter declares raises
        `ParameterError`; a parameter the function does not take fails the run with the call's
        TypeError."""
        props = flow.schema.get("properties") or {}
        params = {name: prop["default"] for name, prop in props.items() if "default" in prop}
        params.update(given)
        for name, value in params.items():
            try:
                params[name] = convert_parameter(value, props.get(name))
            except ParameterError as err:
                raise ParameterError(f"parameter {name!r} {err}") from None
        return params

    @staticmethod
    def _refusal(body) -> dict:
        import json
        try:
            info = json.loads(body)
        except (TypeError, ValueError):
            return {}
        return info if isinstance(info, dict) else {}

    def _start_refused(self, run_id: int, body) -> None:
        """The server refused Running. A run it already ended, or handed to another engine, is
        left alone; a run being cancelled ends Cancelled; any other run ends Failed with the
        reason, so that it is not handed out again and again."""
        info = self._refusal(body)
        if info.get("stale_lease") or info.get("reason") == "terminal":
            self.client.end_run(run_id)
            return
        if info.get("reason") == "cancelling":
            self._end(run_id, "Cancelled", "cancelled", None)
            return
        reason = info.get("error") or body
        message = f"the run could not start: {reason}"
        note(f"run {run_id}: {message}")
        self._end(run_id, "Failed", message, {"error": message})

    def _pause(self, run_id: int, pause: Pause) -> None:
        """Moves the run to Paused with its wait. A run that is being cancelled meanwhile cannot
        pause: it ends Cancelled."""
        try:
            accepted, body = _propose(self.client, run_id, "Paused", pause.name, pause.message, pause.details)
        except RuntimeError as err:
            if not self._gone:
                note(f"run {run_id}: could not report its pause: {err}")
            self.client.end_run(run_id)
            return
        if not accepted:
            info = self._refusal(body)
            current = info.get("current") if isinstance(info.get("current"), dict) else {}
            if current.get("type") == "Cancelling":
                self._end(run_id, "Cancelled", "cancelled", None)
                return
            if not (info.get("stale_lease") or info.get("reason") == "terminal"):
                note(f"run {run_id}: its pause was refused: {body}")
        self.client.end_run(run_id)

    def _say_dropped(self, run_id: int) -> None:
        """Names the log lines of the run that its report buffer had no room for (the server was
        away long, or the flow logs faster than any server takes): in the run's log and here."""
        dropped = self.client.dropped_logs(run_id)
        if not dropped:
            return
        message = f"{dropped} log lines of this run were dropped: its report buffer was full"
        note(f"run {run_id}: {message}")
        self.client.log(run_id, None, runtime.WARNING, "tolvane", int(time.time() * 1e6), message)

    def _end(self, run_id: int, state: str, message, details) -> None:
        self._say_dropped(run_id)
        text = None
        if details is not None:
            import json
            text = json.dumps(details)
        try:
            accepted, body = _propose(self.client, run_id, state, None, message, text)
            if not accepted:
                info = self._refusal(body)
                # A run the server already ended (a time limit, a cancel) or handed on needs no word.
                if not (info.get("stale_lease") or info.get("reason") == "terminal"):
                    note(f"run {run_id}: end state {state} refused: {body}")
        except RuntimeError as err:
            if not self._gone:
                note(f"run {run_id}: could not report {state}: {err}")
        self.client.end_run(run_id)


# ---------------------------------------------------------------- parameter types

def _fits(value, schema) -> bool:
    """Whether a value already has the type a schema declares (no conversion)."""
    if not isinstance(schema, dict) or not schema:
        return True
    if isinstance(schema.get("anyOf"), list):
        return any(_fits(value, alt) for alt in schema["anyOf"])
    if isinstance(schema.get("enum"), list):
        return any(type(value) is type(v) and value == v for v in schema["enum"])
    kind = schema.get("type")
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    return {
        "string": isinstance(value, str), "number": number,
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "boolean": isinstance(value, bool), "object": isinstance(value, dict),
        "array": isinstance(value, list), "null": value is None,
    }.get(kind, True)


_TRUE, _FALSE = ("true", "yes", "1"), ("false", "no", "0")


def _coerce(value, schema):
    """(True, converted) when the value can be read as the schema's type the way the server's
    parameter validation reads it, else (False, value)."""
    if _fits(value, schema):
        return True, value
    if isinstance(schema.get("enum"), list):
        for allowed in schema["enum"]:
            if value == allowed and not isinstance(value, bool) and not isinstance(allowed, bool):
                return True, allowed
            import json
            if isinstance(value, str) and json.dumps(allowed).strip('"') == value:
                return True, allowed
        return False, value
    kind = schema.get("type")
    if kind == "integer":
        if isinstance(value, float) and value.is_integer():
            return True, int(value)
        if isinstance(value, str):
            try:
                return True, int(value.strip())
            except ValueError:
                return False, value
    elif kind == "number" and isinstance(value, str):
        try:
            return True, float(value.strip())
        except ValueError:
            return False, value
    elif kind == "boolean" and isinstance(value, str):
        if value.lower() in _TRUE:
            return True, True
        if value.lower() in _FALSE:
            return True, False
    return False, value


class ParameterError(ValueError):
    """A run parameter that is not of the date or date-time form its flow declares."""


# The forms of the string formats that reach a flow as `datetime` values, as a message names them.
_DATE_FORMS = {"date": "a date in the form YYYY-MM-DD (such as 2024-03-01)",
               "date-time": "a date and time in ISO 8601 form (such as 2024-03-01T06:00:00Z)"}


def _date_format(schema) -> str | None:
    if isinstance(schema, dict) and schema.get("type") == "string" and schema.get("format") in _DATE_FORMS:
        return schema["format"]
    return None


def _read_date(text: str, fmt: str):
    """The `datetime.date` (format "date") or `datetime.datetime` ("date-time") a text names, or
    None. A date is exactly YYYY-MM-DD; a date-time is what `datetime.fromisoformat` reads."""
    import datetime
    try:
        if fmt == "date":
            digits = text[:4] + text[5:7] + text[8:]
            if len(text) != 10 or text[4] != "-" or text[7] != "-" or not (digits.isascii() and digits.isdigit()):
                return None
            return datetime.date.fromisoformat(text)
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        return None


def convert_parameter(value, schema):
    """A run parameter in the type its schema declares; a value that cannot be read so is
    passed on as it is, except where the schema asks for a date or date-time: a value that is
    none (nor fits another type the schema allows) raises `ParameterError`."""
    if not isinstance(schema, dict) or not schema:
        return value
    alts = schema["anyOf"] if isinstance(schema.get("anyOf"), list) else [schema]
    dated = [fmt for alt in alts if (fmt := _date_format(alt))]
    if dated and isinstance(value, str):
        for fmt in dated:
            if (read := _read_date(value, fmt)) is not None:
                return read
    alts = [alt for alt in alts if not _date_format(alt)]
    if any(_fits(value, alt) for alt in alts):
        return value
    for alt in alts:
        ok, converted = _coerce(value, alt) if isinstance(alt, dict) else (False, value)
        if ok:
            return converted
    if dated:
        import json
        raise ParameterError(f"must be {' or '.join(_DATE_FORMS[f] for f in dated)}, not {json.dumps(value)}")
    return value


# ---------------------------------------------------------------- engine jobs

BACKFILL_PAGE = 500


def _api(client, method: str, path: str, body=None):
    """One API call through the engine's client; the JSON answer, or None on any failure."""
    import json
    try:
        if method == "GET":
            status, text = client.get(path)
        else:
            status, text = client.post(path, json.dumps(body))
    except RuntimeError as err:
        note(f"{method} {path} failed: {err}")
        return None
    if status // 100 != 2:
        note(f"{method} {path} answered {status}: {text[:200]}")
        return None
    try:
        return json.loads(text) if text else {}
    except ValueError:
        return None


def _backfill_values(client, backfill_id: int, parameter: str) -> list[str]:
    """The backfilled parameter's values of the backfill's Scheduled runs, in run order."""
    values, cursor = [], None
    while True:
        path = (f"/api/runs?backfill_id={backfill_id}&state_type=Scheduled&sort=created_asc"
                f"&limit={BACKFILL_PAGE}")
        if cursor is not None:
            path += f"&cursor={cursor}"
        page = _api(client, "GET", path)
        if not isinstance(page, dict):
            return values
        for run in page.get("items") or []:
            value = (run.get("parameters") or {}).get(parameter)
            if isinstance(value, str):
                values.append(value)
        cursor = page.get("next_cursor")
        if cursor is None:
            return values


def run_bulk_complete(engine, item: dict) -> None:
    """A "bulk_complete" job: asks the flow's bulk-completion handler which values of a new
    backfill are already complete and answers the server with the prefilter request. The answer
    is always sent (an empty skip list when the handler is missing or fails), so the backfill's
    runs never wait on this engine."""
    payload = item.get("payload") if isinstance(item.get("payload"), dict) else {}
    backfill_id = payload.get("backfill_id")
    if not isinstance(backfill_id, int) or isinstance(backfill_id, bool):
        note("bulk_complete job without a backfill id; skipped")
        return
    skip: list[str] = []
    try:
        flow = engine.flows.get(item.get("flow"))
        handler = getattr(flow, "bulk_complete", None)
        backfill = _api(engine.client, "GET", f"/api/backfills/{backfill_id}")
        if handler is None:
            note(f"flow {item.get('flow')!r} has no bulk-completion handler; every value runs")
        elif isinstance(backfill, dict) and isinstance(backfill.get("parameter"), str):
            values = _backfill_values(engine.client, backfill_id, backfill["parameter"])
            wanted = set(values)
            answer = handler(list(values))
            skip = [v for v in dict.fromkeys(answer or ()) if isinstance(v, str) and v in wanted]
    except BaseException as exc:  # the handler's failure must not leave the backfill waiting
        note(f"bulk-completion handler of backfill {backfill_id} failed:\n{format_exception(exc)}")
        skip = []
        if not isinstance(exc, Exception):
            _api(engine.client, "POST", f"/api/backfills/{backfill_id}/prefilter", {"skip": []})
            raise
    _api(engine.client, "POST", f"/api/backfills/{backfill_id}/prefilter", {"skip": skip})


def run_crash_hooks(engine, item: dict) -> None:
    """A "hooks" job: calls the flow's crash hooks once for a run that was lost with its engine.
    Each hook receives a dict describing the run; a failing hook is reported and the others
    still run."""
    flow = engine.flows.get(item.get("flow"))
    hooks = list(getattr(flow, "crash_hooks", None) or [])
    if not hooks:
        note(f"flow {item.get('flow')!r} has no crash hooks; skipped")
        return
    payload = item.get("payload") if isinstance(item.get("payload"), dict) else {}
    info = {
        "id": item.get("run_id"),
        "external_id": item.get("external_id"),
        "name": item.get("run_name"),
        "flow": item.get("flow"),
        "project": item.get("project"),
        "parameters": dict(item.get("parameters") or {}),
        "state": payload.get("state") or "Crashed",
    }
    for hook in hooks:
        try:
            hook(dict(info))
        except Exception as exc:
            note(f"crash hook {getattr(hook, '__name__', hook)!r} of run {info['id']} failed:\n"
                 f"{format_exception(exc)}")


# ---------------------------------------------------------------- main

def _help_formatter(prog):
    import argparse
    # argparse's own formatter imports shutil (and its compression modules) for the terminal's
    # width on every start; the width is found here as shutil finds it.
    try:
        width = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        width = 0
    if width <= 0:
        try:
            width = os.get_terminal_size(sys.__stdout__.fileno()).columns or 80
        except (AttributeError, ValueError, OSError):
            width = 80
    return argparse.HelpFormatter(prog, width=width - 2)


def ready_fd() -> int | None:
    """The descriptor on which the process that started this engine (a remote worker) waits to
    hear how far the engine got (TOLVANE_READY_FD, see `tell_ready`); kept from any process the
    flows start."""
    text = os.environ.pop("TOLVANE_READY_FD", None)
    try:
        fd = int(text) if text else -1
        if fd > 2:
            os.set_inheritable(fd, False)
            return fd
    except (ValueError, OSError):
        pass
    return None


READY, IMPORT_REPORTED = b"1", b"i"


def tell_ready(fd: int | None, what: bytes = READY) -> None:
    """Says on `fd` (once, then closes it) that this engine asks for work (READY), or that it
    could not import its module and has told the server so itself (IMPORT_REPORTED)."""
    if fd is None:
        return
    try:
        os.write(fd, what)
    except OSError:
        pass
    try:
        os.close(fd)
    except OSError:
        pass


_VALUED = {"--engine-id": "engine_id", "--source-dir": "source_dir", "--module": "module", "--nice": "nice"}


def _plain_args(argv):
    """The options of a command line such as servers and workers give an engine (each option at
    most once, as `--name value` or `--name=value`, no value starting with "-"), read without
    argparse, which would cost every start more than 2 ms; None for any other command line (help,
    an error, an abbreviation), which argparse then reads as ever."""
    found = {"once": False, "nice": 0}
    seen = set()
    i = 0
    while i < len(argv):
        name, eq, value = argv[i].partition("=")
        if name == "--once" and not eq:
            key, value = "once", True
        elif name in _VALUED:
            if not eq:
                i += 1
                if i == len(argv):
                    return None
                value = argv[i]
            if value.startswith("-"):
                return None
            key = _VALUED[name]
            if key == "nice":
                try:
                    value = int(value)
                except ValueError:
                    return None
        else:
            return None
        if key in seen:
            return None
        seen.add(key)
        found[key] = value
        i += 1
    if not {"engine_id", "source_dir", "module"} <= seen:
        return None
    return types.SimpleNamespace(**found)


def parse_args(argv):
    argv = sys.argv[1:] if argv is None else list(argv)
    args = _plain_args(argv)
    return args if args is not None else _parsed_args(argv)


def _parsed_args(argv):
    import argparse
    p = argparse.ArgumentParser(prog="python -m tolvane.engine", description="Run flows for a tolvane server.",
                                formatter_class=_help_formatter)
    p.add_argument("--engine-id", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--module", required=True)
    p.add_argument("--once", action="store_true", help="serve a single run, then exit")
    p.add_argument("--nice", type=int, default=0, help="niceness to apply to this process (0-19)")
    return p.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    if not 0 <= args.nice <= 19:
        note(f"--nice must be between 0 and 19, not {args.nice}")
        return 2
    if args.nice:
        try:
            os.nice(args.nice)
        except OSError as err:
            note(f"could not apply niceness {args.nice}: {err}")
    os.environ.setdefault("TOLVANE_ENGINE_ID", args.engine_id)
    ready = ready_fd()
    wait = restart_wait()
    line = server_lifeline()
    spawner = spawning_server(line)
    lifeline = None
    if spawner is not None:
        lifeline = Lifeline(spawner, line)
        lifeline.start()
    home = _core.Store.resolve_home(os.environ.get("TOLVANE_HOME") or None)
    server = find_server(home, spawner=spawner)
    if server is None:
        if spawner is not None and os.getppid() != spawner:
            note("the server is gone; stopping")
            return 0
        note(f"no running server found in {home}")
        return 1
    client = _core.Client(server["url"], args.engine_id, server_token(server))
    engine = Engine(client, home, server, args.source_dir, args.module, args.once, args.nice,
                    spawned=spawner is not None, wait=wait)
    engine.ready_fd = ready
    if lifeline is not None:
        lifeline.engine = engine
    try:
        if not engine.load():
            return 1
        return engine.serve()
    except KeyboardInterrupt:
        return 130
    finally:
        client.close()


if __name__ == "__main__":
    # What the interpreter, site, runpy and this package made at the start (modules, classes,
    # functions) lives as long as the process: leaving it out of the collector's generations spares
    # every full collection of the engine's life, and the ones the interpreter makes at its exit,
    # a walk over all of it (some 3 ms of CPU an engine). The flow's module and everything a run
    # makes come after this and are collected as ever; gc.get_objects() and gc.get_referrers() no
    # longer list what is frozen.
    import gc
    gc.freeze()
    sys.exit(main())
