"""A remote worker: ``python -m tolvane worker --server URL --token T [--name N] [--processors K] [DIR]``.

The worker runs on another machine with its own copy of the served flows in DIR. It imports the
flow modules of DIR, names each flow with the fingerprint of its module's code
(``_core.module_fingerprint``) and registers with the server, which answers with the worker's id,
the heartbeat interval and the flows it will not run there: flows the server does not have
("refused") and modules whose code differs from the server's ("drift").

It then sends a heartbeat every interval. Each answer carries the commands the server queued:

- ``spawn``: start an engine (``python -m tolvane.engine``) with the given engine id for a module of
  DIR; the engine asks the server for work over the ordinary engine protocol. Engines find the
  ``tolvane`` package where the worker found it, whatever their working directory (DIR). An
  engine that ends before it asks for work is logged with the last lines of its standard error,
  and reported to the server as unable to start its module: the server then gives this worker
  no runs of that module (other hosts take them) until the worker starts again or its flows
  change.
- ``cancel``: stop the engine that runs the run (SIGTERM, then SIGKILL after a grace period).
- ``drain`` / ``resume``: the server gives this worker no new engines while it drains.

A heartbeat answered with 409 and ``"register": true`` (the server forgot the worker, or lost its
database) stops the engines of the old registration and registers again. Ctrl-C or SIGTERM stops
the engines and tells the server the worker left, unless the server holds the worker as draining,
so that the drain holds when it starts again. The worker's engines end with it. A token the server
refuses (401), or a registration it refuses (403, 409, 422), ends the worker with status 1.
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from . import __version__, _core
from ._flow_modules import import_flows, module_names
from ._host import engine_pythonpath, usable_cpus
from .engine import IMPORT_REPORTED, READY

STOP_GRACE = 10.0      # seconds an engine gets to stop after SIGTERM
RETRY_SECS = 5.0       # wait before asking again after a failed request
REQUEST_TIMEOUT = 30.0
STDERR_TAIL = 20       # lines of an engine's standard error kept for the log of an early end


def say(message: str) -> None:
    print(f"tolvane worker: {message}", file=sys.stderr, flush=True)


class ServerError(Exception):
    def __init__(self, status: int, body):
        super().__init__(f"HTTP {status}: {body}")
        self.status = status
        self.body = body

    def message(self) -> str:
        return str(self.body.get("error")) if isinstance(self.body, dict) else str(self.body)


# Answers that asking again will not change: a refused token, and a refused registration.
FATAL_STATUSES = (401, 403, 409, 422)


class Api:
    """JSON requests to the server with the worker's token."""

    def __init__(self, url: str, token: str):
        self.url = url.rstrip("/")
        self.token = token

    def call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=REQUEST_TIMEOUT) as resp:
                text = resp.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as err:
            text = err.read().decode("utf-8", "replace")
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = text
            raise ServerError(err.code, parsed) from None
        return json.loads(text) if text else None


def flow_list(source_dir: str) -> tuple[list[dict], dict]:
    """Every flow of the directory with its module's fingerprint, and the modules that failed to
    import (module -> traceback). Projects are named as ``serve`` names them."""
    found, failed = import_flows(source_dir)
    failed = {module: f.traceback for module, f in failed.items()}
    default_project = os.path.basename(source_dir) or "default"
    out = []
    for module in sorted(found):
        fingerprint = _core.module_fingerprint(source_dir, module)
        if fingerprint is None:
            continue
        for f in found[module]:
            out.append({"project": f.project or default_project, "flow": f.name, "module": module,
                        "module_hash": fingerprint})
    return out, failed


def module_folder(source_dir: str, module: str) -> str:
    """The folder whose Python files a module's fingerprint covers: the folder of dir/a/b.py, or
    dir/a/b for a package dir/a/b/__init__.py (the module file first, as the fingerprint finds it)."""
    path = os.path.join(source_dir, *module.split("."))
    if not os.path.isfile(path + ".py") and os.path.isfile(os.path.join(path, "__init__.py")):
        return path
    return os.path.dirname(path)


def _die_with_parent() -> None:
    """Run in an engine child before exec: the engine is killed when the worker dies, as it would
    be with its machine, so the server handles its run as lost instead of leaving it unsupervised."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class EngineStart:
    """What the worker keeps of an engine it started, to tell an engine that ended before it asked
    for work: the engine's key, the pipe on which the engine says how far it got, and the last
    lines of its standard error (which a thread passes on to the worker's own)."""

    def __init__(self, module: str, isolated: bool, nice: int, told_fd: int, stderr):
        self.module = module
        self.isolated = isolated
        self.nice = nice
        self.told_fd = told_fd
        self.stopped = False  # the worker stopped it: not an early end
        self.tail: collections.deque[str] = collections.deque(maxlen=STDERR_TAIL)
        self._pump = threading.Thread(target=self._pass_on, args=(stderr,), name="tolvane-stderr", daemon=True)
        self._pump.start()

    def _pass_on(self, stream) -> None:
        with stream:
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.tail.append(line)
                try:
                    print(line, file=sys.stderr, flush=True)
                except (OSError, ValueError):
                    pass

    def told(self) -> bytes:
        """What the ended engine said: READY, IMPORT_REPORTED, or nothing (b"")."""
        try:
            return os.read(self.told_fd, 1)
        except OSError:
            return b""

    def last_lines(self) -> list[str]:
        self._pump.join(timeout=2.0)
        return [line for line in self.tail if line.strip()]

    def close(self) -> None:
        try:
            os.close(self.told_fd)
        except OSError:
            pass


def _how_it_ended(returncode: int) -> str:
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


class Worker:
    def __init__(self, server: str, token: str, name: str, processors: int, source_dir: str):
        self.api = Api(server, token)
        self.server = server
        self.token = token
        self.name = name
        self.processors = processors
        self.source_dir = source_dir
        self.cpus = os.cpu_count() or 1
        self.started_at = time.time_ns() // 1000
        self.worker_id: int | None = None
        self.interval = 5.0
        self.state = "online"
        self.engines: dict[str, subprocess.Popen] = {}
        self.starts: dict[str, EngineStart] = {}
        # Made before any flow module is imported: a relative entry is read from this directory.
        self.pythonpath = engine_pythonpath()
        self.resend_flows = False
        self.sent_flows: list[dict] = []
        self.modules: set[str] = set()
        self.stop = threading.Event()
        self.home = tempfile.mkdtemp(prefix="tolvane-worker-")
        self._write_discovery()

    # -- engines find the server through a discovery file of their own, naming this process

    def _write_discovery(self) -> None:
        info = {"url": self.server.rstrip("/"), "pid": os.getpid(), "started_at": self.started_at}
        tmp = os.path.join(self.home, "server.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(info, f)
        os.replace(tmp, os.path.join(self.home, "server.json"))

    def meta(self) -> dict:
        return {"hostname": socket.gethostname(), "platform": platform.platform(),
                "python": platform.python_version(), "started_at": self.started_at,
                "source_dir": self.source_dir}

    # -- registration and heartbeats

    def register(self) -> None:
        flows, failed = flow_list(self.source_dir)
        self.modules = set(module_names(self.source_dir))
        for module, tb in failed.items():
            say(f"could not import {module}; its flows are not offered:\n{tb.rstrip()}")
        body = {"name": self.name, "version": __version__, "cpus": self.cpus, "processors": self.processors,
                "labels": {}, "shared_paths": [], "meta": self.meta(), "flows": flows}
        answer = self.api.call("POST", "/api/workers/register", body)
        self.sent_flows = flows
        # The first heartbeat sends the flows again: the server then clears the modules it held
        # as unable to start on this worker, which a new start may have mended.
        self.resend_flows = True
        self.worker_id = int(answer["worker_id"])
        self.interval = max(float(answer.get("heartbeat_secs") or 5), 1.0)
        self.state = answer.get("state", "online")
        say(f"registered as worker {self.worker_id} ({self.state}) with {len(flows)} flow(s)")
        refused = answer.get("refused") or []
        served = self.served_projects() if refused else None
        for line in self.refusals(refused, flows, served):
            say(line)
        for line in self.drift_lines(answer.get("drift") or []):
            say(line)

    def served_projects(self) -> list[str] | None:
        """The projects the server serves, or None when it cannot tell."""
        try:
            listed = self.api.call("GET", "/api/projects")
        except (ServerError, OSError, ValueError):
            return None
        if not isinstance(listed, list):
            return None
        return [p["name"] for p in listed if isinstance(p, dict) and p.get("served")]

    def refusals(self, refused: list[str], flows: list[dict], served: list[str] | None) -> list[str]:
        """Why flows of this worker do not run here: one line per project the server does not know
        them under. A flow's project is the name of the folder it is served from (unless the flow
        names one), so a worker serving a folder named unlike the server's offers all its flows
        under a project the server does not have; that is said once, with how to mend it."""
        folder = os.path.basename(self.source_dir) or "default"
        project_of = {f"{f['project']}/{f['flow']}": f["project"] for f in flows}
        by_project: dict[str, list[str]] = {}
        for item in sorted(set(refused)):
            by_project.setdefault(project_of.get(item, item.split("/", 1)[0]), []).append(item)
        if served is None:
            has = ""
        elif not served:
            has = ", and the server serves no project"
        else:
            names = ", ".join(f'"{p}"' for p in served)
            has = f", and the server serves project{'s' if len(served) > 1 else ''} {names}"
        lines = []
        for project, items in by_project.items():
            listed = ", ".join(items)
            if served is not None and project in served:
                lines.append(f"the server has no flow {listed}, so {'it does' if len(items) == 1 else 'they do'} "
                             f"not run here: the server's project \"{project}\" has no flow of that name")
                continue
            if project == folder:
                why = f'this worker serves the folder {folder} as project "{project}"{has}'
            else:
                why = f'the flow code names the project "{project}"{has}'
            named = (f'name the project with @flow(project="{served[0]}")' if served and len(served) == 1
                     else "name one the server serves with @flow(project=...)")
            if project == folder:
                folder_named = (f"serve a folder named {served[0]}" if served and len(served) == 1
                                else "serve a folder named as the server's project")
                mend = f"{folder_named}, or {named}"
            else:
                mend = named
            lines.append(f"the server has no project \"{project}\", so {len(items)} flow"
                         f"{' does' if len(items) == 1 else 's do'} not run here ({listed}): {why}; "
                         f"to run {'it' if len(items) == 1 else 'them'} here, {mend}")
        return lines

    def drift_lines(self, drift: list[str]) -> list[str]:
        """Why modules whose code differs from the server's do not run here: one line per folder.
        A module's fingerprint covers the Python files of the folder that holds it, so one changed,
        added or removed file there holds back every module of that folder, unchanged ones too."""
        by_folder: dict[str, list[str]] = {}
        for module in sorted(set(drift)):
            by_folder.setdefault(module_folder(self.source_dir, module), []).append(module)
        lines = []
        for folder, modules in sorted(by_folder.items()):
            rel = os.path.relpath(folder, self.source_dir)
            base = os.path.basename(self.source_dir) or self.source_dir
            where = f"this worker's folder {base}" if rel == "." else f"the folder {base}/{rel}"
            these = f"module{'s' if len(modules) > 1 else ''} {', '.join(modules)}"
            lines.append(f"the Python files in {where} differ from the server's (one changed, added or removed "
                         f"file is enough), so the flows of the {these} do not run here until the folder "
                         f"matches the server's")
        return lines

    def current_flows(self) -> list[dict]:
        """The flow list with fresh fingerprints. Modules are imported again only when the set of
        modules in the directory changed, so a module that fails to import is not retried on
        every heartbeat."""
        names = set(module_names(self.source_dir))
        if names != self.modules:
            flows, _ = flow_list(self.source_dir)
            self.modules = names
            return flows
        hashes = {m: _core.module_fingerprint(self.source_dir, m) for m in names}
        return [dict(f, module_hash=hashes[f["module"]]) for f in self.sent_flows if hashes.get(f["module"])]

    def heartbeat(self) -> None:
        self.reap()
        body = {"engines": sorted(self.engines), "meta": {"busy": len(self.engines)}}
        flows = self.current_flows()
        if flows != self.sent_flows or self.resend_flows:
            body["flows"] = flows
        try:
            answer = self.api.call("POST", f"/api/workers/{self.worker_id}/heartbeat", body)
        except ServerError as err:
            if err.status == 409 and isinstance(err.body, dict) and err.body.get("register"):
                # The registration these engines were started for is gone, and their runs with
                # it: they are stopped before the worker joins again under a new id.
                say("the server does not know this worker; stopping its engines and registering again")
                self.stop_all()
                self.register()
                return
            raise
        if "flows" in body:
            self.sent_flows = flows
            self.resend_flows = False
        self.state = answer.get("state", self.state)
        for cmd in answer.get("commands") or []:
            self.obey(cmd)

    def obey(self, cmd: dict) -> None:
        kind = cmd.get("cmd")
        if kind == "spawn":
            self.spawn(str(cmd.get("engine_id")), str(cmd.get("module")), bool(cmd.get("isolated")),
                       int(cmd.get("nice") or 0))
        elif kind == "cancel":
            engine_id = cmd.get("engine_id")
            say(f"cancel of run {cmd.get('run_id')}: stopping engine {engine_id}")
            proc = self.engines.get(engine_id)
            if proc is not None:
                if engine_id in self.starts:
                    self.starts[engine_id].stopped = True
                self.stop_engine(proc)
        elif kind == "drain":
            self.state = "draining"
            say("draining: no new engines; running runs finish")
        elif kind == "resume":
            self.state = "online"
            say("resumed")
        else:
            say(f"unknown command {kind!r} ignored")

    # -- engine processes

    def engine_command(self, engine_id: str, module: str, isolated: bool, nice: int) -> list[str]:
        argv = [sys.executable, "-m", "tolvane.engine", "--engine-id", engine_id,
                "--source-dir", self.source_dir, "--module", module]
        if isolated:
            argv.append("--once")
        if nice:
            argv += ["--nice", str(nice)]
        return argv

    def spawn(self, engine_id: str, module: str, isolated: bool, nice: int) -> None:
        if engine_id in self.engines or not engine_id:
            return
        told_fd, tell_fd = os.pipe()
        env = dict(os.environ)
        env.update({"TOLVANE_HOME": self.home, "TOLVANE_TOKEN": self.token, "TOLVANE_ENGINE_ID": engine_id,
                    "PYTHONUNBUFFERED": "1", "TOLVANE_READY_FD": str(tell_fd)})
        if self.pythonpath:
            env["PYTHONPATH"] = self.pythonpath
        try:
            proc = subprocess.Popen(self.engine_command(engine_id, module, isolated, nice), env=env,
                                    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.source_dir,
                                    pass_fds=(tell_fd,),
                                    preexec_fn=_die_with_parent if sys.platform.startswith("linux") else None)
        except OSError as err:
            os.close(told_fd)
            say(f"could not start engine {engine_id}: {err}")
            return
        finally:
            os.close(tell_fd)
        self.engines[engine_id] = proc
        os.set_blocking(told_fd, False)  # read once the engine has ended; never waited on
        self.starts[engine_id] = EngineStart(module, isolated, nice, told_fd, proc.stderr)
        say(f"started engine {engine_id} for {module}")

    def reap(self) -> None:
        for engine_id, proc in list(self.engines.items()):
            if proc.poll() is not None:
                del self.engines[engine_id]
                start = self.starts.pop(engine_id, None)
                if start is not None:
                    self._ended(engine_id, proc.returncode, start)

    def _ended(self, engine_id: str, returncode: int, start: EngineStart) -> None:
        """An engine ended. One that never asked for work is logged with its last lines of
        standard error and reported to the server as unable to start its module, unless the
        engine told the server itself (a module that does not import)."""
        try:
            told = start.told()
            if told == READY or start.stopped:
                return
            lines = start.last_lines()
            shown = "".join(f"\n    {line}" for line in lines) or " (none)"
            say(f"engine {engine_id} for {start.module} ended before it asked for work "
                f"({_how_it_ended(returncode)}); the last lines of its standard error:{shown}")
            if told != IMPORT_REPORTED:
                self.report_start_failure(engine_id, start, lines, returncode)
        finally:
            start.close()

    def report_start_failure(self, engine_id: str, start: EngineStart, lines: list[str], returncode: int) -> None:
        """Tells the server, as an engine that cannot import its module tells it, that the engine
        could not start: the server gives this worker no more runs of the module."""
        body = {"engine_id": engine_id, "source_dir": self.source_dir, "module": start.module,
                "traceback": "\n".join(lines) or f"the engine ended ({_how_it_ended(returncode)})",
                "isolated": start.isolated, "nice": start.nice}
        try:
            self.api.call("POST", "/api/engine/failed", body)
        except (ServerError, OSError, ValueError) as err:
            say(f"could not tell the server that engine {engine_id} did not start: {err}")
            return
        say(f"the server gives this worker no more runs of {start.module} until the worker starts again "
            f"or its flows change")

    def stop_engine(self, proc: subprocess.Popen) -> None:
        if proc.poll() is not None:
            return
        proc.terminate()
        threading.Thread(target=self._kill_later, args=(proc,), name="tolvane-kill", daemon=True).start()

    @staticmethod
    def _kill_later(proc: subprocess.Popen) -> None:
        try:
            proc.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()

    def stop_all(self) -> None:
        procs = [p for p in self.engines.values() if p.poll() is None]
        for p in procs:
            p.terminate()
        deadline = time.monotonic() + STOP_GRACE
        for p in procs:
            try:
                p.wait(timeout=max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.engines.clear()
        for start in self.starts.values():
            start.close()
        self.starts.clear()

    # -- the main loop

    def run(self) -> int:
        while not self.stop.is_set():
            try:
                self.register()
                break
            except ServerError as err:
                say(f"registration refused: {err.message()}")
                if err.status in FATAL_STATUSES:
                    return 1
            except (OSError, ValueError) as err:
                say(f"could not reach the server: {err}")
            self.stop.wait(RETRY_SECS)
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                self.heartbeat()
            except ServerError as err:
                say(f"heartbeat failed: {err}")
                if err.status in FATAL_STATUSES:
                    return 1
            except (OSError, ValueError, KeyError, TypeError) as err:
                say(f"heartbeat failed: {err}")
            self.stop.wait(max(self.interval - (time.monotonic() - started), 0.0))
        return 0

    def server_state(self) -> str:
        """The worker's state as the server holds it now: a drain or resume ordered since the last
        heartbeat counts. The state of the last answer when the server cannot tell."""
        try:
            listed = self.api.call("GET", "/api/workers")
        except (ServerError, OSError, ValueError) as err:
            say(f"could not ask the server for this worker's state: {err}")
            return self.state
        for w in listed if isinstance(listed, list) else []:
            if isinstance(w, dict) and w.get("id") == self.worker_id and isinstance(w.get("state"), str):
                return w["state"]
        return self.state

    def shutdown(self) -> None:
        self.stop_all()
        try:
            os.remove(os.path.join(self.home, "server.json"))
        except OSError:
            pass
        if self.worker_id is not None and self.server_state() != "draining":
            try:
                self.api.call("POST", f"/api/workers/{self.worker_id}/leave")
                say("left the server")
            except (ServerError, OSError, ValueError) as err:
                say(f"could not tell the server this worker left: {err}")
        shutil.rmtree(self.home, ignore_errors=True)


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("dir", nargs="?", default=".", help="the worker's copy of the served flows (default: .)")
    p.add_argument("--server", required=True, help="the server's URL, such as http://host:PORT")
    p.add_argument("--token", default=os.environ.get("TOLVANE_TOKEN"),
                   help="the server's API token (default: TOLVANE_TOKEN)")
    p.add_argument("--name", default=None, help="the worker's name (default: this host's name)")
    p.add_argument("--processors", type=int, default=None,
                   help="engines to run at once, 1 up to the CPU count (default: the CPUs this process may "
                        "use)")


def main(args) -> int:
    source_dir = os.path.abspath(args.dir)
    if not os.path.isdir(source_dir):
        say(f"{source_dir} is not a directory")
        return 2
    if not args.token:
        say("a server token is needed: --token T or TOLVANE_TOKEN")
        return 2
    name = args.name or socket.gethostname()
    processors = args.processors if args.processors is not None else usable_cpus()
    worker = Worker(args.server, args.token, name, processors, source_dir)

    def on_signal(signum, frame):
        worker.stop.set()

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        return worker.run()
    finally:
        worker.shutdown()
        for s, h in old.items():
            signal.signal(s, h)
