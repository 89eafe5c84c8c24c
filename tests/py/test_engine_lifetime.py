"""An engine spawned by a server ends soon after that server's process ends, whatever it is doing,
and never goes on to serve another server under the old server's engine id."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import child_env

# Stands in for the server: spawns one engine as the server does (with its own pid in
# TOLVANE_SERVER_PID), prints the engine's pid and waits to be killed.
SPAWNER = textwrap.dedent('''
    import os, subprocess, sys, time
    home, source_dir, module, log = sys.argv[1:5]
    env = dict(os.environ, TOLVANE_SERVER_PID=str(os.getpid()), TOLVANE_HOME=home)
    with open(log, "w") as err:
        p = subprocess.Popen([sys.executable, "-m", "tolvane.engine", "--engine-id", "engine-old-1",
                              "--source-dir", source_dir, "--module", module],
                             env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    print(p.pid, flush=True)
    time.sleep(600)
''')


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def write_discovery(home, pid):
    # A record that names a live process: a server that came up on the same home.
    (home / "server.json").write_text(json.dumps({"url": "http://127.0.0.1:9/", "pid": pid,
                                                  "started_at": 1}))


@pytest.mark.parametrize("phase", ["starting", "importing"])
def test_an_engine_ends_soon_after_the_server_that_spawned_it(tmp_path, phase):
    home = tmp_path / "home"
    home.mkdir()
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "slow_import.py").write_text("import time\ntime.sleep(120)\n")
    log = tmp_path / "engine.log"
    spawner = subprocess.Popen([sys.executable, "-c", SPAWNER, str(home), str(flows), "slow_import", str(log)],
                               env=child_env(), stdout=subprocess.PIPE, text=True)
    if phase == "importing":
        write_discovery(home, spawner.pid)  # the engine finds its server and imports the flows
    engine_pid = int(spawner.stdout.readline())
    try:
        time.sleep(3.0 if phase == "importing" else 0.5)
        spawner.kill()
        spawner.wait(timeout=30)
        # A new server on the same home: the old engine must not take it as its own.
        write_discovery(home, os.getpid())
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and alive(engine_pid):
            time.sleep(0.1)
        assert not alive(engine_pid), "the engine outlived its server by 20 s: " + log.read_text()
        assert "the server is gone" in log.read_text()
    finally:
        if alive(engine_pid):
            os.kill(engine_pid, signal.SIGKILL)
        if spawner.poll() is None:
            spawner.kill()
            spawner.wait()
