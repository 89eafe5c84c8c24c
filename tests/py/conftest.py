"""Shared fixtures of the Python tests."""
import gc
import http.client
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE_LIB = ROOT / "build" / "libtolvane_core.a"
PYTHONPATH = str(ROOT / "python")


def wait_for(pred, timeout=30.0, step=0.1):
    """Polls `pred` until it gives a true value or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def child_env(home=None):
    """The environment of a child process: `tolvane` importable, no token or engine id of the
    caller's (a test that ran an engine in this process leaves its id in the environment), and
    TOLVANE_HOME set to `home` where one is given."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHONPATH + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("TOLVANE_TOKEN", None)
    env.pop("TOLVANE_ENGINE_ID", None)
    # A server a test stops leaves no engine behind: a busy one ends as soon as its server is gone
    # instead of waiting for the next one (a test of restarts sets its own wait).
    env["TOLVANE_RESTART_WAIT_SECS"] = "0"
    if home:
        env["TOLVANE_HOME"] = str(home)
    return env


def serve_child(folder, home, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """`python -m tolvane serve folder *args` as a child process over the home `home` (its output
    as text on pipes unless `stdout`/`stderr` say otherwise)."""
    return subprocess.Popen([sys.executable, "-m", "tolvane", "serve", str(folder), *args], env=child_env(home),
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, text=True)


def start_server(store, source_dir=None, live=(), **extra):
    """Starts a server on an ephemeral loopback port over `store`, serving the flows `live` (and
    the folder `source_dir`); `extra` adds to or overrides the configuration."""
    from tolvane import _core
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "version": "3.3.1",
           "python": sys.executable, "live_flows": list(live), "heartbeat_secs": 1, "restart_wait_secs": 0}
    if source_dir:
        cfg["served_dir"] = str(source_dir)
    cfg.update(extra)
    return _core.Server.start(store, json.dumps(cfg))


def engine_protocol_ready(port):
    """Whether the server answers the work long poll and the run transition (501: not built)."""
    work = {"engine_id": "probe", "pid": os.getpid(), "source_dir": "/nowhere", "module": "m",
            "isolated": False, "wait_ms": 0, "nice": 0}
    transition = {"type": "Running", "name": "Running", "message": None, "details": {}, "force": False}
    for path, body in (("/api/engine/work", work), ("/api/runs/999999/transition", transition)):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("POST", path, body=json.dumps(body), headers={"content-type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status == 501:
                return False
        finally:
            conn.close()
    return True


def register_flows(store, flows_dir, module, names=None, project="test"):
    """Imports `module` from `flows_dir` and registers its flows (`names`, or all it declares) in
    `store` with their declared schema and options; returns {flow name: flow id}."""
    from tolvane.flows import REGISTRY
    sys.path.insert(0, str(flows_dir))
    try:
        __import__(module)
    finally:
        sys.path.remove(str(flows_dir))
    declared = REGISTRY[module]
    ids = {}
    for name in (names or list(declared)):
        decl = declared[name]
        ids[name] = store.upsert_flow(project, name, module, str(flows_dir), None, "[]", json.dumps(decl.schema),
                                      json.dumps(decl.options), None)
    return ids


def call(port, method, path, body=None, token=None, timeout=30):
    """One HTTP request to the server on `port` (a JSON body, a bearer token); gives (status, text)."""
    headers = {"content-type": "application/json"} if body is not None else {}
    if token:
        headers["authorization"] = f"Bearer {token}"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def call_json(port, method, path, body=None, token=None, timeout=30):
    """As `call`, with a JSON answer decoded (an empty one is None, any other text stays text)."""
    status, text = call(port, method, path, body, token, timeout)
    if not text:
        return status, None
    return status, (json.loads(text) if text[0] in "[{" else text)


@pytest.fixture
def store(tmp_path):
    """A store in a fresh home (tmp_path/home), dropped after the test."""
    from tolvane import _core
    s = _core.Store.open(str(tmp_path / "home"))
    yield s
    del s
    gc.collect()


@pytest.fixture
def flow_id(store):
    """A registered flow proj/etl of the store."""
    return store.upsert_flow("proj", "etl", "flows.etl", "/src")


@pytest.fixture
def engine_path(monkeypatch):
    """Lets the engines that a server spawns (with this process's environment) import `tolvane`."""
    monkeypatch.setenv("PYTHONPATH", PYTHONPATH + os.pathsep + os.environ.get("PYTHONPATH", ""))


@pytest.fixture
def engines(tmp_path, engine_path):
    """Skips unless a server answers the engine endpoints (a probe server in its own home), and
    lets the engines it spawns import `tolvane`."""
    from tolvane import _core
    probe = _core.Store.open(str(tmp_path / "probe-home"))
    srv = start_server(probe)
    try:
        ready = engine_protocol_ready(srv.port)
    finally:
        srv.stop()
    if not ready:
        pytest.skip("the server does not answer the engine endpoints yet (501)")


@pytest.fixture(scope="module")
def build_probe(tmp_path_factory):
    """Compiles a probe module from the module's helper layer (src/py/py.cpp), the given sources
    (relative to the checkout) and, with `core=True`, the core library of the CMake build in
    ./build, linked with the system libraries `libs` names; imports and returns it. Skips when
    there is no compiler or no such library."""

    def build(name, sources, core=False, libs=()):
        cxx = shutil.which("g++") or shutil.which("c++")
        if cxx is None:
            pytest.skip("needs a C++ compiler")
        if core and not CORE_LIB.exists():
            pytest.skip("needs the core library of ./build (run `make build`)")
        out = tmp_path_factory.mktemp("probe") / f"{name}.abi3.so"
        cmd = [cxx, "-std=c++2b", "-O0", "-shared", "-fPIC", "-DPy_LIMITED_API=0x030B0000",
               "-I", str(ROOT / "src"), "-I", sysconfig.get_paths()["include"],
               str(ROOT / "src/py/py.cpp"), *(str(ROOT / s) for s in sources)]
        if core:
            cmd.append(str(CORE_LIB))
        cmd += [f"-l{lib}" for lib in libs]
        subprocess.run(cmd + ["-o", str(out)], check=True)
        spec = importlib.util.spec_from_file_location(name, out)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod

    return build
