"""A server at rest while many runs wait for their time, as after a backfill or many delayed runs.

A server started in this process (as `serve` does) holds every unfinished run in its active-run
index, the runs waiting for their time among them. With 0, 10,000 and 50,000 such runs (created
over HTTP with a start an hour ahead, so that no engine takes one) it prints, for each:

- the CPU that the server's threads spend per second while nothing else happens (its supervision
  pass twice a second, the overdue sweep and the metrics sampling every 5 s), over IDLE_SECS
  (default 6) seconds after a 2 s settle;
- the time of `GET /api/flows/{id}` and of `GET /api/flows` (both read what the index holds of the
  flows), one after another on one connection.

The baseline is the same figures with no run waiting, measured in the same run: neither should
grow much with the waiting runs. WAITING sets the sizes (comma-separated).

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/waiting_runs_bench.py
"""
import json
import os
import shutil
import tempfile
import threading
import time

from engine_e2e_bench import Client, current_bytecode, load_average, noop_flow, server_cpu
from tolvane import _core

SIZES = [int(x) for x in os.environ.get("WAITING", "10000,50000").split(",") if x]
IDLE_SECS = float(os.environ.get("IDLE_SECS", "6"))


def idle_cpu_ms_per_s():
    time.sleep(2)
    before = server_cpu()
    time.sleep(IDLE_SECS)
    return (server_cpu() - before) / IDLE_SECS * 1000


def read_ms(c, path, rounds=50):
    t0 = time.perf_counter()
    for _ in range(rounds):
        status, _ = c.call("GET", path)
        if status != 200:
            raise RuntimeError(f"GET {path} answered {status}")
    return (time.perf_counter() - t0) / rounds * 1000


def main():
    current_bytecode()
    tmp = tempfile.mkdtemp(prefix="tolvane-waiting-")
    flows, store, flow_id = noop_flow(tmp)
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "live_flows": [flow_id], "served_dir": flows}
    srv = _core.Server.start(store, json.dumps(cfg))
    try:
        c = Client(srv.port, timeout=60)
        later = json.dumps({"delay": 3600})

        def create(n):
            cc = Client(srv.port, timeout=60)
            for _ in range(n):
                status, data = cc.call("POST", f"/api/flows/{flow_id}/runs", later)
                if status >= 300:
                    raise RuntimeError(f"create failed {status}: {data!r}")

        def line(waiting):
            rest = idle_cpu_ms_per_s()
            one, every = read_ms(c, f"/api/flows/{flow_id}"), read_ms(c, "/api/flows")
            return (f"{waiting} runs waiting: server at rest {rest:.1f} ms of CPU a second; GET /api/flows/{{id}} "
                    f"{one:.2f} ms, GET /api/flows {every:.2f} ms [{load_average()}]")

        print("baseline: " + line(0), flush=True)
        waiting = 0
        for size in SIZES:
            add = size - waiting
            threads = [threading.Thread(target=create, args=(add // 4 + (1 if i < add % 4 else 0),)) for i in range(4)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            waiting = size
            print(line(waiting), flush=True)
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
