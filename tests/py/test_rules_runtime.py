"""The rules runtime end to end: a real server, real engines, a local webhook receiver, a local
SMTP server (plain and STARTTLS), expectations and clock rules across a server restart."""
import base64
import email
import email.policy
import hashlib
import hmac
import http.server
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tolvane import _core
from conftest import call, call_json, start_server, wait_for


def events(store, name):
    page = json.loads(store.query_events(json.dumps({"name": name, "ascending": True, "limit": 500})))
    return page["items"]


def db_rows(store, sql, *args):
    con = sqlite3.connect(f"file:{os.path.join(store.home, 'db.sqlite')}?mode=ro", uri=True)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def register(store, flows_dir, name="boom", project="test"):
    return store.upsert_flow(project, name, "jobs", str(flows_dir), None, "[]", "{}", "{}", None)


@pytest.fixture
def flows_dir(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "jobs.py").write_text(textwrap.dedent('''
        from tolvane import flow

        @flow
        def boom():
            raise RuntimeError("it broke")
    '''))
    return d


# ---------------------------------------------------------------- webhook on a real failure


class Receiver:
    """An HTTP server on 127.0.0.1 answering the scripted statuses in turn (the last repeats)."""

    def __init__(self, statuses):
        self.statuses = list(statuses)
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", 0)))
                outer.requests.append((time.monotonic(), dict(self.headers.items()), body))
                status = outer.statuses[min(len(outer.requests), len(outer.statuses)) - 1]
                self.send_response(status)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_failed_run_sends_a_signed_webhook_with_retries(flows_dir, store, engines):
    receiver = Receiver([500, 500, 200])
    flow_id = register(store, flows_dir)
    spec = {
        "when": {"events": ["run.failed"]},
        "do": [{"kind": "webhook", "url": receiver.url, "secret": "whsec_test",
                "body": '{"run": {{ run.id }}, "flow": {{ flow.name | tojson }}, "msg": {{ state.message | tojson }}}'}],
    }
    rule_id = store.upsert_rule("alert", json.dumps(spec), "ui")
    run_id, _ = store.create_run(flow_id, "boom-1", "{}")
    store.transition(run_id, "Pending")
    srv = start_server(store, None, [flow_id])
    try:
        assert wait_for(lambda: len(receiver.requests) >= 3, timeout=90), receiver.requests
        done = wait_for(lambda: events(store, "rule.action.completed"), timeout=30)
    finally:
        srv.stop()
        receiver.close()
    assert len(receiver.requests) == 3
    for at, headers, body in receiver.requests:
        headers = {k.lower(): v for k, v in headers.items()}
        signed = f"{headers['webhook-id']}.{headers['webhook-timestamp']}.".encode() + body
        mac = base64.b64encode(hmac.new(b"whsec_test", signed, hashlib.sha256).digest()).decode()
        assert headers["webhook-signature"] == "v1," + mac
        assert headers["content-type"] == "application/json"
        assert json.loads(body) == {"run": run_id, "flow": "boom", "msg": "RuntimeError: it broke"}
    (t0, _, _), (t1, _, _), (t2, _, _) = receiver.requests
    assert t1 - t0 >= 0.39 and t2 - t1 >= 0.79, (t1 - t0, t2 - t1)
    assert done[0]["payload"]["detail"] == {"attempts": 3, "status": 200}
    assert done[0]["payload"]["rule_id"] == rule_id
    assert done[0]["run_id"] == run_id


def test_a_run_made_after_the_newest_was_deleted_is_a_run_of_its_own(flows_dir, store, engines):
    """The newest run fails, fires a once-per-run rule and is deleted; the next run has a new id,
    a history without the deleted run's events, and the rule fires for it too."""
    receiver = Receiver([200])
    flow_id = register(store, flows_dir)
    spec = {"when": {"events": ["run.failed"]},
            "do": [{"kind": "webhook", "url": receiver.url, "body": '{"run": {{ run.id }}}'}]}
    rule_id = store.upsert_rule("alert", json.dumps(spec), "ui")
    srv = start_server(store, None, [flow_id])

    def history(run_id):
        status, page = call_json(srv.port, "GET", f"/api/events?run_id={run_id}&limit=500")
        assert status == 200, page
        return page["items"]

    def failing_run(fired):
        status, run = call_json(srv.port, "POST", f"/api/flows/{flow_id}/runs", {})
        assert status == 201, run
        assert wait_for(lambda: len(receiver.requests) == fired, timeout=60), (run, receiver.requests)
        return run["id"]

    try:
        first = failing_run(1)
        first_events = {e["id"] for e in history(first)}
        assert first_events
        assert call(srv.port, "DELETE", f"/api/runs/{first}")[0] == 204
        second = failing_run(2)
        assert second > first
        second_events = history(second)
        assert second_events and not first_events & {e["id"] for e in second_events}
        # A firing is recorded once its actions are done, which may be after the receiver got
        # the webhook.
        def both_firings():
            status, page = call_json(srv.port, "GET", f"/api/rules/{rule_id}/firings")
            assert status == 200, page
            return page if len(page) >= 2 else None
        firings = wait_for(both_firings, timeout=60) or []
    finally:
        srv.stop()
        receiver.close()
    assert [json.loads(body)["run"] for _, _, body in receiver.requests] == [first, second]
    assert sorted(f["run_id"] for f in firings) == [first, second]


# ---------------------------------------------------------------- e-mail over a local SMTP server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mailbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content or envelope.content,
                              session.ssl is not None))
        return "250 OK"


def smtp_server(tls_context=None):
    from aiosmtpd.controller import Controller
    box = Mailbox()
    kwargs = {}
    if tls_context is not None:
        kwargs = {"tls_context": tls_context, "require_starttls": True}
    ctl = Controller(box, hostname="127.0.0.1", port=free_port(), **kwargs)
    ctl.start()
    return ctl, box


def make_certificate(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return key, cert


EMAIL_RULE = {
    "when": {"events": ["flow.registered"]},
    "do": [{"kind": "email", "to": ["Ops Team <ops@example.test>", "dev@example.test"],
            "subject": "Flow {{ flow.name }} registriert \u2713", "body": "Hallo\nFlow {{ payload.flow }} \u00fcbernommen.\n"}],
}


@pytest.mark.parametrize("mode", ["plain", "STARTTLS"])
def test_email_action_reaches_a_local_smtp_server(tmp_path, flows_dir, store, monkeypatch, mode):
    pytest.importorskip("aiosmtpd")
    context = None
    if mode == "STARTTLS":
        key, cert = make_certificate(tmp_path)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(cert), str(key))
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    ctl, box = smtp_server(context)
    try:
        flow_id = register(store, flows_dir)
        store.upsert_rule("mail", json.dumps(EMAIL_RULE), "ui")
        cfg = {"host": "localhost" if context else "127.0.0.1", "port": ctl.port, "tls": mode,
               "from": "Tolvane <tolvane@example.test>"}
        srv = start_server(store, None, [flow_id], email=cfg)
        try:
            done = wait_for(lambda: events(store, "rule.action.completed") or events(store, "rule.action.failed"),
                            timeout=30)
        finally:
            srv.stop()
    finally:
        ctl.stop()
    assert done, "no e-mail outcome within 30 s"
    assert events(store, "rule.action.failed") == [], events(store, "rule.action.failed")
    assert len(box.messages) == 1
    mail_from, rcpt, raw, secured = box.messages[0]
    assert secured == (context is not None)
    assert mail_from == "tolvane@example.test"
    assert rcpt == ["ops@example.test", "dev@example.test"]
    assert b"\r\nSubject: =?utf-8?B?" in raw
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg["Subject"] == "Flow boom registriert \u2713"
    assert msg["From"] == "Tolvane <tolvane@example.test>"
    assert msg["To"] == "Ops Team <ops@example.test>, dev@example.test"
    assert b"\r\nContent-Type: text/plain; charset=utf-8\r\n" in raw
    assert msg["Content-Transfer-Encoding"] == "quoted-printable"
    assert msg["Date"].endswith("+0000")
    assert msg.get_content().replace("\r\n", "\n") == "Hallo\nFlow boom \u00fcbernommen.\n"
    detail = events(store, "rule.action.completed")[0]["payload"]["detail"]
    assert detail == {"subject": "Flow boom registriert \u2713", "to": EMAIL_RULE["do"][0]["to"]}


def test_unknown_email_tls_is_refused_at_start(store):
    with pytest.raises(Exception, match='email tls must be "starttls", "tls" or "plain"'):
        start_server(store, None, [], email={"host": "127.0.0.1", "tls": "ssl", "from": "a@example.test"})


# ---------------------------------------------------------------- expectations and clocks across restarts


def test_proactive_rule_lapses_on_time_and_after_a_restart(tmp_path, flows_dir, store):
    flow_id = register(store, flows_dir)
    quick = store.upsert_rule("quick", json.dumps({"when": {"events": ["flow.registered"]},
                                                   "unless": {"events": ["run.completed"]}, "within": 1, "do": []}), "ui")
    slow = store.upsert_rule("slow", json.dumps({"when": {"events": ["flow.registered"]},
                                                 "unless": {"events": ["run.completed"]}, "within": 8, "do": []}), "ui")
    srv = start_server(store, None, [flow_id])
    try:
        lapsed = wait_for(lambda: [e for e in events(store, "expectation.lapsed") if e["payload"]["rule_id"] == quick],
                          timeout=30)
    finally:
        srv.stop()
    assert lapsed, "the 1 s expectation did not lapse within 30 s"
    p = lapsed[0]["payload"]
    assert p["deadline"] - p["armed_at"] == 1_000_000 and lapsed[0]["occurred"] >= p["deadline"]
    assert p["flow"] == "boom" and p["expected"] == ["run.completed"]
    assert wait_for(lambda: events(store, "rule.fired"), timeout=10)

    (exp_id, deadline), = db_rows(store, "SELECT id, deadline FROM expectation WHERE rule_id = ? AND status = 'open'",
                                  slow)
    # The server is down past the deadline; the next start lapses it at once, keeping its deadline.
    wait_for(lambda: time.time() * 1e6 > deadline + 300_000, timeout=30)
    srv = start_server(store, None, [])
    try:
        later = wait_for(lambda: [e for e in events(store, "expectation.lapsed") if e["payload"]["rule_id"] == slow],
                         timeout=30)
    finally:
        srv.stop()
    assert later, "the open expectation did not lapse after the restart"
    assert later[0]["payload"]["deadline"] == deadline and later[0]["payload"]["expectation_id"] == exp_id
    assert db_rows(store, "SELECT status FROM expectation WHERE id = ?", exp_id) == [("lapsed",)]


def test_clock_rule_ticks_and_reports_missed_ticks_after_a_restart(store, capfd):
    rule_id = store.upsert_rule('every "second"', json.dumps(
        {"when": {}, "unless": {"events": ["never.happens"]}, "at": {"cron": "* * * * * *", "tz": "UTC"}, "do": []}), "ui")
    srv = start_server(store, None, [])
    try:
        ticked = wait_for(lambda: events(store, "expectation.lapsed"), timeout=30)
    finally:
        srv.stop()
    assert ticked, "the clock rule did not lapse within 30 s"
    assert ticked[0]["payload"]["armed_at"] is None and ticked[0]["payload"]["rule_id"] == rule_id
    (last,), = db_rows(store, "SELECT value FROM kv WHERE key = ?", f"rules.clock_last:{rule_id}")
    time.sleep(2.2)
    capfd.readouterr()
    srv = start_server(store, None, [])
    srv.stop()
    err = capfd.readouterr().err
    assert f'tolvane: rule "every \\"second\\"" skipped clock tick(s) since ' in err, err
    assert "while the server was down" in err


# ---------------------------------------------------------------- call actions through the code-rule bridge


def test_call_action_reaches_the_python_dispatcher(flows_dir, store):
    calls = []

    def dispatch(callable_text, event_json, run_json):
        calls.append((callable_text, json.loads(event_json)["name"], json.loads(run_json)))
        return json.dumps({"answered": callable_text})

    flow_id = register(store, flows_dir)
    store.upsert_rule("code", json.dumps({"when": {"events": ["flow.registered"]},
                                          "do": [{"kind": "call", "callable": "jobs:on_registered"}]}), "code", "jobs")
    cfg = {"home": store.home, "host": "127.0.0.1", "port": 0, "version": "3.3.1", "python": sys.executable,
           "live_flows": [flow_id]}
    srv = _core.Server.start(store, json.dumps(cfg), rule_dispatcher=dispatch)
    try:
        done = wait_for(lambda: events(store, "rule.action.completed"), timeout=30)
    finally:
        srv.stop()
    assert done, events(store, "rule.action.failed")
    assert calls == [("jobs:on_registered", "flow.registered", None)]
    assert done[0]["payload"]["detail"] == {"answered": "jobs:on_registered"}
