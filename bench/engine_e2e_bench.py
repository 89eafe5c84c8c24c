"""Runs through real Python engines: a server started in this process (as `serve` does) spawns
`python -m tolvane.engine` processes for a no-op flow.

(1) 1,000 runs one after another, each created over HTTP and polled until Completed: p50 and p99
    create-to-Completed (targets: p50 < 3 ms, p99 < 10 ms). The baseline printed beside it is the
    plain HTTP round trip of reading one run, measured in the same run.
(2) 2,000 runs created at once, then the time until all are Completed (target: >= 1,000 runs/s).

Each phase also prints where the work went, per run: CPU of the server's threads (those named
"tolvane-*" in this process), CPU of the engine processes, the HTTP requests the engines sent
(counted with `perf stat` on their send calls, when perf is there) and the store's commits (from
/metrics). These do not depend on the machine's load the way the wall-clock figures do.

The burst also prints its engine starts (how many, and how many at once), the places' time
without a serving engine (a place stands empty while fewer engines serve than the ceiling: the
burst's first starts, and a retired engine's place until its successor takes a run), its pace
over time (runs started per 100 ms, from the store) and how much of it went by at under half the
usual pace. The line after it is what an engine start costs in CPU, for one start alone and for eight at once
(`python -c "import tolvane.engine"`, before the server starts), and the last how much work the
machine's processors get done together: a virtual machine's processors can share the hardware
beneath, and then every figure of the burst, which keeps them all busy, is bounded by that share.

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/engine_e2e_bench.py
"""
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from tolvane import _core

SEQUENTIAL = int(os.environ.get("E2E_SEQUENTIAL", "1000"))
BURST = int(os.environ.get("E2E_BURST", "2000"))
# The runs an engine serves before it is replaced (the server's `engine_max_runs`); a large value
# leaves the engines' starts out of the per-run figures.
ENGINE_MAX_RUNS = int(os.environ.get("E2E_ENGINE_MAX_RUNS", "100"))


def load_average():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def current_bytecode(package_dir=None):
    """Brings the package's compiled modules up to date, as `make build` does. Every engine imports
    the package afresh: a module edited since its last compile, with PYTHONDONTWRITEBYTECODE set,
    is compiled again at every start and adds its compile to each one (about 20 ms for the engine's
    own module), which would be measured as the engines' CPU."""
    import compileall
    import tolvane
    package_dir = package_dir or os.path.dirname(os.path.abspath(tolvane.__file__))
    if not compileall.compile_dir(package_dir, quiet=1):
        raise SystemExit(f"compiling {package_dir} failed")


def _task_cpu(task_dir):
    """CPU seconds of one thread (its scheduler statistics: nanoseconds on a CPU)."""
    try:
        with open(os.path.join(task_dir, "schedstat")) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return 0.0


def _comm(task_dir):
    try:
        with open(os.path.join(task_dir, "comm")) as f:
            return f.read().strip()
    except OSError:
        return ""


def server_cpu():
    """CPU seconds of this process's server threads (named "tolvane-*")."""
    base = f"/proc/{os.getpid()}/task"
    total = 0.0
    for tid in os.listdir(base):
        d = os.path.join(base, tid)
        if _comm(d).startswith("tolvane"):
            total += _task_cpu(d)
    return total


def _engine_fields(pid, parent=None):
    """The fields of /proc/<pid>/stat after the command name (state first) when the process is a
    `tolvane.engine` (a child of `parent`, when given); otherwise None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        if parent is not None and fields[1] != parent:
            return None
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return fields if b"tolvane.engine" in f.read() else None
    except (OSError, ValueError, IndexError):
        return None


def engine_pids():
    """The engine processes this process's server spawned."""
    me = str(os.getpid())
    return sorted(int(pid) for pid in os.listdir("/proc") if pid.isdigit() and _engine_fields(pid, me))


def process_threads(pids):
    """(pid, tid, the thread's /proc folder) of every thread of the processes still there."""
    for pid in pids:
        base = f"/proc/{pid}/task"
        try:
            tids = os.listdir(base)
        except OSError:
            continue
        for tid in tids:
            yield pid, int(tid), os.path.join(base, tid)


def engines_cpu(pids):
    return sum(_task_cpu(d) for _, _, d in process_threads(pids))


class SendCounter:
    """Counts send calls with `perf stat` on this process and the engine processes, and on the
    engines it spawns from now on (perf's counters are inherited). The engine client sends each
    HTTP request with one send call; this benchmark's own client sends each of its requests with one
    too, which `Client` counts and which are taken off. The server answers with sendmsg, which is not counted.
    None when perf cannot count here."""

    def __init__(self, pids):
        self.proc = None
        if shutil.which("perf") is None:
            return
        try:
            self.proc = subprocess.Popen(
                ["perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_sendto",
                 "-p", ",".join(map(str, [os.getpid()] + pids))],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        except OSError:
            self.proc = None
            return
        time.sleep(0.5)  # perf attaches before the phase starts
        if self.proc.poll() is not None:
            self.proc = None

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            return None
        for line in err.splitlines():
            parts = line.split(",")
            if len(parts) > 2 and parts[2].startswith("syscalls:") and parts[0].strip().isdigit():
                return int(parts[0])
        return None


def _boot_time():
    """The wall-clock time of the boot, to the microsecond (a process's start time in /proc
    counts from it)."""
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)


def child_pids():
    """This process's child processes (each thread's children, which the kernel lists; on a
    kernel without those lists, the engines found by scanning /proc)."""
    out = set()
    listed = False
    base = f"/proc/{os.getpid()}/task"
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "children")) as f:
                listed = True
                out.update(int(p) for p in f.read().split())
        except (OSError, ValueError):
            continue
    return out if listed else set(engine_pids())


class EngineStarts:
    """Where a phase's places went while engines started. A sampler notes when each engine
    process of this server began (its start time in /proc, to 10 ms); after the phase, the
    store tells when each of them started its first run. An engine is replaced after
    `engine_max_runs` runs, and its place serves nothing from the old engine's end until the new
    one has imported its flows and asked for work."""

    def __init__(self):
        self.before = set(engine_pids())
        self.spawned = {}  # pid -> wall-clock second its process began
        self.boot = _boot_time()
        self.tick = os.sysconf("SC_CLK_TCK")
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        # An engine lives for its 100 runs and takes over 100 ms to start: a look every 100 ms
        # sees each one, at little cost to the phase measured.
        seen = set(self.before)
        while not self.done.is_set():
            for pid in child_pids() - seen:
                seen.add(pid)
                fields = _engine_fields(pid)
                if fields is not None:
                    self.spawned[pid] = self.boot + int(fields[19]) / self.tick
            self.done.wait(0.1)

    def line(self, db_path, first_run_id, runs, secs, places, unserved=False):
        self.done.set()
        self.thread.join()
        # Imported only here: SQLite keeps the memory settings of whoever initialises it first in
        # the process, and Python's sqlite3 module does so at its import; the server in this
        # process runs with the store's own, as under `serve`.
        import sqlite3
        con = sqlite3.connect(db_path, timeout=10)
        try:
            spans = con.execute(
                "SELECT engine_pid, MIN(start_time), MAX(end_time) FROM run WHERE id >= ? AND engine_pid IS NOT NULL "
                "GROUP BY engine_pid", (first_run_id,)).fetchall()
            firsts = {pid: first for pid, first, _ in spans}
            waits = con.execute(
                "SELECT COUNT(*) FROM run_state WHERE run_id >= ? AND name = 'AwaitingResource'",
                (first_run_id,)).fetchone()[0]
            self.pace = self._pace(con, first_run_id)
        finally:
            con.close()
        delays = [firsts[pid] / 1e6 - began for pid, began in self.spawned.items() if firsts.get(pid)]
        starts = len(self.spawned)
        mean = statistics.mean(delays) if delays else 0.0
        share = starts * mean / (places * secs) if secs > 0 else 0.0
        at_once = self._most_at_once([(began, firsts[pid] / 1e6) for pid, began in self.spawned.items()
                                      if firsts.get(pid)])
        line = (f"  engine starts: {starts} ({starts * 1000 / runs:.1f} per 1,000 runs), at most {at_once} at once; "
                f"spawn to first run {mean * 1000:.0f} ms on average: {share * 100:.0f}% of the {places} places' "
                f"time; AwaitingResource transitions {waits / runs:.2f} per run")
        if unserved:
            empty, window, filling = self._unserved(spans, places)
            line += (f"\n  places without a serving engine: {empty:.2f} s of {places} x {window:.2f} s "
                     f"({empty * 100 / (places * window) if window > 0 else 0:.1f}%), of which {filling:.2f} s "
                     f"before the pool was first full")
        return line

    @staticmethod
    def _most_at_once(intervals):
        """The most engines starting at one moment: of (spawn, first run) intervals, the most that
        overlap."""
        edges = sorted([(a, 1) for a, _ in intervals] + [(b, -1) for _, b in intervals], key=lambda e: (e[0], e[1]))
        most = now = 0
        for _, step in edges:
            now += step
            most = max(most, now)
        return most

    @staticmethod
    def _unserved(spans, places):
        """The places' time without a serving engine over the phase, from its first run's start to
        its last run's end: an engine serves from the start of its first run of the phase to the
        end of its last; the places above the engines serving at a moment stand empty, as the
        place of an engine that retired does until its successor takes its first run. Seconds: that
        time, the phase's length, and the part of that time before the pool was first full (the
        engines started for the burst into free places)."""
        spans = [(first / 1e6, last / 1e6) for _, first, last in spans if first and last]
        if not spans:
            return 0.0, 0.0
        begin, end = min(a for a, _ in spans), max(b for _, b in spans)
        edges = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans], key=lambda e: (e[0], -e[1]))
        empty, serving, at, filling = 0.0, 0, begin, None
        for t, step in edges:
            empty += max(places - serving, 0) * (t - at)
            serving += step
            at = t
            if filling is None and serving >= places:
                filling = empty
        return empty, end - begin, empty if filling is None else filling

    def _pace(self, con, first_run_id):
        """The phase's pace: runs started per 100 ms from the first start to the last, the share
        of that time that went by at under half the median pace, and how many of the engine
        starts fell in those slow intervals."""
        starts = [r[0] for r in con.execute(
            "SELECT start_time FROM run WHERE id >= ? AND start_time IS NOT NULL", (first_run_id,))]
        if not starts:
            return "  pace: no run started"
        t0 = min(starts)
        bucket = lambda micros: int((micros - t0) // 100_000)
        buckets = [0] * (bucket(max(starts)) + 1)
        for t in starts:
            buckets[bucket(t)] += 1
        median = statistics.median(buckets)
        slow = {i for i, b in enumerate(buckets) if b < median / 2}
        in_slow = sum(1 for began in self.spawned.values() if bucket(began * 1e6) in slow)
        return (f"  pace: runs started per 100 ms median {median:.0f}, max {max(buckets)}; {len(slow)} of "
                f"{len(buckets)} intervals under half the median ({len(slow) * 100 / len(buckets):.0f}% of "
                f"the time, {sum(buckets[i] for i in slow)} runs in them); {in_slow} of the "
                f"{len(self.spawned)} engine starts fell in them")


def run_together(cmd, n, rounds=3):
    """Starts `n` processes of `cmd` at the same moment, `rounds` times: the median wall time of a
    round and the median CPU time of one process."""
    walls, cpu = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        procs = [subprocess.Popen(cmd) for _ in range(n)]
        for p in procs:
            _, _, usage = os.wait4(p.pid, 0)
            cpu.append(usage.ru_utime + usage.ru_stime)
        walls.append(time.perf_counter() - t0)
    return statistics.median(walls), statistics.median(cpu)


def start_cost(n):
    """The median CPU time of one engine's imports when `n` engines start at the same moment."""
    return run_together([sys.executable, "-c", "import tolvane.engine"], n)[1]


def parallel_capacity(n):
    """How many processors' worth of work `n` processes of pure computation get done at once: n
    times the time one takes alone over the time n take together (n when each processor is a
    whole one; less where the processors share the hardware underneath, as a virtual machine's
    may)."""
    loop = [sys.executable, "-S", "-c", "s = 0\nfor i in range(2_000_000): s += i"]
    return n * run_together(loop, 1)[0] / run_together(loop, n)[0]


def reaped_children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Meter:
    """Per-run CPU, requests and commits over one phase. Engine CPU counts the engines alive at
    either end of the phase (their /proc figures) and those that ended within it (the server
    reaps them, so they appear in this process's children's usage)."""

    read_cpu = 0.0  # server CPU of one benchmark read, measured before the phases

    def __init__(self, commits):
        self.commits = commits
        self.reads = lambda: Client.reads
        self.reads0 = Client.reads
        self.pids = engine_pids()
        self.sends = SendCounter(self.pids)
        self.own0 = Client.requests
        self.server0 = server_cpu()
        self.engines0 = engines_cpu(self.pids)
        self.reaped0 = reaped_children_cpu()
        self.commits0 = commits()

    def line(self, runs):
        commits = self.commits() - self.commits0
        server = server_cpu() - self.server0
        after = engine_pids()
        engines = engines_cpu(after) - self.engines0 + (reaped_children_cpu() - self.reaped0)
        own = Client.requests - self.own0
        reads = self.reads() - self.reads0
        server -= reads * Meter.read_cpu
        sends = self.sends.stop()
        requests = "n/a (no perf)" if sends is None else f"{(sends - own) / runs:.2f}"
        return (f"  per run: server CPU {server * 1e6 / runs:.0f} us (without the benchmark's {reads / runs:.1f} reads "
                f"at {Meter.read_cpu * 1e6:.0f} us each), engine CPU {engines * 1e6 / runs:.0f} us "
                f"({len(after)} engines at the end), engine requests {requests}, store commits {commits / runs:.2f}")


class Client:
    """HTTP/1.1 over one kept-alive connection, written for this benchmark: the request in one
    send call, the answer framed by its Content-Length (or chunked). http.client parses every
    answer's head with the e-mail parser and sends a body with a send call of its own; in this
    process its four creating threads took about 450 us of the interpreter lock per request, which
    bounded creation near 2,000 a second whatever the server did."""

    requests = 0  # send calls of every Client
    reads = 0  # of which GET requests
    _count_lock = threading.Lock()

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buf += chunk

    def _line(self, start):
        while True:
            end = self.buf.find(b"\r\n", start)
            if end >= 0:
                return end
            self._more()

    def _body(self, start, length):
        while len(self.buf) - start < length:
            self._more()
        return self.buf[start:start + length], start + length

    def call(self, method, path, body=None):
        with Client._count_lock:
            Client.requests += 1
            if method == "GET":
                Client.reads += 1
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if body is None:
            data = (head + "\r\n").encode()
        else:
            payload = body.encode() if isinstance(body, str) else body
            data = (head + f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n\r\n").encode() + payload
        self.sock.sendall(data)
        while (end := self.buf.find(b"\r\n\r\n")) < 0:
            self._more()
        lines = self.buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        pos = end + 4
        if "chunked" in fields.get("transfer-encoding", "").lower():
            parts = []
            while True:
                eol = self._line(pos)
                size = int(self.buf[pos:eol].split(b";")[0], 16)
                part, pos = self._body(eol + 2, size + 2)
                if size == 0:
                    break
                parts.append(part[:-2])
            content = b"".join(parts)
        else:
            content, pos = self._body(pos, int(fields.get("content-length", "0")))
        self.buf = self.buf[pos:]
        return status, content


def store_commits(client):
    """The store's commits so far, from the server's metrics."""
    _, data = client.call("GET", "/api/metrics")
    for line in data.decode().splitlines():
        if line.startswith("tolvane_store_commits_total "):
            return int(float(line.split()[1]))
    return 0


def noop_flow(tmp):
    """A flows folder under `tmp` with one no-op flow, and a store in `tmp`/home that knows it."""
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
    return flows, store, flow_id


def main():
    current_bytecode()
    alone, together = start_cost(1), start_cost(8)
    capacity = parallel_capacity(8)
    tmp = tempfile.mkdtemp(prefix="tolvane-e2e-")
    flows, store, flow_id = noop_flow(tmp)
    places = 8
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "python": os.environ.get("E2E_PYTHON", sys.executable),
           "live_flows": [flow_id], "served_dir": flows, "max_engines": places,
           "engine_max_runs": ENGINE_MAX_RUNS}
    db_path = os.path.join(store.home, "db.sqlite")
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

        def wait_done(run_id, limit=30.0, pause=0.0):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                t = state(run_id)
                if t in ("Completed", "Failed", "Crashed", "Cancelled"):
                    return t
                if pause:
                    time.sleep(pause)
            raise RuntimeError(f"run {run_id} did not end within {limit} s")

        # Warm-up: the first run starts the engines.
        for _ in range(20):
            wait_done(create(), limit=120)

        def commits():
            return store_commits(c)

        probe = create()
        wait_done(probe)
        rtt = []
        cpu0 = server_cpu()
        for _ in range(200):
            t0 = time.perf_counter()
            state(probe)
            rtt.append(time.perf_counter() - t0)
        # The server's CPU for one of this benchmark's reads, taken off the per-run figures.
        Meter.read_cpu = (server_cpu() - cpu0) / 200

        lat = []
        meter = Meter(commits)
        starts = EngineStarts()
        first = probe + 1
        t_seq = time.perf_counter()
        for _ in range(SEQUENTIAL):
            t0 = time.perf_counter()
            t = wait_done(create())
            lat.append(time.perf_counter() - t0)
            if t != "Completed":
                raise RuntimeError(f"a run ended {t}")
        lat.sort()
        pct = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))] * 1000
        print(f"sequential: {SEQUENTIAL} runs create-to-Completed p50 {pct(lat, 0.5):.2f} ms, p99 {pct(lat, 0.99):.2f} ms, "
              f"max {lat[-1] * 1000:.2f} ms (targets p50 < 3, p99 < 10); baseline: one run read over HTTP "
              f"p50 {statistics.median(rtt) * 1000:.2f} ms [{load_average()}]")
        print(meter.line(SEQUENTIAL))
        print(starts.line(db_path, first, SEQUENTIAL, time.perf_counter() - t_seq, places))

        meter = Meter(commits)
        starts = EngineStarts()
        first = create()
        wait_done(first)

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
            wait_done(run_id, limit=300, pause=0.002)
        secs = time.perf_counter() - t0
        print(f"burst: {len(ids)} runs created at once ({created:.2f} s to create) all Completed in {secs:.2f} s: "
              f"{len(ids) / secs:.0f} runs/s (target >= 1000); baseline: creating them {len(ids) / created:.0f} "
              f"runs/s [{load_average()}]")
        print(meter.line(len(ids)) + " (creating the run over HTTP included)")
        print(starts.line(db_path, first + 1, len(ids), secs, places, unserved=True))
        print(starts.pace)
        print(f"  engine start CPU (its imports): {alone * 1000:.0f} ms alone, {together * 1000:.0f} ms each "
              f"with eight starting at once")
        whole = min(8, os.cpu_count() or 1)
        print(f"  the processors: eight processes of pure computation at once get done the work of "
              f"{capacity:.1f} alone ({whole}.0 on these {os.cpu_count()} processors were each a whole one)")
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
