"""Run creation over HTTP from 4 client threads, while engines run what is created, beside the
same creation while no engine works.

A server started in this process (as `serve` does) runs a no-op flow in real Python engines.

(1) Under load: 2,000 runs created from 4 threads to start at once, so that the engines take them
    and report on them while the creation goes on (target: >= 2,000 creates/s).
(2) Baseline: 2,000 runs created from 4 threads with a start an hour ahead, so that they are only
    stored, indexed, announced and timed: no engine takes one. It also prints the CPU time of this
    process (clients and server; the engines are other processes) and the store commits per create.

Each phase is the best of a few rounds; every phase prints creates/s and the load average. The
under-load round waits for all its runs to end before the next one.

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/run_create_bench.py
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

from tolvane import _core

from engine_e2e_bench import Client, current_bytecode, load_average, noop_flow, store_commits

RUNS = int(os.environ.get("CREATE_RUNS", "2000"))
ROUNDS = int(os.environ.get("CREATE_ROUNDS", "3"))
THREADS = 4


def burst(port, flow_id, body):
    """Creates RUNS runs from THREADS threads; answers (seconds, run ids)."""
    ids = []
    lock = threading.Lock()
    errors = []
    clients = [Client(port, timeout=60) for _ in range(THREADS)]
    start = threading.Barrier(THREADS + 1)

    def creator(cc, n):
        start.wait()
        mine = []
        for _ in range(n):
            status, data = cc.call("POST", f"/api/flows/{flow_id}/runs", body)
            if status != 201:
                errors.append(f"{status}: {data[:200]!r}")
                return
            mine.append(json.loads(data)["id"])
        with lock:
            ids.extend(mine)

    threads = [threading.Thread(target=creator, args=(cc, RUNS // THREADS)) for cc in clients]
    for th in threads:
        th.start()
    start.wait()
    t0 = time.perf_counter()
    for th in threads:
        th.join()
    secs = time.perf_counter() - t0
    if errors:
        raise RuntimeError("a create failed: " + errors[0])
    return secs, ids


def main():
    current_bytecode()
    tmp = tempfile.mkdtemp(prefix="tolvane-create-")
    flows, store, flow_id = noop_flow(tmp)
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "python": sys.executable,
           "live_flows": [flow_id], "served_dir": flows, "max_engines": 8}
    srv = _core.Server.start(store, json.dumps(cfg))
    try:
        c = Client(srv.port, timeout=60)

        def state(run_id):
            _, data = c.call("GET", f"/api/runs/{run_id}")
            return json.loads(data)["state"]["type"]

        def wait_done(run_id, limit):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                t = state(run_id)
                if t in ("Completed", "Failed", "Crashed", "Cancelled"):
                    return t
                time.sleep(0.005)
            raise RuntimeError(f"run {run_id} did not end within {limit} s")

        # Warm-up: the first runs start the engines.
        for _ in range(20):
            _, data = c.call("POST", f"/api/flows/{flow_id}/runs", "{}")
            wait_done(json.loads(data)["id"], 120)

        best = None
        for _ in range(ROUNDS):
            secs, ids = burst(srv.port, flow_id, "{}")
            best = secs if best is None else min(best, secs)
            for run_id in sorted(ids):
                wait_done(run_id, 300)
        load_under = load_average()

        # The baseline comes second: its runs wait an hour in the active index, where they would
        # add to every pass over it while the engines work. Its cost per create in this process
        # (clients and server: the engines are other processes) and in store commits are figures
        # that the machine's load leaves alone.
        later = json.dumps({"delay": 3600})
        idle = None
        cpu0, commits0 = time.process_time(), store_commits(c)
        for _ in range(ROUNDS):
            secs, _ = burst(srv.port, flow_id, later)
            idle = secs if idle is None else min(idle, secs)
        cpu = (time.process_time() - cpu0) / (ROUNDS * RUNS) * 1000
        per = (store_commits(c) - commits0) / (ROUNDS * RUNS)
        idle_rate = RUNS / idle

        print(f"baseline: {RUNS} runs created from {THREADS} threads, no engine working: "
              f"{idle_rate:.0f} creates/s ({idle:.2f} s), {cpu:.3f} ms CPU and {per:.2f} commits per create "
              f"[{load_average()}]")
        rate = RUNS / best
        print(f"under load: {RUNS} runs created from {THREADS} threads while engines run them: "
              f"{rate:.0f} creates/s ({best:.2f} s; target >= 2000), {rate / idle_rate:.2f} x baseline "
              f"[{load_under}]")
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
