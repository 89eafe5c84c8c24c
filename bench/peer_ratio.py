"""This release beside the non-durable peer of ../shared/peers (its scripts run as its README
says), alternately on the same cores: `bench/engine_e2e_bench.py` and the peer's `run_celery.sh`
one after the other, ROUNDS times (default 2), and for each pair the ratios this / the peer of

- the burst's rate (runs a second against tasks a second),
- the CPU per unit of work in the burst (ours: the server's threads and the engines per run, the
  run's creation over HTTP included; the peer's: its worker tree and its broker per task, from the
  cores they kept busy over the burst),
- one after another, p50 and p99 (create to Completed against submit to result).

Each round prints both sides' lines and the load average at its start. Run from a checkout after
`make build`, on a quiet machine, with the peer installed (../shared/peers/README.md):

    PYTHONPATH=python python3 bench/peer_ratio.py [ROUNDS]

CORES (default 0-7) are the processors both sides run on; PEERS_DIR the peer's folder when it is not
../shared/peers beside the checkout.
"""
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The peer's scripts: ../shared/peers beside the checkout, or PEERS_DIR.
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "shared", "peers"))
CORES = os.environ.get("CORES", "0-7")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ours():
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", os.path.join(HERE, "..", "python"))
    out = subprocess.run(["taskset", "-c", CORES, sys.executable, os.path.join(HERE, "engine_e2e_bench.py")],
                         env=env, capture_output=True, text=True, check=True).stdout
    seq = re.search(r"p50 ([\d.]+) ms, p99 ([\d.]+) ms", out)
    burst = re.search(r"Completed in [\d.]+ s: (\d+) runs/s", out)
    per_run = re.findall(r"server CPU (\d+) us .*?engine CPU (\d+) us", out)
    if not (seq and burst and len(per_run) == 2):
        raise RuntimeError("unexpected output of engine_e2e_bench.py:\n" + out)
    server, engines = (int(x) for x in per_run[1])
    return {"rate": float(burst.group(1)), "cpu_us": server + engines, "p50": float(seq.group(1)),
            "p99": float(seq.group(2)), "text": out}


def peer():
    out = subprocess.run(["taskset", "-c", CORES, "bash", "run_celery.sh", "1"], cwd=PEERS,
                         capture_output=True, text=True, check=True).stdout
    burst = re.search(r"([\d.]+) tasks/s \(submit [\d.]+/s\) cores busy client/workers/redis \(([\d.]+), ([\d.]+), "
                      r"([\d.]+)\)", out)
    lat = re.search(r"latency p50 ([\d.]+) ms p99 ([\d.]+) ms", out)
    if not (burst and lat):
        raise RuntimeError("unexpected output of run_celery.sh:\n" + out)
    rate = float(burst.group(1))
    busy = float(burst.group(3)) + float(burst.group(4))  # the worker tree and the broker
    return {"rate": rate, "cpu_us": busy / rate * 1e6, "p50": float(lat.group(1)), "p99": float(lat.group(2)),
            "text": out}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    ratios = {"rate": [], "cpu_us": [], "p50": [], "p99": []}
    for i in range(rounds):
        print(f"round {i + 1} [load average {load_average()}]")
        a = ours()
        print("  ours: " + " | ".join(line.strip() for line in a["text"].splitlines()
                                     if line.startswith(("sequential", "burst", "  per run"))))
        b = peer()
        print("  the peer: " + " | ".join(line.strip() for line in b["text"].splitlines() if "run 1:" in line))
        for k in ratios:
            ratios[k].append(a[k] / b[k])
        print(f"  ours / the peer: burst {a['rate'] / b['rate']:.2f}, CPU per unit {a['cpu_us']:.0f} / "
              f"{b['cpu_us']:.0f} us = {a['cpu_us'] / b['cpu_us']:.2f}, p50 {a['p50'] / b['p50']:.2f}, "
              f"p99 {a['p99'] / b['p99']:.2f} [load average {load_average()}]")
    print("medians of the rounds' ratios: " + ", ".join(f"{k} {statistics.median(v):.2f}" for k, v in ratios.items())
          + " (goals: burst >= 2, CPU per unit <= 1, p50 and p99 <= 1)")


if __name__ == "__main__":
    main()
