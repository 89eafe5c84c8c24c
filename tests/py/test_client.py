"""The Python class Client against a small scripted HTTP server on 127.0.0.1."""

import json
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from tolvane import _core

PYTHON_DIR = str(Path(__file__).resolve().parents[2] / "python")
TASK = "0190b0c4-1234-7abc-8def-0123456789ab"


class Script:
    """Answers by path; records (path, headers, body) of every request."""

    def __init__(self):
        self.requests = []
        self.answers = {}
        self.delay = 0.0
        self.lock = threading.Lock()


@pytest.fixture
def server():
    script = Script()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self, body):
            with script.lock:
                script.requests.append((self.path, dict(self.headers), body))
            if script.delay:
                time.sleep(script.delay)
            status, text = script.answers.get(self.path, (200, "{}"))
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self._answer(json.loads(self.rfile.read(n)))

        def do_GET(self):
            self._answer(None)

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    script.url = f"http://127.0.0.1:{httpd.server_address[1]}/"
    yield script
    httpd.shutdown()
    httpd.server_close()


def test_reports_are_numbered_and_flushed(server):
    server.answers["/api/engine/report"] = (200, '{"last_seq": 100, "cancel": true}')
    client = _core.Client(server.url, "eng", token="tok")
    try:
        client.begin_run(3, 40)
        client.log(3, "not-a-uuid", 20, "flow", 1, "one")
        client.log(3, TASK.upper(), 20, "flow", 2, "two")
        client.task_run_created(3, TASK, "t", "t", "t-0", parents=["bad", TASK])
        client.emit_event(3, "my.event")
        assert client.flush(3) is True
        assert client.cancel_requested(3) is True
        reports = [r for r in server.requests if r[0] == "/api/engine/report"]
        events = [e for r in reports for e in r[2]["events"]]
        assert [e["seq"] for e in events] == [41, 42, 43]
        assert [len(l["task_run_external_id"] or "") for l in events[0]["logs"]] == [0, 36]
        assert events[1]["parents"] == [TASK]
        assert events[2] == {"kind": "custom", "name": "my.event", "payload": {},
                             "seq": 43, "task_run_external_id": None}
        assert reports[0][1]["authorization"] == "Bearer tok"
    finally:
        client.close()


def test_work_transition_and_plain_calls(server):
    server.answers["/api/engine/work"] = (200, '{"run": {"run_id": 7, "lease": 3}, "exit": false}')
    server.answers["/api/runs/7/transition"] = (409, '{"reason": "terminal", "current": {"type": "Completed"}}')
    server.answers["/html"] = (404, "<html></html>")
    client = _core.Client(server.url, "eng")
    try:
        work = client.get_work(123, "/src", "flows")
        assert work == '{"exit":false,"run":{"lease":3,"run_id":7}}'
        assert client._get_work_answer(123, "/src", "flows") == json.loads(work)
        accepted, body = client.transition_run(7, "Completed", message="done")
        assert accepted is False and json.loads(body)["reason"] == "terminal"
        path, headers, sent = server.requests[-1]
        assert headers["x-tolvane-lease"] == "3"
        assert sent == {"type": "Completed", "name": "Completed", "message": "done",
                        "details": {}, "force": False}
        assert client.get("/html") == (404, "null")
        with pytest.raises(ValueError):
            client.transition_run(7, "Done")
    finally:
        client.close()


@pytest.mark.parametrize("status, text", [
    (200, '{"id": 7, "state": {"type": "Running", "name": "Running"}, "flow_id": 2}'),
    (409, '{"reason": "terminal", "current": {"type": "Completed"}, "error": "x"}'),
    (409, "not json"),
    (500, '{"error": "boom"}'),
])
def test_a_transition_without_the_accepted_answer_matches_transition_run(server, status, text):
    # The engine's form: the same request and the same refusal, only an accepted answer's text is
    # left unread (None).
    server.answers["/api/runs/7/transition"] = (status, text)
    client = _core.Client(server.url, "eng")
    try:
        def outcome(method):
            try:
                return method(7, "Paused", "Sleeping", "zzz", '{"index": 0}')
            except RuntimeError as err:
                return "error", str(err)
        full = outcome(client.transition_run)
        quick = outcome(client._transition_run_refusal)
        assert server.requests[-1] == server.requests[-2]
    finally:
        client.close()
    if status < 300:
        assert full[0] is True and json.loads(full[1])["id"] == 7
        assert quick == (True, None)
    else:
        assert quick == full and (status == 500) == (full[0] == "error")


def test_network_waits_release_the_interpreter_lock(server):
    server.delay = 1.0
    client = _core.Client(server.url, "eng")
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        client.get("/slow")
    finally:
        stop.set()
        t.join()
        client.close()
    assert len(ticks) > 20


def test_interpreter_exit_with_a_live_client_neither_hangs_nor_crashes():
    code = (
        "from tolvane import _core\n"
        "c = _core.Client('http://127.0.0.1:9/', 'eng')\n"
        "c.begin_run(1)\n"
        "c.log(1, None, 20, 'x', 1, 'pending')\n"
        "d = _core.Client('http://127.0.0.1:9/', 'eng2')\n"
        "del d\n"
        "import time; time.sleep(0.3)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], env={"PYTHONPATH": PYTHON_DIR},
                          capture_output=True, timeout=30)
    assert proc.returncode == 0, proc.stderr


def test_plain_http_never_loads_libcurl_and_https_still_goes_through_it(server):
    # An engine talks plain http to its server with the client's own connections: neither the
    # import nor its requests map libcurl, which is loaded the first time an https request needs it.
    code = (
        "import socket, sys\n"
        "from tolvane import _core\n"
        "def curl_mapped():\n"
        "    return 'libcurl' in open('/proc/self/maps').read()\n"
        "c = _core.Client(sys.argv[1], 'eng')\n"
        "assert c.get('/api/health') == (200, '{}'), c.get('/api/health')\n"
        "assert not curl_mapped(), 'libcurl mapped by a plain http client'\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()\n"
        "t = _core.Client(f'https://127.0.0.1:{port}/', 'eng2')\n"
        "try:\n"
        "    t.get('/api/health')\n"
        "except RuntimeError as err:\n"
        "    print(err)\n"
        "assert curl_mapped(), 'an https request did not load libcurl'\n"
        "c.close(); t.close()\n"
    )
    proc = subprocess.run([sys.executable, "-c", code, server.url], env={"PYTHONPATH": PYTHON_DIR},
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    # libcurl's own account of the refused connection, not a client that could not be set up.
    assert "Couldn't connect to server" in proc.stdout, proc.stdout



# The engine takes its work answers (and its discovery file) as objects the core builds: they are
# what json.loads made of the text the core wrote before, to the type and the members' order (repr
# tells 1 from 1.0 and True, -0.0 from 0.0). The texts are the server's; the core reads them first.
@pytest.mark.parametrize("text", [
    '{"run": {"run_id": 7, "parameters": {"n": 3, "x": 2.5, "ok": true, "none": null}}, "exit": false}',
    '[0, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]',
    '[1.0, -0.0, 0.1, 1e300, 5e-324, 2.5e-7, 1e16, 123456789012345678901234567890]',
    '[1e400]',
    '{"s": "caf\\u00e9 \\ud83d\\ude00 \\"q\\" \\\\ \\n\\u0000", "raw": "é😀", "": [], "z": {}, "a": [[[]]]}',
    '{"b": 1, "a": 2, "b": 3}',
    '"text"', '12', 'null', '',
])
def test_work_answer_objects_are_what_json_loads_made_of_the_text(server, text):
    server.answers["/api/engine/work"] = (200, text)
    client = _core.Client(server.url, "eng")
    try:
        before = json.loads(client.get_work(123, "/src", "flows"))
        assert repr(client._get_work_answer(123, "/src", "flows")) == repr(before)
    finally:
        client.close()
    if text and before is not None:
        assert repr(_core._parse_json(text)) == repr(before)


def test_parse_json_refuses_what_is_not_json():
    for text in ["", "{", "[1,]", "nan", "{'a': 1}", "[1] 2"]:
        with pytest.raises(ValueError):
            _core._parse_json(text)
