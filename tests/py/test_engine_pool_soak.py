"""Real engines of three flow modules sharing two engine places: hundreds of runs queued in a
random order all complete, the pool keeps going (no long stretch without a run ending), never
more runs are Running at once than the ceiling allows, and never more engine processes live than
the ceiling and the one successor a pool of two may start ahead of an engine near its run limit."""
import json
import os
import random
import sys
import textwrap
import threading
import time

from tolvane import _core

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from conftest import call, register_flows, start_server, wait_for  # noqa: E402

RUNS = 300
CEILING = 2
AHEAD = 1  # successors started ahead at once: a quarter of the ceiling, one at least


def engine_children():
    """The engine processes that are children of this process (the in-process server's), not
    counting those that have ended and wait to be reaped."""
    me = str(os.getpid())
    found = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            if status.get("PPid", "").strip() != me or status.get("State", "").startswith("Z"):
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"tolvane.engine" in f.read():
                    found += 1
        except (OSError, ValueError):
            continue  # ended while we looked
    return found


def test_runs_of_three_modules_in_random_order_share_two_engines(tmp_path, engine_path, monkeypatch):
    monkeypatch.delenv("TOLVANE_TOKEN", raising=False)
    flows = tmp_path / "flows"
    flows.mkdir()
    # Module names of this test alone: registering imports them into this process, where another
    # test's module of the same name would otherwise be found in sys.modules.
    for module, pause in (("soak_slow_import", 0.3), ("soak_plain", 0), ("soak_third", 0)):
        (flows / f"{module}.py").write_text(textwrap.dedent(f'''
            import time
            from tolvane import flow
            time.sleep({pause})

            @flow
            def {module}_work():
                pass
        '''))
    store = _core.Store.open(str(tmp_path / "home"))
    ids = {}
    for module in ("soak_slow_import", "soak_plain", "soak_third"):
        ids.update(register_flows(store, flows, module, project="soak"))
    srv = start_server(store, None, list(ids.values()), max_engines=CEILING)

    most, most_running = [0], [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            most[0] = max(most[0], engine_children())
            running = json.loads(store.list_runs(json.dumps({"state_type": "Running", "limit": 500})))["items"]
            most_running[0] = max(most_running[0], len(running))
            stop.wait(0.02)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        flows_in_order = [f for f in ids.values() for _ in range(RUNS // len(ids))]
        random.Random(11).shuffle(flows_in_order)
        runs = []
        for i, flow_id in enumerate(flows_in_order):
            status, body = call(srv.port, "POST", f"/api/flows/{flow_id}/runs", {"name": f"soak-{i}"})
            assert status == 201, body
            runs.append(json.loads(body)["id"])

        # Progress: the longest stretch in which runs were waiting and none ended.
        done, last_change, longest_stall = 0, time.monotonic(), 0.0
        deadline = time.monotonic() + 240
        states = {}
        while time.monotonic() < deadline:
            states = {r: json.loads(store.get_run(r))["state"]["type"] for r in runs}
            now_done = sum(1 for t in states.values() if t in ("Completed", "Failed", "Crashed", "Cancelled"))
            now = time.monotonic()
            if now_done != done:
                done, last_change = now_done, now
            longest_stall = max(longest_stall, now - last_change)
            if done == len(runs):
                break
            time.sleep(0.25)
        not_completed = {r: t for r, t in states.items() if t != "Completed"}
        assert not not_completed, f"{len(not_completed)} runs did not complete: {list(not_completed.items())[:5]}"
        # A few engine start times at most, generously, on a loaded machine.
        assert longest_stall < 30, f"no run ended for {longest_stall:.1f} s"
        assert most_running[0] <= CEILING, f"{most_running[0]} runs were Running at once"
        assert most[0] <= CEILING + AHEAD, f"{most[0]} engine processes were alive at once"
    finally:
        stop.set()
        watcher.join(timeout=5)
        srv.stop()
    # The server's own engines are gone with it.
    assert wait_for(lambda: engine_children() == 0, timeout=30)
