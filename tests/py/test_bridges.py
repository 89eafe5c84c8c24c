"""The Python bridges that server threads call: custom routes, the authenticator and code rules.
The route, authenticator and rule bridges are called directly from a thread without the
interpreter lock through a probe module linked with the core library of the CMake build in
./build; one custom route is also answered end to end by a running server."""
import http.client
import json
import subprocess

import pytest

from tolvane import _core


@pytest.fixture(scope="module")
def probe(build_probe):
    return build_probe("_bridges_probe", ["src/py/bridges.cpp", "tests/py/test_bridges_probe.cpp"], core=True)


def call_route(probe, answer):
    return probe.dispatch(lambda *a: answer, 0, "GET", "/x", [], "", [], b"")


def test_route_gets_seven_positional_arguments(probe):
    seen = []

    def handler(*args, **kwargs):
        seen.append((args, kwargs))
        return (201, [("x-a", "1"), ("x-a", "2")], b"made")

    res = probe.dispatch(handler, 3, "POST", "/items/{id}", [("id", "7")], "q=1&q=2",
                         [("host", "h"), ("x-k", "a"), ("x-k", "b")], b"\x00body")
    assert res == (201, [("x-a", "1"), ("x-a", "2")], b"made")
    assert seen == [((3, "POST", "/items/{id}", [("id", "7")], "q=1&q=2",
                      [("host", "h"), ("x-k", "a"), ("x-k", "b")], b"\x00body"), {})]


@pytest.mark.parametrize("answer, body", [
    ((200, [], b"ok"), b"ok"),
    ((200, (), b"ok"), b"ok"),
    ((200, [], bytearray(b"ok")), b"ok"),
    ((200, [], [111, 107]), b"ok"),
    ((True, [], b""), b""),
    ((200, [], b"ok", "ignored"), b"ok"),
])
def test_route_answers_accepted(probe, answer, body):
    status, headers, got = call_route(probe, answer)
    assert (status, headers, got) == (int(answer[0]), [], body)


@pytest.mark.parametrize("answer, word", [
    ([200, [], b"ok"], "TypeError"),              # not a tuple
    ((200,), "IndexError"),                       # too short
    ((70000, [], b""), "OverflowError"),
    ((-1, [], b""), "OverflowError"),
    (("200", [], b""), "TypeError"),
    ((200, [["a", "b"]], b""), "TypeError"),      # a header as a list
    ((200, [("a", 1)], b""), "TypeError"),
    ((200, "ab", b""), "TypeError"),
    ((200, [], "text"), "TypeError"),
    ((200, [], [256]), "ValueError"),
])
def test_route_answers_refused(probe, answer, word, capfd):
    status, headers, body = call_route(probe, answer)
    assert status == 500 and headers == [("content-type", "application/json")]
    error = json.loads(body)["error"]
    assert error.startswith("bad dispatcher response: " + word + ": ")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("exc, text", [(KeyError("boom"), "KeyError: 'boom'"), (SystemExit(3), "SystemExit: 3")])
def test_route_that_raises_prints_traceback(probe, capfd, exc, text):
    def handler(*args):
        raise exc

    res = probe.dispatch(handler, 0, "GET", "/x", [], "", [], b"")
    assert res == (500, [("content-type", "application/json")], b'{"error":"handler failed"}')
    err = capfd.readouterr().err
    assert "Traceback" in err and text in err  # and, for SystemExit, the process goes on


def test_non_callable_dispatcher(probe, capfd):
    res = probe.dispatch(42, 0, "GET", "/x", [], "", [], b"")
    assert res[0] == 500 and res[2] == b'{"error":"handler failed"}'
    assert "TypeError" in capfd.readouterr().err


def test_authenticator_answers(probe, capfd):
    assert probe.authenticate(lambda c: "ana" if c == "secret" else None, "secret") == "ana"
    assert probe.authenticate(lambda c: "ana" if c == "secret" else None, "other") is None
    assert probe.authenticate(lambda c: "", "secret") is None
    assert capfd.readouterr().err == ""
    assert probe.authenticate(lambda c: 5, "secret") is None
    assert capfd.readouterr().err == (
        "tolvane: the authenticator returned int, expected str or None; rejecting the credential\n")
    assert probe.authenticate(lambda c: 1 / 0, "secret") is None
    assert "ZeroDivisionError" in capfd.readouterr().err


def test_rule_bridge(probe, capfd):
    seen = []

    def rules(callable_text, event, run):
        seen.append((callable_text, event, run))
        return {"obj": '{"b": 1, "a": [true]}', "bad": "{} x", "none": None, "int": 3}[callable_text]

    event = '{"name":"run.completed","seq":4}'
    assert probe.rule_call(rules, "obj", event, "null") == (True, '{"a":[true],"b":1}')
    for name in ("bad", "none", "int"):
        assert probe.rule_call(rules, name, event, '{"id":1}') == (True, "null")
    assert seen[0] == ("obj", event, "null")
    assert seen[1][2] == '{"id":1}'
    assert capfd.readouterr().err == ""

    def failing(*args):
        raise ValueError("no such function")

    assert probe.rule_call(failing, "mod:fn", event, "null") == (False, "ValueError: no such function")
    assert "Traceback" in capfd.readouterr().err

    def exiting(*args):
        raise SystemExit("bye")

    assert probe.rule_call(exiting, "mod:fn", event, "null") == (False, "SystemExit: bye")
    assert probe.authenticate(exiting, "secret") is None


def test_custom_route_served(tmp_path):
    store = _core.Store.open(str(tmp_path / "home"))
    calls = []

    def dispatcher(route, method, path, params, query, headers, body):
        calls.append((route, method, path, params, query, body))
        return (202, [("X-Made", "yes")], b"hello " + body)

    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "version": "3.3.1",
           "custom_routes": [{"id": 9, "method": "POST", "path": "/hooks/{name}"}]}
    srv = _core.Server.start(store, json.dumps(cfg), dispatcher)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
        conn.request("POST", "/hooks/deploy?x=1", body=b"there")
        resp = conn.getresponse()
        assert (resp.status, resp.getheader("x-made"), resp.read()) == (202, "yes", b"hello there")
        conn.close()
    finally:
        srv.stop()
    assert calls == [(9, "POST", "/hooks/{name}", [("name", "deploy")], "x=1", b"there")]


def test_interpreter_exit_while_routes_are_called(tmp_path):
    import os
    import sys
    import textwrap
    script = textwrap.dedent(f"""
        import http.client, json, threading, time
        from tolvane import _core
        store = _core.Store.open({str(tmp_path / 'home')!r})
        def dispatcher(*args):
            time.sleep(0.02)
            return (200, [], b"ok")
        cfg = {{"home": store.home, "port": 0, "custom_routes": [{{"id": 1, "method": "GET", "path": "/slow"}}]}}
        srv = _core.Server.start(store, json.dumps(cfg), dispatcher)
        def hammer():
            while True:
                try:
                    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
                    c.request("GET", "/slow")
                    c.getresponse().read()
                    c.close()
                except OSError:
                    pass
        for _ in range(4):
            threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.5)
        print("exiting", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == b"exiting"
