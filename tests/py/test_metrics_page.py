"""The metrics page read by the tools of its format: Debian's Prometheus server scrapes a running
server and answers our run counts through its query API, and python3-prometheus-client's text
parser reads every family.

promtool's lint objects to a few fixed names (a gauge named ``tolvane_resource_total`` ends in
``_total``); those names are part of the page's contract and are kept."""
import http.client
import json
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest

from prometheus_client.parser import text_string_to_metric_families

from tolvane import _core

FAMILIES = [
    "tolvane_info", "tolvane_uptime_seconds", "tolvane_runs", "tolvane_flow_runs", "tolvane_task_runs",
    "tolvane_active_runs", "tolvane_queue_depth", "tolvane_engines", "tolvane_engines_max",
    "tolvane_resource_total", "tolvane_resource_used", "tolvane_rule_firings_total", "tolvane_schedules",
    "tolvane_database_bytes", "tolvane_wal_bytes", "tolvane_store_commits_total", "tolvane_store_write_queue",
    "tolvane_schedule_start_delay_seconds", "tolvane_resource_wait_seconds", "tolvane_store_commit_seconds",
]


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read().decode()
    finally:
        conn.close()


@pytest.fixture
def served(tmp_path):
    """A server on an ephemeral port over a store with three Completed runs and one Failed run."""
    home = tmp_path / "home"
    store = _core.Store.open(str(home))
    flow = store.upsert_flow("proj", "etl", "flows.etl", "/src")
    for state in ["Completed", "Completed", "Completed", "Failed"]:
        run_id, _ = store.create_run(flow, "r")
        store.transition(run_id, "Pending")
        store.transition(run_id, state)
    cfg = {"home": str(home), "host": "127.0.0.1", "port": 0, "version": "3.3.1",
           "resources": {"gpu": 2, "slot": 0.5}, "python": "/bin/true"}
    srv = _core.Server.start(store, json.dumps(cfg))
    try:
        yield srv
    finally:
        srv.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_client_parser_reads_every_family(served):
    status, headers, text = get(served.port, "/api/metrics")
    assert status == 200
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    families = list(text_string_to_metric_families(text))
    names = {f.name for f in families}
    for name in FAMILIES:
        # The parser drops the "_total" suffix of counter families.
        assert name in names or name.removesuffix("_total") in names, name
    samples = {}
    for f in families:
        for s in f.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    assert samples[("tolvane_runs", (("state", "Completed"),))] == 3
    assert samples[("tolvane_runs", (("state", "Failed"),))] == 1
    assert samples[("tolvane_flow_runs", (("flow", "etl"), ("project", "proj"), ("state", "Completed")))] == 3
    assert samples[("tolvane_info", (("version", "3.3.1"),))] == 1
    assert samples[("tolvane_resource_total", (("resource", "slot"),))] == 0.5
    assert samples[("tolvane_resource_used", (("resource", "gpu"),))] == 0
    hist = next(f for f in families if f.name == "tolvane_store_commit_seconds")
    assert hist.type == "histogram"
    buckets = [s.value for s in hist.samples if s.name.endswith("_bucket")]
    assert buckets == sorted(buckets) and len(buckets) == 9


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is not installed (tools/install-deps)")
def test_prometheus_scrapes_the_page(served, tmp_path):
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: tolvane\n    metrics_path: /api/metrics\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{served.port}']\n")
    proc = subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def query(q):
        try:
            status, _, body = get(port, "/api/v1/query?query=" + urllib.parse.quote(q))
        except OSError:
            return None
        if status != 200:
            return None
        result = json.loads(body)["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    try:
        deadline = time.monotonic() + 60
        up = None
        while time.monotonic() < deadline and up != 1.0:
            assert proc.poll() is None, proc.stderr.read().decode()[-2000:]
            up = query('up{job="tolvane"}')
            time.sleep(0.5)
        assert up == 1.0, "prometheus did not scrape the server within 60 s"
        assert query('tolvane_runs{state="Completed"}') == 3.0
        assert query('sum(tolvane_flow_runs{project="proj", flow="etl"})') == 4.0
        assert query("tolvane_store_commit_seconds_count") is not None
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed (tools/install-deps)")
def test_promtool_parses_the_page(served):
    _, _, text = get(served.port, "/api/metrics")
    done = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    report = (done.stdout + done.stderr).decode()
    # Exit 3 is a lint finding, not a parse error; the only one is the fixed gauge name ending in "_total".
    assert done.returncode in (0, 3), report
    lints = [line for line in report.splitlines() if line.strip()]
    assert all("tolvane_resource_total" in line for line in lints), report
