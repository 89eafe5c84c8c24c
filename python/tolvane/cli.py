"""The command line: ``python -m tolvane serve [dir]``, ``python -m tolvane check [--json] [dir]`` and
``python -m tolvane worker --server URL --token T [dir]``."""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time

from . import _core
from ._flow_modules import SKIP_DIRS, duplicate_flows, import_flows, module_names  # noqa: F401 (SKIP_DIRS: re-exported)
from ._host import engine_pythonpath, usable_cpus
from .config import ConfigError, load_settings, read_toml, serve_config
from .flows import register_flows
from .rules import make_rule_dispatcher


def say(message: str) -> None:
    print(f"tolvane: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- serve

def default_engines() -> int:
    """The command line's engine ceiling when nothing else sets one: one engine per CPU that this
    process may use (its affinity and its cgroup's CPU quota, not the machine's count)."""
    return usable_cpus()


def already_served(home: str, served_dir: str) -> str:
    """What to say when the home is locked by another server: which flags serve a second folder."""
    where = ""
    try:
        with open(os.path.join(home, "server.json"), encoding="utf-8") as f:
            info = json.load(f)
        if isinstance(info, dict) and isinstance(info.get("url"), str):
            where = f" (at {info['url']})"
    except (OSError, ValueError):
        pass
    return (f"another tolvane server{where} already uses the home {home}. To serve {served_dir} beside it, "
            f"give it a home and a port of its own: --home DIR --port N (or TOLVANE_HOME); "
            f"to serve it instead, stop the other server first")


def allowed_hosts(given: list | None) -> list | None:
    """The --allowed-host values (the flag repeats; each value may also hold a comma-separated list,
    as TOLVANE_ALLOWED_HOSTS does); None when the flag was not given."""
    if not given:
        return None
    hosts = [h.strip() for value in given for h in value.split(",") if h.strip()]
    if not hosts:
        raise ConfigError("--allowed-host needs a host name")
    return hosts


def cmd_serve(args) -> int:
    served_dir = os.path.abspath(args.dir)
    if not os.path.isdir(served_dir):
        say(f"{served_dir} is not a directory")
        return 2
    try:
        if args.token is not None and not args.token.strip():
            raise ConfigError("--token needs a token (an empty one would let anyone in)")
        flags = {"host": args.host, "port": args.port, "max_engines": args.max_engines, "socket": args.socket,
                 "token": args.token, "allowed_hosts": allowed_hosts(args.allowed_host),
                 "allow_unauthenticated": True if args.allow_unauthenticated else None}
        settings = load_settings(served_dir, flags, default_max_engines=default_engines())
    except ConfigError as err:
        say(str(err))
        return 2
    home = _core.Store.resolve_home(args.home or os.environ.get("TOLVANE_HOME") or None)
    os.environ["TOLVANE_HOME"] = home
    try:
        store = _core.Store.open(home)
    except _core.StoreLocked:
        say(already_served(home, served_dir))
        return 1

    # Engines start with this process's environment. Its module path is made absolute before the
    # flows are imported: a relative entry would be read from wherever flow code moves the
    # working directory.
    if path := engine_pythonpath():
        os.environ["PYTHONPATH"] = path
    found, failed = import_flows(served_dir)
    project = os.path.basename(served_dir) or "default"
    twice = duplicate_flows(found, project)
    for dup in twice:
        times = "twice" if len(dup["files"]) == 2 else f"{len(dup['files'])} times"
        say(f"flow {dup['flow']!r} is defined {times}: in {' and in '.join(dup['files'])}; "
            f"rename all but one of them to serve {served_dir}")
    if twice:
        return 2
    known = _flows_of_modules(store, served_dir, failed)
    for module, failure in failed.items():
        names = ", ".join(f["name"] for f in known.get(module, []))
        served = f"its flows ({names}) are" if names else "its flows are"
        say(f"could not import {module}: {failure.error}; {served} not served\n{failure.traceback.rstrip()}")
    live = []
    if hasattr(store, "upsert_flow"):
        live = register_flows(store, served_dir, found, project)
    else:
        say("warning: this build cannot register flows (Store.upsert_flow is missing)")
    for module, flows in known.items():
        for f in flows:
            store.set_flow_error(f["id"], f"could not import {module}: {failed[module].error}")
    count = sum(len(v) for v in found.values())
    config = serve_config(settings, home, live)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        rules = make_rule_dispatcher(m for m in module_names(served_dir) if m not in failed)
        srv = _core.Server.start(store, config, None, rules)
    except (RuntimeError, ValueError) as err:
        hint = ""
        if "in use" in str(err).lower():
            hint = "; another program listens there: choose another port with --port N (0 picks a free one)"
        say(f"could not start the server: {err}{hint}")
        for s, h in old.items():
            signal.signal(s, h)
        return 1
    say(f"serving {count} flow{'s' if count != 1 else ''} from {served_dir} at {srv.url}")
    try:
        while not stop.is_set():
            if srv.wait(0.5):
                break
    finally:
        say("stopping")
        srv.stop()
        for s, h in old.items():
            signal.signal(s, h)
    return 0


def _flows_of_modules(store, served_dir: str, modules) -> dict[str, list[dict]]:
    """The flows the store already holds from these modules of the served directory."""
    if not modules:
        return {}
    out: dict[str, list[dict]] = {}
    for f in json.loads(store.list_flows()):
        if f.get("module") in modules and f.get("source_dir") == served_dir:
            out.setdefault(f["module"], []).append(f)
    return out


# ---------------------------------------------------------------- check

def _schedule_problems(flow) -> tuple[list, list]:
    problems, previews = [], []
    for i, decl in enumerate(flow.options.get("schedules", [])):
        spec = {k: v for k, v in decl.items()
                if k not in ("catchup", "catchup_max", "catchup_window", "jitter", "start_deadline", "key")}
        try:
            fires = list(_core.schedule_fires(json.dumps(spec), _core.now_micros(), 3))
            previews.append({"schedule": decl, "next": fires})
        except (ValueError, RuntimeError) as err:
            problems.append({"kind": "invalid_schedule", "flow": flow.name, "index": i, "error": str(err)})
    return problems, previews


def check_report(served_dir: str) -> dict:
    found, failed = import_flows(served_dir)
    problems = [{"kind": "import_failed", "module": m, "error": f.error, "traceback": f.traceback}
                for m, f in failed.items()]
    problems += [dict(kind="duplicate_flow", **dup)
                 for dup in duplicate_flows(found, os.path.basename(served_dir) or "default")]
    try:
        doc, _ = read_toml(served_dir)
    except ConfigError as err:
        doc = {}
        problems.append({"kind": "bad_config", "error": str(err)})
    pools = set((doc.get("resources") or {}).keys()) if isinstance(doc.get("resources"), dict) else set()
    names = {f.name for flows in found.values() for f in flows}
    flows_out = []
    for module, flows in found.items():
        for f in flows:
            after = f.options.get("after") or {}
            for up in after.get("flows") or ([after["flow"]] if after.get("flow") else []):
                if up not in names:
                    problems.append({"kind": "unknown_upstream", "flow": f.name, "upstream": up})
            for pool in f.options.get("resources", {}):
                if pool not in pools:
                    problems.append({"kind": "unlisted_resource", "flow": f.name, "resource": pool})
            sched_problems, previews = _schedule_problems(f)
            problems.extend(sched_problems)
            flows_out.append({"name": f.name, "module": module, "schedules": previews})
    return {"dir": served_dir, "ok": not problems, "flows": flows_out, "problems": problems}


def cmd_check(args) -> int:
    served_dir = os.path.abspath(args.dir)
    if not os.path.isdir(served_dir):
        say(f"{served_dir} is not a directory")
        return 2
    report = check_report(served_dir)
    if args.json:
        print(json.dumps(report, indent=2))
    else:
        for f in report["flows"]:
            print(f"flow {f['name']} ({f['module']})")
        for p in report["problems"]:
            detail = {k: v for k, v in p.items() if k not in ("kind", "traceback")}
            print(f"problem: {p['kind']} {json.dumps(detail)}")
            if "traceback" in p:
                print(p["traceback"].rstrip())
        print("ok" if report["ok"] else f"{len(report['problems'])} problem(s)")
    return 0 if report["ok"] else 1


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tolvane")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser(
        "serve", help="serve the flows of a directory",
        description="Serve the flows of a directory: register them, run them in engine processes and answer "
                    "the HTTP API. Flags override TOLVANE_* variables, which override tolvane.toml in the "
                    "directory.")
    serve.add_argument("dir", nargs="?", default=".", help="the directory of flow modules (default: .)")
    serve.add_argument("--host", help="address to listen on (default: 127.0.0.1; TOLVANE_HOST)")
    serve.add_argument("--port", type=int, help="port to listen on, 0 for any free port (default: 4200; "
                                                "TOLVANE_PORT)")
    serve.add_argument("--home", help="home directory of the database and results; one server per home "
                                      "(default: TOLVANE_HOME or ~/.tolvane)")
    serve.add_argument("--max-engines", type=int, dest="max_engines", metavar="N",
                       help=f"engine processes that may run flows at once (default: the CPUs this "
                            f"process may use, {default_engines()}; TOLVANE_MAX_ENGINES)")
    serve.add_argument("--socket", metavar="PATH", help="also listen on this Unix socket (TOLVANE_SOCKET)")
    serve.add_argument("--token", metavar="TOKEN",
                       help="API token that clients and workers must send as Authorization: Bearer <token> "
                            "(TOLVANE_TOKEN, which other users of this machine cannot read from the process "
                            "list, or [server] token)")
    serve.add_argument("--allowed-host", dest="allowed_host", action="append", metavar="HOST",
                       help="a Host header the server answers besides its own address; repeat the flag for "
                            "more (TOLVANE_ALLOWED_HOSTS, comma-separated, or [server] allowed_hosts)")
    serve.add_argument("--allow-unauthenticated", dest="allow_unauthenticated", action="store_true",
                       help="listen beyond loopback without an API token, so that anyone who reaches the "
                            "address may use the API ([server] allow_unauthenticated); without it such a "
                            "server generates a token")
    serve.set_defaults(run=cmd_serve)
    check = sub.add_parser("check", help="check the flows of a directory")
    check.add_argument("--json", action="store_true", help="print one JSON report")
    check.add_argument("dir", nargs="?", default=".", help="the directory of flow modules (default: .)")
    check.set_defaults(run=cmd_check)
    from . import worker
    remote = sub.add_parser("worker", help="add this machine's processors to a server",
                            description=worker.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    worker.add_arguments(remote)
    remote.set_defaults(run=worker.main)
    return parser


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    return args.run(args)
