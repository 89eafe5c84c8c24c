"""Restarts of a working server: `tolvane serve` over a folder of task flows, stopped again and again
while runs are in the middle of a task, half the time with SIGTERM and half with SIGKILL, and
started again a moment later on the same home (a new pid, port and token file each time).

    PYTHONPATH=python python3 bench/restart_soak.py [--restarts 20] [--engines 3]

Prints the runs started, the restarts of each kind and how many came while a task ran, the
crashed runs and crash reruns in the home, the runs that ended Completed in their first attempt
with no crash, and the runs started by state."""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request

from tolvane import engine as engine_mod

FLOWS = textwrap.dedent('''
    import time
    from tolvane import flow, task

    @task
    def step(i: int, seconds: float) -> int:
        time.sleep(seconds)
        print(f"step {i} done")
        return i

    @flow
    def chain(steps: int = 4, seconds: float = 1.5) -> int:
        return sum(step(i, seconds) for i in range(steps))
''')


def api(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read() or b"null")


def start(folder, home, log, gone, wait_secs):
    env = dict(os.environ, TOLVANE_HOME=home, TOLVANE_RESTART_WAIT_SECS=str(wait_secs))
    proc = subprocess.Popen([sys.executable, "-m", "tolvane", "serve", folder, "--port", "0"],
                            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        info = engine_mod.read_discovery(home)
        if info and info != gone and info.get("pid") == proc.pid:
            return proc, info, int(info["url"].rstrip("/").rsplit(":", 1)[1])
        time.sleep(0.05)
    raise SystemExit("the server did not start")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--restarts", type=int, default=20)
    ap.add_argument("--engines", type=int, default=3)
    ap.add_argument("--wait", type=int, default=60, help="restart_wait_secs of the server")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tolvane-restarts-")
    folder, home = os.path.join(root, "flows"), os.path.join(root, "home")
    os.mkdir(folder)
    with open(os.path.join(folder, "chained.py"), "w") as f:
        f.write(FLOWS)
    with open(os.path.join(folder, "tolvane.toml"), "w") as f:
        f.write(f"[server]\nmax_engines = {args.engines}\n")
    log = open(os.path.join(root, "serve.log"), "a")
    proc, info, port = start(folder, home, log, None, args.wait)
    flow_id = api(port, "GET", "/api/flows")[0]["id"]
    runs, kinds, mid_task = [], {"SIGTERM": 0, "SIGKILL": 0}, 0
    try:
        def top_up():
            active = [r for r in api(port, "GET", "/api/runs?limit=200")["items"]
                      if r["state"]["type"] in ("Scheduled", "Pending", "Running")]
            for _ in range(args.engines - len(active)):
                runs.append(api(port, "POST", f"/api/flows/{flow_id}/runs", {"parameters": {}})["id"])

        for n in range(args.restarts):
            top_up()
            time.sleep(1.0 + (n % 3) * 0.7)
            # The stop comes while a task runs (waited for at most 10 s more, runs topped up).
            until = time.monotonic() + 10
            while time.monotonic() < until:
                if api(port, "GET", "/api/task-runs?state_type=Running&limit=50")["items"]:
                    mid_task += 1
                    break
                top_up()
                time.sleep(0.1)
            how = "SIGTERM" if n % 2 == 0 else "SIGKILL"
            proc.send_signal(signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
            proc.wait(timeout=60)
            kinds[how] += 1
            time.sleep(1.0 + (n % 2))
            proc, info, port = start(folder, home, log, info, args.wait)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            done = [api(port, "GET", f"/api/runs/{r}") for r in runs]
            if all(r["state"]["type"] in ("Completed", "Failed", "Cancelled", "Crashed") for r in done):
                break
            time.sleep(0.5)
        every = api(port, "GET", "/api/runs?limit=500")["items"]
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    mine = [r for r in every if r["id"] in runs]
    reruns = [r for r in every if r.get("parent_run_id") is not None]
    states = {}
    for r in mine:
        states[r["state"]["type"]] = states.get(r["state"]["type"], 0) + 1
    first = sum(r["state"]["type"] == "Completed" and r["attempt"] == 0 and r["crash_count"] == 0 for r in mine)
    print(json.dumps({
        "runs": len(runs), "restarts": kinds, "restarts_with_a_task_running": mid_task,
        "crashes": sum(r["state"]["type"] == "Crashed" for r in every), "crash_reruns": len(reruns),
        "completed_in_first_attempt": first, "states": states,
        "log": os.path.join(root, "serve.log"),
    }, indent=2))


if __name__ == "__main__":
    main()
