"""What an engine's start costs before it serves: the CPU (user and system, from wait4) of
`python -c "import tolvane.engine"`, and of a bare `python -c pass` beside it (the interpreter's
own start), each START_ROUNDS times (default 40), interleaved; the medians and quartiles are
printed with the load average. START_BASELINE=DIR (the `python` directory of another checkout,
built) measures that package too, interleaved with this one, and prints the ratio.

Pin it to one core for steadier figures: taskset -c 3 python3 bench/engine_start_bench.py

Run from a checkout after `make build`: PYTHONPATH=python python3 bench/engine_start_bench.py
"""
import os
import statistics
import subprocess
import sys

ROUNDS = int(os.environ.get("START_ROUNDS", "40"))
HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")


def load_average():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def cpu_ms(code, path):
    env = dict(os.environ, PYTHONPATH=path) if path else dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-c", code], env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{code!r} with PYTHONPATH={path} ended with {proc.returncode}")
    return (usage.ru_utime + usage.ru_stime) * 1000


def summary(values):
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):6.1f} ms (quartiles {q[0]:.1f} to {q[2]:.1f})"


def main():
    cases = [("python -c pass", "pass", None), ("import tolvane.engine", "import tolvane.engine", HERE)]
    baseline = os.environ.get("START_BASELINE")
    if baseline:
        cases.append(("import tolvane.engine, baseline", "import tolvane.engine", baseline))
    print(f"{ROUNDS} rounds, {load_average()} at the start")
    figures = {name: [] for name, _, _ in cases}
    for _ in range(ROUNDS):
        for name, code, path in cases:
            figures[name].append(cpu_ms(code, path))
    for name, _, _ in cases:
        print(f"{name:34} {summary(figures[name])}")
    bare = statistics.median(figures["python -c pass"])
    ours = statistics.median(figures["import tolvane.engine"])
    print(f"{'the package':34} median {ours - bare:6.1f} ms above the bare interpreter")
    if baseline:
        theirs = statistics.median(figures["import tolvane.engine, baseline"])
        print(f"{'the baseline package':34} median {theirs - bare:6.1f} ms above the bare interpreter; "
              f"this one / the baseline {(ours - bare) / (theirs - bare):.2f} (whole process {ours / theirs:.2f})")
    print(load_average() + " at the end")


if __name__ == "__main__":
    main()
