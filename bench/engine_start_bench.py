"""What an engine's start costs before it serves: the CPU (user and system, from wait4) of
`python -c "import tolvane.engine"`, and of a bare `python -c pass` beside it (the interpreter's
own start), each START_ROUNDS times (default 40), interleaved; the medians and quartiles are
printed with the load average. START_BASELINE=DIR (the `python` directory of another checkout,
built) measures that package too, interleaved with this one, and prints the ratio.

A real engine runs as `python -m tolvane.engine`, which imports runpy (and importlib.util,
contextlib, functools, collections and warnings with it) before the package, and does its own
work and the interpreter's exit after: the figures also give an engine's whole life that way, its
start, `main`, the import of a no-op flow, one work request and its exit, against a stub server
in this process that answers every request with no run and "exit" (`python -m tolvane.engine`,
its CPU from wait4 as above).

Pin it to one core for steadier figures: taskset -c 3 python3 bench/engine_start_bench.py

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/engine_start_bench.py
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading

from engine_e2e_bench import current_bytecode

ROUNDS = int(os.environ.get("START_ROUNDS", "40"))
HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")


def load_average():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def cpu_ms(code, path, argv=None, env=None):
    env = dict(env or os.environ, PYTHONPATH=path) if path else dict(env or os.environ)
    proc = subprocess.Popen([sys.executable] + (argv or ["-c", code]), env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{code!r} with PYTHONPATH={path} ended with {proc.returncode}")
    return (usage.ru_utime + usage.ru_stime) * 1000


class StubServer(http.server.BaseHTTPRequestHandler):
    """Answers every request as a server with no work for an engine that is to end."""
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        body = b'{"run":null,"exit":true}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


def engine_life():
    """The command line and environment of an engine whose server is the stub in this process."""
    stub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StubServer)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    tmp = tempfile.mkdtemp(prefix="tolvane-start-")
    home, flows = os.path.join(tmp, "home"), os.path.join(tmp, "flows")
    os.makedirs(home)
    os.makedirs(flows)
    with open(os.path.join(flows, "noop.py"), "w") as f:
        f.write("from tolvane import flow\n\n\n@flow\ndef noop():\n    return None\n")
    with open(os.path.join(home, "server.json"), "w") as f:
        json.dump({"url": f"http://127.0.0.1:{stub.server_port}", "pid": os.getpid(), "started_at": 1}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVANE_")}
    env["TOLVANE_HOME"] = home
    argv = ["-m", "tolvane.engine", "--engine-id", "engine-start-0", "--source-dir", flows, "--module", "noop"]
    return argv, env


def summary(values):
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):6.1f} ms (quartiles {q[0]:.1f} to {q[2]:.1f})"


def main():
    # Both packages' compiled modules brought up to date, as `make build` does: with
    # PYTHONDONTWRITEBYTECODE set, a module edited since its last compile is compiled again at
    # every start, and that compile would be measured as the start.
    for path in filter(None, (HERE, os.environ.get("START_BASELINE"))):
        current_bytecode(os.path.join(path, "tolvane"))
    life, life_env = engine_life()
    cases = [("python -c pass", "pass", None), ("import tolvane.engine", "import tolvane.engine", HERE),
             ("an engine's life (-m)", None, HERE)]
    baseline = os.environ.get("START_BASELINE")
    if baseline:
        cases += [("import tolvane.engine, baseline", "import tolvane.engine", baseline),
                  ("an engine's life (-m), baseline", None, baseline)]
    print(f"{ROUNDS} rounds, {load_average()} at the start")
    figures = {name: [] for name, _, _ in cases}
    for _ in range(ROUNDS):
        for name, code, path in cases:
            figures[name].append(cpu_ms(code, path) if code else cpu_ms(None, path, life, life_env))
    for name, _, _ in cases:
        print(f"{name:34} {summary(figures[name])}")
    bare = statistics.median(figures["python -c pass"])
    ours = statistics.median(figures["import tolvane.engine"])
    print(f"{'the package':34} median {ours - bare:6.1f} ms above the bare interpreter")
    if baseline:
        theirs = statistics.median(figures["import tolvane.engine, baseline"])
        print(f"{'the baseline package':34} median {theirs - bare:6.1f} ms above the bare interpreter; "
              f"this one / the baseline {(ours - bare) / (theirs - bare):.2f} (whole process {ours / theirs:.2f})")
        pairs = [a / b for a, b in zip(figures["an engine's life (-m)"], figures["an engine's life (-m), baseline"])]
        q = statistics.quantiles(pairs, n=4)
        print(f"{'the lives, this one / the baseline':34} median of the rounds' ratios {statistics.median(pairs):.3f} "
              f"(quartiles {q[0]:.3f} to {q[2]:.3f})")
    print(load_average() + " at the end")


if __name__ == "__main__":
    main()
