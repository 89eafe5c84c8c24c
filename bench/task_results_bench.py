"""The memory an engine holds for task results that the flow drops.

A server started in this process runs two flows in real engines (each in a module of its own, so
each gets a fresh engine). Both loop 40 times over a task that returns an 8 MB value and drop
each value at once:

(1) a bytearray: a value with identity, which the run tracks so that a later task given it gets
    its producer as a parent; the run must let it go once the flow has dropped it;
(2) baseline: bytes of the same size, which carry no identity and are never tracked.

Each flow reads its engine's own memory (/proc/self/status): the resident size before the loop,
the peak during it (the peak is reset as the loop starts) and the resident size after it. The
figure is the growth of the peak over the start, beside the baseline's, with the load average.

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/task_results_bench.py
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import textwrap
import time

from tolvane import _core

TASKS = int(os.environ.get("RESULTS_TASKS", "40"))
SIZE_MB = int(os.environ.get("RESULTS_SIZE_MB", "8"))

COMMON = textwrap.dedent('''
    def memory_kb(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


    def loop(make, n):
        start = memory_kb("VmRSS")
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from the present size
        except OSError:
            pass
        for i in range(n):
            make(i)  # the flow drops every result at once
        return {"start_kb": start, "peak_kb": memory_kb("VmHWM"), "end_kb": memory_kb("VmRSS")}
''')

FLOWS = {
    "with_identity": '''
        from tolvane import flow, task
        from results_common import loop

        @task
        def chunk(i):
            return bytearray({size})  # filled with zeros: every page is written

        @flow
        def bytearrays(n: int = {tasks}):
            return loop(chunk, n)
    ''',
    "without_identity": '''
        from tolvane import flow, task
        from results_common import loop

        @task
        def chunk(i):
            return bytes([i % 256]) * {size}  # written in full, as the bytearray is

        @flow
        def plain_bytes(n: int = {tasks}):
            return loop(chunk, n)
    ''',
}


def load_average():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        headers = {"content-type": "application/json"} if body is not None else {}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read() or b"null")
    finally:
        conn.close()


def run_flow(port, flow_id, limit=300):
    """Runs the flow once and gives the figures its run returned."""
    status, run = call(port, "POST", f"/api/flows/{flow_id}/runs", {})
    if status != 201:
        raise RuntimeError(f"the run was not created: {status} {run}")
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        _, run = call(port, "GET", f"/api/runs/{run['id']}")
        if run["state"]["type"] in ("Completed", "Failed", "Cancelled", "Crashed"):
            break
        time.sleep(0.1)
    else:
        raise RuntimeError(f"run {run['id']} did not end within {limit} s")
    if run["state"]["type"] != "Completed":
        raise RuntimeError(f"run {run['id']} ended {run['state']}")
    _, figures = call(port, "GET", f"/api/results/{run['state']['details']['result_ref']}")
    return figures


def line(what, f):
    mb = lambda kb: kb / 1024
    return (f"{what}: start {mb(f['start_kb']):.0f} MB, peak {mb(f['peak_kb']):.0f} MB "
            f"(+{mb(f['peak_kb'] - f['start_kb']):.0f}), after the loop {mb(f['end_kb']):.0f} MB")


def main():
    tmp = tempfile.mkdtemp(prefix="tolvane-results-")
    try:
        flows = os.path.join(tmp, "flows")
        os.makedirs(flows)
        with open(os.path.join(flows, "results_common.py"), "w") as f:
            f.write(COMMON)
        for module, text in FLOWS.items():
            with open(os.path.join(flows, f"{module}.py"), "w") as f:
                f.write(textwrap.dedent(text).replace("{size}", str(SIZE_MB << 20)).replace("{tasks}", str(TASKS)))
        store = _core.Store.open(os.path.join(tmp, "home"))
        ids = {name: store.upsert_flow("bench", name, module, flows, None, "[]", "{}", "{}", None)
               for module, name in (("with_identity", "bytearrays"), ("without_identity", "plain_bytes"))}
        cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "python": sys.executable,
               "live_flows": list(ids.values()), "served_dir": flows, "max_engines": 2}
        srv = _core.Server.start(store, json.dumps(cfg))
        try:
            base = run_flow(srv.port, ids["plain_bytes"])
            tracked = run_flow(srv.port, ids["bytearrays"])
        finally:
            srv.stop()
        print(line(f"baseline: {TASKS} tasks returning {SIZE_MB} MB of bytes (no identity), dropped", base)
              + f" [{load_average()}]")
        print(line(f"{TASKS} tasks returning a bytearray of {SIZE_MB} MB, dropped", tracked) + f" [{load_average()}]")
        grown, grown_base = tracked["peak_kb"] - tracked["start_kb"], base["peak_kb"] - base["start_kb"]
        print(f"peak growth: {grown / 1024:.0f} MB against the baseline's {grown_base / 1024:.0f} MB "
              f"({(grown - grown_base) / 1024:+.0f} MB, {(grown - grown_base) / 1024 / SIZE_MB:+.1f} results held)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
