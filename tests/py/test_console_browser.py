"""The web console in headless Chromium against a real server with real engines: every page
renders without browser errors, a run started from the console reaches Completed and shows so
without a reload, deep links work with and without a base path, the token gate admits the right
token only, and a settings edit made in the console survives a restart.

Screenshots land in web/test-output/ (not committed)."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tolvane import _core

from test_engine import PYTHONPATH, engine_protocol_ready, start_server, wait_for

ROOT = Path(__file__).resolve().parents[2]
WEB = ROOT / "web"
SCRIPT = WEB / "tests" / "browser.mjs"
OUT = WEB / "test-output"
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
FINAL = ("Completed", "Failed", "Cancelled", "Crashed")

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and Path(CHROMIUM).exists() and (WEB / "node_modules" / "puppeteer-core").exists()),
    reason="needs node, web/node_modules (npm ci in web/) and Debian's chromium (tools/install-deps)")


def browse(scenario, url, timeout=120, **extra):
    cfg = {"scenario": scenario, "url": url, "out": str(OUT), **extra}
    proc = subprocess.run(["node", str(SCRIPT), json.dumps(cfg)], cwd=WEB, capture_output=True, text=True,
                          timeout=timeout)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    assert lines, f"no result from the browser script:\n{proc.stdout}\n{proc.stderr}"
    result = json.loads(lines[-1])
    if result.get("notes"):
        print(f"browser {scenario}: {result['notes']}")
    assert result["ok"], "\n".join(result["failures"])
    return result


@pytest.fixture
def console(tmp_path, monkeypatch):
    """A served flow `console_jobs.crunch` (one task, one log line) and a factory of started servers."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "console_jobs.py").write_text(textwrap.dedent('''
        import logging
        from tolvane import flow, task

        log = logging.getLogger("console_jobs")

        @task
        def square(x):
            log.info("squaring %s for the console", x)
            return x * x

        @flow
        def crunch(n: int = 2):
            return square(n)
    '''))
    probe = _core.Store.open(str(tmp_path / "probe-home"))
    srv = start_server(probe, flows)
    try:
        ready = engine_protocol_ready(srv.port)
    finally:
        srv.stop()
    if not ready:
        pytest.skip("the server does not answer the engine endpoints yet (501)")
    monkeypatch.setenv("PYTHONPATH", PYTHONPATH + os.pathsep + os.environ.get("PYTHONPATH", ""))

    from tolvane.flows import REGISTRY
    sys.path.insert(0, str(flows))
    try:
        __import__("console_jobs")
    finally:
        sys.path.remove(str(flows))
    decl = REGISTRY["console_jobs"]["crunch"]
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = store.upsert_flow("test", "crunch", "console_jobs", str(flows), None, "[]", json.dumps(decl.schema),
                                json.dumps(decl.options), None)
    started = []

    def serve(**extra):
        srv = start_server(store, flows, [flow_id], **extra)
        started.append(srv)
        return srv

    try:
        yield store, flow_id, serve, flows
    finally:
        for srv in started:
            srv.stop()


def test_console_pages_runs_and_settings(console):
    store, flow_id, serve, flows = console
    srv = serve()
    url = f"http://127.0.0.1:{srv.port}"
    # Start a run from the console; it completes and both the run page and an open run list show it.
    run = browse("run", url, flow="crunch", retain_days=21)
    run_id = run["notes"]["run_id"]
    # Every page renders with real data and no browser error; the run page shows its task and log.
    result = browse("pages", url, run_id=run_id, flow="crunch", task="square", log_text="squaring 2 for the console")
    assert result["notes"]["script_style_bytes"] < 400 * 1024
    browse("deeplink", url, run_id=run_id)
    srv.stop()
    # The settings edit made in the console survives a restart.
    srv = serve()
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    conn.request("GET", "/api/settings")
    settings = json.loads(conn.getresponse().read())
    conn.close()
    assert settings["retain_days"] == 21
    assert "retain_days = 21" in (flows / "tolvane.toml").read_text()


def test_console_base_path_and_token_gate(console):
    store, flow_id, serve, flows = console
    run_id = store.create_run(flow_id, "deep-link")[0]
    srv = serve(base_path="/ops", token="right-token-123")
    browse("token", f"http://127.0.0.1:{srv.port}/ops", token="right-token-123")
    srv.stop()
    srv = serve(base_path="/ops")
    browse("deeplink", f"http://127.0.0.1:{srv.port}/ops", run_id=run_id, base="/ops")
