"""Where the CPU of a no-op run goes, by thread role: a server started in this process (as
`serve` does) with real engines, 1,000 runs one after another and then 2,000 created at once
(as `bench/engine_e2e_bench.py` runs them), and for each phase the CPU per run of

- the server's threads by role: the I/O threads (the HTTP frame), the blocking pool (handlers
  that wait or run after a commit), the writer, the checkpoint thread and the others, told apart
  by their names and, for the I/O threads, by their being there before the first request;
- the engines' threads: the main thread (the flow's surroundings and the client's requests), the
  client's reporter ("tolvane-report"), the engine's own Python threads (the watcher and the
  lifeline, which carry the interpreter's name "python3"), and the engines that ended within the
  phase (their whole lives, starts included).

The benchmark's own reads of a run's state (it polls each run until it ends, with a short pause)
are counted and their server CPU, measured beforehand, taken off the pool's and I/O threads'
figures. The figures are CPU time (the threads' scheduler statistics), which depends less on
the machine's load than wall-clock figures do; the load average is printed beside them.

E2E_ENGINE_MAX_RUNS (default 100) is the runs an engine serves before it is replaced; a large
value leaves the engines' starts out. E2E_SEQUENTIAL and E2E_BURST set the phases' sizes.

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/cpu_per_run.py
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from engine_e2e_bench import (Client, current_bytecode, engine_pids, load_average, noop_flow,  # noqa: E402
                              process_threads, reaped_children_cpu, _comm, _task_cpu)
from tolvane import _core  # noqa: E402

SEQUENTIAL = int(os.environ.get("E2E_SEQUENTIAL", "1000"))
BURST = int(os.environ.get("E2E_BURST", "2000"))
ENGINE_MAX_RUNS = int(os.environ.get("E2E_ENGINE_MAX_RUNS", "100"))
POLL_PAUSE = 0.0005  # between two reads of a run's state


def server_threads():
    """tid -> (name, CPU seconds) of this process's server threads (named "tolvane-*")."""
    base = f"/proc/{os.getpid()}/task"
    out = {}
    for tid in os.listdir(base):
        d = os.path.join(base, tid)
        name = _comm(d)
        if name.startswith("tolvane"):
            out[int(tid)] = (name, _task_cpu(d))
    return out


def engine_threads():
    """(pid, tid) -> (name, CPU seconds) of the engines' threads."""
    return {(pid, tid): ("main" if tid == pid else _comm(d), _task_cpu(d))
            for pid, tid, d in process_threads(engine_pids())}


class Roles:
    """CPU by role between two snapshots."""

    def __init__(self, io_tids):
        self.io_tids = io_tids
        self.server0 = server_threads()
        self.engines0 = engine_threads()
        self.reaped0 = reaped_children_cpu()

    def server_role(self, tid, name):
        if name == "tolvane-server":
            return "server I/O threads" if tid in self.io_tids else "server blocking pool"
        return "server " + name.removeprefix("tolvane-")

    def split(self):
        roles = {}
        for tid, (name, cpu) in server_threads().items():
            before = self.server0.get(tid, (name, 0.0))[1]
            key = self.server_role(tid, name)
            roles[key] = roles.get(key, 0.0) + cpu - before
        live = engine_threads()
        for key, (name, cpu) in live.items():
            before = self.engines0.get(key, (name, 0.0))[1]
            role = "engine " + name.removeprefix("tolvane-")
            roles[role] = roles.get(role, 0.0) + cpu - before
        # Engines alive at the start that ended within the phase: their CPU before the phase is
        # in the first snapshot, their whole life in the reaped children's usage.
        gone = sum(cpu for key, (_, cpu) in self.engines0.items() if key not in live)
        roles["engines ended in the phase (whole lives)"] = reaped_children_cpu() - self.reaped0 - gone
        return roles


def report(title, roles, runs, reads, read_cost):
    # The benchmark's reads ran on the I/O threads and the pool; they are taken off in the
    # proportion the two took of one read when it was measured.
    io_share, pool_share = read_cost
    roles["server I/O threads"] = roles.get("server I/O threads", 0.0) - reads * io_share
    roles["server blocking pool"] = roles.get("server blocking pool", 0.0) - reads * pool_share
    server = sum(v for k, v in roles.items() if k.startswith("server"))
    engines = sum(v for k, v in roles.items() if not k.startswith("server"))
    print(f"{title}: {runs} runs, per run: server {server * 1e6 / runs:.0f} us, engines {engines * 1e6 / runs:.0f} us "
          f"(without the benchmark's {reads / runs:.1f} reads a run) [{load_average()}]")
    for k in sorted(roles, key=lambda k: (not k.startswith("server"), -roles[k])):
        if abs(roles[k]) * 1e6 / runs >= 1:
            print(f"  {k:44s} {roles[k] * 1e6 / runs:6.0f} us")


def main():
    current_bytecode()
    tmp = tempfile.mkdtemp(prefix="tolvane-cpu-")
    flows, store, flow_id = noop_flow(tmp)
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "python": os.environ.get("E2E_PYTHON", sys.executable),
           "live_flows": [flow_id], "served_dir": flows, "max_engines": 8, "engine_max_runs": ENGINE_MAX_RUNS}
    srv = _core.Server.start(store, json.dumps(cfg))
    # The I/O threads are there before the first request; the pool's start with their first task.
    io_tids = set(server_threads())
    try:
        c = Client(srv.port)
        reads = [0]

        def create(cc=c):
            status, data = cc.call("POST", f"/api/flows/{flow_id}/runs", "{}")
            if status >= 300:
                raise RuntimeError(f"create failed {status}: {data!r}")
            return json.loads(data)["id"]

        def wait_done(run_id, limit=60.0):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                reads[0] += 1
                _, data = c.call("GET", f"/api/runs/{run_id}")
                t = json.loads(data)["state"]["type"]
                if t in ("Completed", "Failed", "Crashed", "Cancelled"):
                    if t != "Completed":
                        raise RuntimeError(f"run {run_id} ended {t}")
                    return
                time.sleep(POLL_PAUSE)
            raise RuntimeError(f"run {run_id} did not end within {limit} s")

        for _ in range(20):  # the first runs start the engines
            wait_done(create(), limit=120)
        probe = create()
        wait_done(probe)
        before = server_threads()
        for _ in range(500):
            c.call("GET", f"/api/runs/{probe}")
        after = server_threads()
        io = sum(cpu - before.get(t, (n, 0.0))[1] for t, (n, cpu) in after.items() if t in io_tids) / 500
        pool = sum(cpu - before.get(t, (n, 0.0))[1] for t, (n, cpu) in after.items()
                   if n == "tolvane-server" and t not in io_tids) / 500
        print(f"one read of a run: {io * 1e6:.0f} us on the I/O threads, {pool * 1e6:.0f} us on the pool; "
              f"engine_max_runs {ENGINE_MAX_RUNS}")

        roles, reads[0] = Roles(io_tids), 0
        for _ in range(SEQUENTIAL):
            wait_done(create())
        report("one after another", roles.split(), SEQUENTIAL, reads[0], (io, pool))

        roles, reads[0] = Roles(io_tids), 0
        ids, lock = [], threading.Lock()

        def creator(n):
            cc = Client(srv.port)
            for _ in range(n):
                run_id = create(cc)
                with lock:
                    ids.append(run_id)

        threads = [threading.Thread(target=creator, args=(BURST // 4,)) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for run_id in sorted(ids):
            wait_done(run_id, limit=300)
        report("at once (creating the runs over HTTP included)", roles.split(), len(ids), reads[0], (io, pool))
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
