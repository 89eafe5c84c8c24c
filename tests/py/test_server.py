import http.client
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from tolvane import _core


def config(home, **extra):
    cfg = {"home": str(home), "host": "127.0.0.1", "port": 0, "version": "3.3.1"}
    cfg.update(extra)
    return json.dumps(cfg)


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def test_start_serve_and_stop(store):
    home = store.home
    srv = _core.Server.start(store, config(home))
    try:
        assert srv.port > 0
        assert srv.url == f"http://127.0.0.1:{srv.port}"
        status, body = get(srv.port, "/api/health")
        assert status == 200
        assert json.loads(body) == {"ok": True}

        discovery = os.path.join(home, "server.json")
        assert oct(os.stat(discovery).st_mode & 0o777) == oct(0o600)
        with open(discovery) as f:
            info = json.load(f)
        assert info["port"] == srv.port
        assert info["url"] == srv.url
        assert info["pid"] == os.getpid()
        assert info["auth"] is False and info["exposed"] is False
        assert info["socket"] is None and info["token_file"] is None
        assert srv.wait(0) is False
    finally:
        srv.stop()
    assert not os.path.exists(os.path.join(home, "server.json"))
    assert srv.wait(0) is True
    srv.stop()  # a second stop returns at once
    assert srv.port > 0 and srv.url.startswith("http://127.0.0.1:")


def test_stop_with_idle_keepalive_connection_is_prompt(store):
    srv = _core.Server.start(store, config(store.home))
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
    try:
        conn.request("GET", "/api/health")
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
        assert not resp.will_close  # the connection stays open and idle
        # The stop closes the idle connection rather than waiting for it (a generous bound that
        # tells an ending stop from one that hangs).
        t0 = time.monotonic()
        srv.stop()
        assert time.monotonic() - t0 < 20.0, "stop() waited for an idle keep-alive connection"
    finally:
        conn.close()
        srv.stop()


def test_second_server_on_same_port_fails(store):
    srv = _core.Server.start(store, config(store.home))
    try:
        with pytest.raises(RuntimeError, match=rf"^bind 127\.0\.0\.1:{srv.port}: "):
            _core.Server.start(store, config(store.home, port=srv.port))
        # The first server is unaffected.
        assert get(srv.port, "/api/health")[0] == 200
        assert os.path.exists(os.path.join(store.home, "server.json"))
    finally:
        srv.stop()


def test_start_argument_errors(store):
    cases = [
        ((object(), config(store.home)), TypeError, "store"),
        ((store, b"{}"), TypeError, "config"),
        ((store, "{"), ValueError, r"^invalid server config: .* at line 1 column"),
        ((store, config(store.home, auth_scope="API")), RuntimeError, r'^invalid auth_scope "API"'),
        ((store, config(store.home, auth_scope="all")), RuntimeError, r"requires enable_auth"),
    ]
    for args, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            _core.Server.start(*args)
    with pytest.raises(TypeError, match="timeout"):
        srv = _core.Server.start(store, config(store.home))
        try:
            srv.wait("soon")
        finally:
            srv.stop()


def test_wait_times_out_and_authenticator_guards_api(store):
    srv = _core.Server.start(store, config(store.home), authenticator=lambda cred: None)
    try:
        t0 = time.monotonic()
        assert srv.wait(0.2) is False
        assert time.monotonic() - t0 >= 0.15
        # An authenticator without a token: a token lives in memory and guards the API.
        assert get(srv.port, "/api/flows")[0] == 401
    finally:
        srv.stop()


def test_interpreter_exit_with_running_server(tmp_path):
    script = textwrap.dedent(
        f"""
        import json, sys
        from tolvane import _core
        store = _core.Store.open({str(tmp_path / 'home')!r})
        srv = _core.Server.start(store, json.dumps({{"home": store.home, "port": 0}}))
        print(srv.port, flush=True)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout.split()[0]) > 0
    assert not (tmp_path / "home" / "server.json").exists()


# A fresh process starts a server, then 16 threads each hold memory from malloc at once; glibc's
# report (malloc_info) lists the arenas in use. The server bounds them (main, one shared by the
# threads, and the store's two threads made before the server started it); a MALLOC_ARENA_MAX or
# glibc.malloc.arena_max tunable of the environment stays in force instead.
ARENAS_PROBE = textwrap.dedent(
    """
    import ctypes, json, sys, tempfile, threading
    from tolvane import _core
    store = _core.Store.open(sys.argv[1])
    srv = _core.Server.start(store, json.dumps({"home": store.home, "port": 0}))
    libc = ctypes.CDLL("libc.so.6")
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    held = threading.Barrier(17)
    done = threading.Barrier(17)
    def hold():
        p = libc.malloc(100000)
        held.wait(30)
        done.wait(30)
        libc.free(p)
    threads = [threading.Thread(target=hold) for _ in range(16)]
    for t in threads:
        t.start()
    held.wait(30)
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        fp = libc.fopen(f.name.encode(), b"w")
        libc.malloc_info(0, fp)
        libc.fclose(fp)
        report = open(f.name).read()
    done.wait(30)
    for t in threads:
        t.join()
    srv.stop()
    print(report.count("<heap nr="))
    """
)


@pytest.mark.parametrize("setting, most, least", [
    ({}, 4, 1),
    ({"MALLOC_ARENA_MAX": "32"}, 32, 17),
    ({"GLIBC_TUNABLES": "glibc.malloc.arena_max=32"}, 32, 17),
])
def test_server_bounds_malloc_arenas(tmp_path, setting, most, least):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("MALLOC_ARENA_MAX", None)
    env.pop("GLIBC_TUNABLES", None)
    env.update(setting)
    proc = subprocess.run([sys.executable, "-c", ARENAS_PROBE, str(tmp_path / "home")], env=env,
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    arenas = int(proc.stdout.split()[-1])
    assert least <= arenas <= most, proc.stdout
