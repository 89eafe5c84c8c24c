"""Runs through real Python engines: a server started in this process (as `serve` does) spawns
`python -m tolvane.engine` processes for a no-op flow.

(1) 1,000 runs one after another, each created over HTTP and polled until Completed: p50 and p99
    create-to-Completed (targets: p50 < 5 ms, p99 < 20 ms). The baseline printed beside it is the
    plain HTTP round trip of reading one run, measured in the same run.
(2) 2,000 runs created at once, then the time until all are Completed (target: >= 500 runs/s).

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/engine_e2e_bench.py
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import textwrap
import threading
import time

from tolvane import _core

SEQUENTIAL = int(os.environ.get("E2E_SEQUENTIAL", "1000"))
BURST = int(os.environ.get("E2E_BURST", "2000"))


def load_average():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, data


def main():
    tmp = tempfile.mkdtemp(prefix="tolvane-e2e-")
    flows = os.path.join(tmp, "flows")
    os.makedirs(flows)
    with open(os.path.join(flows, "noop.py"), "w") as f:
        f.write(textwrap.dedent('''
            from tolvane import flow

            @flow
            def noop():
                return None
        '''))
    store = _core.Store.open(os.path.join(tmp, "home"))
    flow_id = store.upsert_flow("bench", "noop", "noop", flows, None, "[]", "{}", "{}", None)
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "python": sys.executable,
           "live_flows": [flow_id], "served_dir": flows, "max_engines": 8}
    srv = _core.Server.start(store, json.dumps(cfg))
    try:
        c = Client(srv.port)

        def create():
            status, data = c.call("POST", f"/api/flows/{flow_id}/runs", "{}")
            if status >= 300:
                raise RuntimeError(f"create failed {status}: {data!r}")
            return json.loads(data)["id"]

        def state(run_id):
            status, data = c.call("GET", f"/api/runs/{run_id}")
            return json.loads(data)["state"]["type"]

        def wait_done(run_id, limit=30.0):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                t = state(run_id)
                if t in ("Completed", "Failed", "Crashed", "Cancelled"):
                    return t
            raise RuntimeError(f"run {run_id} did not end within {limit} s")

        # Warm-up: the first run starts the engines.
        for _ in range(20):
            wait_done(create(), limit=120)

        probe = create()
        wait_done(probe)
        rtt = []
        for _ in range(200):
            t0 = time.perf_counter()
            state(probe)
            rtt.append(time.perf_counter() - t0)

        lat = []
        for _ in range(SEQUENTIAL):
            t0 = time.perf_counter()
            t = wait_done(create())
            lat.append(time.perf_counter() - t0)
            if t != "Completed":
                raise RuntimeError(f"a run ended {t}")
        lat.sort()
        pct = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))] * 1000
        print(f"sequential: {SEQUENTIAL} runs create-to-Completed p50 {pct(lat, 0.5):.2f} ms, p99 {pct(lat, 0.99):.2f} ms, "
              f"max {lat[-1] * 1000:.2f} ms (targets p50 < 5, p99 < 20); baseline: one run read over HTTP "
              f"p50 {statistics.median(rtt) * 1000:.2f} ms [{load_average()}]")

        t0 = time.perf_counter()
        ids = []
        lock = threading.Lock()

        def creator(n):
            cc = Client(srv.port)
            for _ in range(n):
                status, data = cc.call("POST", f"/api/flows/{flow_id}/runs", "{}")
                with lock:
                    ids.append(json.loads(data)["id"])

        threads = [threading.Thread(target=creator, args=(BURST // 4,)) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        created = time.perf_counter() - t0
        for run_id in sorted(ids):
            wait_done(run_id, limit=300)
        secs = time.perf_counter() - t0
        print(f"burst: {len(ids)} runs created at once ({created:.2f} s to create) all Completed in {secs:.2f} s: "
              f"{len(ids) / secs:.0f} runs/s (target >= 500) [{load_average()}]")
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
