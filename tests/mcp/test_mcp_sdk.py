"""The MCP endpoint through the official MCP client (client.mjs, run with node): a real server on
127.0.0.1 with real engine processes runs the flows that the client starts, a read-only server
refuses a changing tool, and a client connected before a server restart keeps working after it.
Run by `make test-mcp` after `npm ci` in this folder."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from tolvane import _core

HERE = pathlib.Path(__file__).resolve().parent
PYTHONPATH = str(HERE.parents[1] / "python")

FLOWS = '''
from tolvane import flow

@flow(mcp_tool=True)
def hello():
    print("hello from the flow")
    return 1

@flow
def broken():
    raise RuntimeError("the flow broke on purpose")
'''


def start_server(store, live, **extra):
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "version": "3.3.1", "python": sys.executable,
           "live_flows": list(live), "heartbeat_secs": 1}
    cfg.update(extra)
    return _core.Server.start(store, json.dumps(cfg))


def node_command(mode, port, *extra):
    if shutil.which("node") is None:
        pytest.skip("needs node")
    if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.skip("needs `npm ci` in tests/mcp")
    return ["node", str(HERE / "client.mjs"), mode, f"http://127.0.0.1:{port}/mcp", *extra]


def node(mode, port, *extra):
    done = subprocess.run(node_command(mode, port, *extra), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture
def registered(tmp_path, monkeypatch):
    """The flows `test/hello` (an MCP tool), `test/broken` and `test/odd_schema` (an MCP tool whose
    parameter schema is not an object schema) in a fresh store; yields (store, flow ids)."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "mcp_jobs.py").write_text(textwrap.dedent(FLOWS))
    monkeypatch.setenv("PYTHONPATH", PYTHONPATH + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.delenv("TOLVANE_TOKEN", raising=False)
    from tolvane.flows import REGISTRY
    sys.path.insert(0, str(flows))
    try:
        __import__("mcp_jobs")
    finally:
        sys.path.remove(str(flows))
    store = _core.Store.open(str(tmp_path / "home"))
    ids = []
    for name in ("hello", "broken"):
        decl = REGISTRY["mcp_jobs"][name]
        ids.append(store.upsert_flow("test", name, "mcp_jobs", str(flows), None, "[]", json.dumps(decl.schema),
                                     json.dumps(decl.options), None))
    ids.append(store.upsert_flow("test", "odd_schema", "mcp_jobs", str(flows), None, "[]", '{"type": "string"}',
                                 '{"mcp_tool": true}', None))
    return store, ids


def test_the_official_client_runs_flows_reads_logs_and_explains_a_failure(registered):
    store, ids = registered
    srv = start_server(store, ids)
    try:
        out = node("full", srv.port)
    finally:
        srv.stop()
    assert out.startswith("full: ok")
    runs = json.loads(store.list_runs(json.dumps({"limit": 10})))["items"]
    assert {r["created_by"] for r in runs} == {"mcp:tolvane-tests"}


def test_a_client_that_follows_the_cursor_sees_every_waiting_run_once(registered):
    store, ids = registered
    # More than the largest page of either list, waiting on a flow this server does not serve.
    waiting = 1001
    for i in range(waiting):
        run_id, _ = store.create_run(ids[1], f"wait-{i}")
        store.transition(run_id, "Paused", "Paused", None, json.dumps({"prompt": "ok?"}), True)
    srv = start_server(store, ids[:1])
    try:
        out = node("pages", srv.port, str(waiting))
    finally:
        srv.stop()
    assert out.startswith(f"pages: ok ({waiting} runs)"), out


def test_a_read_only_server_refuses_changes(registered):
    store, ids = registered
    srv = start_server(store, ids, mcp_read_only=True)
    try:
        out = node("read-only", srv.port)
    finally:
        srv.stop()
    assert out.startswith("read-only: ok")


def test_a_client_connected_before_a_restart_keeps_working(registered):
    store, ids = registered
    srv = start_server(store, ids)
    port = srv.port
    client = subprocess.Popen(node_command("restart", port), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        # Its first run done, the client says so and waits (bounded: 120 s, for a loaded machine).
        said = []
        reader = threading.Thread(target=lambda: said.append(client.stdout.readline()), daemon=True)
        reader.start()
        reader.join(120)
        assert said and said[0].strip() == "connected", said
        srv.stop()
        srv = start_server(store, ids, port=port)
        client.stdin.write("restarted\n")
        client.stdin.flush()
        out, err = client.communicate(timeout=300)
    finally:
        if client.poll() is None:
            client.kill()
            client.communicate()
        srv.stop()
    assert client.returncode == 0, out + err
    assert out.startswith("restart: ok"), out
    runs = json.loads(store.list_runs(json.dumps({"limit": 10})))["items"]
    assert sorted(r["created_by"] for r in runs) == ["mcp:tolvane-tests", "mcp:unknown"]
