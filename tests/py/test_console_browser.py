"""The web console in headless Chromium against a real server with real engines: every page
renders without browser errors, a run started from the console reaches Completed and shows so
without a reload, the run list keeps every live change, deep links work with and without a base
path, the token gate admits the right token only, a settings edit made in the console survives a
restart, and the run page (task graph, artifacts, comparison, a paused run resumed with its
input), the schedules page (fires, skips, backfill dry run) and the projects page work on real
data.

Screenshots land in web/test-output/ (not committed)."""
import json
import os
import shutil
import subprocess
import textwrap
import threading
from pathlib import Path

import pytest

from tolvane import _core

from conftest import call_json as call, register_flows, start_server, wait_for

ROOT = Path(__file__).resolve().parents[2]
WEB = ROOT / "web"
SCRIPT = WEB / "tests" / "browser.mjs"
OUT = WEB / "test-output"
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
FINAL = ("Completed", "Failed", "Cancelled", "Crashed")

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and Path(CHROMIUM).exists() and (WEB / "node_modules" / "puppeteer-core").exists()),
    reason="needs node, web/node_modules (npm ci in web/) and Debian's chromium (tools/install-deps)")


def browse(scenario, url, timeout=120, on_ask=None, **extra):
    """Runs one scenario of the browser script. A scenario that asks for something outside the
    browser (a line {"ask": ...}) gets it done by `on_ask` and then its answer line."""
    cfg = {"scenario": scenario, "url": url, "out": str(OUT), **extra}
    out = []
    with subprocess.Popen(["node", str(SCRIPT), json.dumps(cfg)], cwd=WEB, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as proc:
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            for line in proc.stdout:
                if line.startswith('{"ask"'):
                    assert on_ask, f"the browser script asked for {line.strip()}"
                    on_ask(json.loads(line)["ask"])
                    proc.stdin.write("done\n")
                    proc.stdin.flush()
                else:
                    out.append(line)
        finally:
            watchdog.cancel()
            proc.kill()
    stdout = "".join(out)
    lines = [line for line in stdout.splitlines() if line.startswith("{")]
    assert lines, f"no result from the browser script:\n{stdout}"
    result = json.loads(lines[-1])
    if result.get("notes"):
        print(f"browser {scenario}: {result['notes']}")
    assert result["ok"], "\n".join(result["failures"])
    return result


@pytest.fixture
def console(tmp_path, engines):
    """A served flow `console_jobs.crunch` (one task, one log line) and a factory of started servers."""
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "console_jobs.py").write_text(textwrap.dedent('''
        import datetime
        import logging
        from tolvane import artifact, flow, task

        log = logging.getLogger("console_jobs")

        @task
        def check(x):
            return x >= 0

        @task
        def square(x):
            log.info("squaring %s for the console", x)
            check(x)
            artifact("table", [{"x": x, "square": x * x}], key="squares")
            return x * x

        @flow
        def crunch(n: int = 2):
            artifact("markdown", "# Result\\n\\nThe square of **%d**." % n, key="summary")
            return square(n)

        @flow
        def daily(day: datetime.date):
            return str(day)

        @flow
        def waiter(n: int = 1):
            return n
    '''))
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, flows, "console_jobs", ["crunch", "daily", "waiter"])
    flow_id = ids["crunch"]
    started = []

    # "waiter" is registered but not served: its runs stay where the test puts them.
    def serve(**extra):
        srv = start_server(store, flows, [ids["crunch"], ids["daily"]], **extra)
        started.append(srv)
        return srv

    serve.ids = ids
    try:
        yield store, flow_id, serve, flows
    finally:
        for srv in started:
            srv.stop()


@pytest.mark.parametrize("script", [
    # The backfill dialog's dry run gives the server's count, first and last value and its refusals.
    "plan.mjs",
    # Durations, differences, times ago and sizes are shown rounded, never as a negative zero.
    "format.mjs",
    # The run page's task pages say where they lie, its task runs how many passes they tell of, and
    # the graph of a large pass is one node per task, the tasks of most calls.
    "task_pages.mjs",
    # The answer form gives a model library's schema its fields and asks for JSON text where a
    # field cannot show the schema.
    "schema_form.mjs",
])
def test_console_module_tables(script):
    """A table test of one console module, run in node on its TypeScript source."""
    proc = subprocess.run(["node", str(WEB / "tests" / script)], cwd=WEB, capture_output=True, text=True, timeout=60)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    assert lines, f"no result from {script}:\n{proc.stdout}\n{proc.stderr}"
    result = json.loads(lines[-1])
    assert result["ok"], "\n".join(result["failures"])


def test_console_pages_runs_and_settings(console):
    store, flow_id, serve, flows = console
    srv = serve()
    url = f"http://127.0.0.1:{srv.port}"
    # Start a run from the console; it completes and both the run page (with its log line) and an
    # open run list show it.
    run = browse("run", url, flow="crunch", retain_days=21, log_text="squaring 2 for the console")
    run_id = run["notes"]["run_id"]
    # Every page renders with real data and no browser error; the run page shows its task and log.
    result = browse("pages", url, run_id=run_id, flow="crunch", task="square", log_text="squaring 2 for the console")
    assert result["notes"]["script_style_bytes"] < 400 * 1024
    browse("deeplink", url, run_id=run_id)
    srv.stop()
    # The settings edit made in the console survives a restart.
    srv = serve()
    settings = call(srv.port, "GET", "/api/settings")[1]
    assert settings["retain_days"] == 21
    assert "retain_days = 21" in (flows / "tolvane.toml").read_text()


def test_console_base_path_and_token_gate(console):
    store, flow_id, serve, flows = console
    run_id = store.create_run(flow_id, "deep-link")[0]
    srv = serve(base_path="/ops", token="right-token-123")
    browse("token", f"http://127.0.0.1:{srv.port}/ops", token="right-token-123")
    srv.stop()
    srv = serve(base_path="/ops")
    browse("deeplink", f"http://127.0.0.1:{srv.port}/ops", run_id=run_id, base="/ops")


def test_console_overview_shows_flows_in_error(console):
    """A flow the store knows from a module that no longer imports is in error: the overview says
    so, links to the flows page and does not say "healthy" until the error is gone."""
    store, flow_id, serve, flows = console
    later = flows / "console_later.py"
    later.write_text("from tolvane import flow\n\n@flow\ndef later():\n    return 1\n")
    broken = register_flows(store, flows, "console_later", ["later"])["later"]
    later.write_text("import no_such_module_for_tolvane_tests\n" + later.read_text())
    error = "could not import console_later: ModuleNotFoundError: No module named 'no_such_module_for_tolvane_tests'"
    store.set_flow_error(broken, error)
    srv = serve()
    browse("health", f"http://127.0.0.1:{srv.port}", on_ask=lambda what: store.set_flow_error(broken, None),
           flow="later", error=error)


def test_console_run_list_keeps_live_changes(console):
    """The run list shows a change made before its live stream connected, and one that the stream
    brought while the list's first read (with an older answer) was still on its way; a run's page
    shows all of its log lines; the live marker goes off when the server stops."""
    store, flow_id, serve, flows = console
    srv = serve()
    port = srv.port
    runs = {}
    for key in ("before_stream", "on_the_way"):
        status, body = call(port, "POST", f"/api/flows/{serve.ids['waiter']}/runs", {"name": key, "delay": 3600})
        assert status == 201, body
        runs[key] = body["id"]
    for run_id in runs.values():
        status, body = call(port, "GET", f"/api/runs/{run_id}")
        assert status == 200 and body["state"]["type"] == "Scheduled", body
    lines = 2500
    store.append_logs([(runs["on_the_way"], None, 20, "app", i + 1, f"line {i}") for i in range(lines)])
    browse("livelist", f"http://127.0.0.1:{port}", on_ask=lambda what: srv.stop(), log_lines=lines, **runs)
    for run_id in runs.values():
        assert json.loads(store.get_run(run_id))["state"]["type"] == "Running"


def test_console_run_schedule_and_project_parts(console):
    """Task graph and artifacts of a finished run, a replayed task shown as replayed, long names cut
    in their tables, a comparison with a second run, a paused run
    resumed from its input form, skips of a schedule's fires, a backfill offered on the flow with a
    date parameter alone, planned by a dry run, created and its runs listed from its history, and
    the projects page."""
    store, flow_id, serve, flows = console
    ids = serve.ids
    # A project nobody serves any more, with one old run: the projects page can delete it.
    old = store.upsert_flow("old", "waiter", "console_jobs", str(flows), None, "[]", "{}", "{}", None)
    store.create_run(old, "leftover")
    srv = serve()
    port = srv.port
    url = f"http://127.0.0.1:{port}"

    runs = []
    for n in (2, 3):
        status, body = call(port, "POST", f"/api/flows/{flow_id}/runs", {"parameters": {"n": n}})
        assert status == 201, body
        runs.append(body["id"])
    for run_id in runs:
        final = wait_for(lambda: call(port, "GET", f"/api/runs/{run_id}")[1]["state"]["type"] in FINAL, timeout=60)
        assert final, f"run {run_id} did not finish"
        assert call(port, "GET", f"/api/runs/{run_id}")[1]["state"]["type"] == "Completed"

    # A retry of the first run replays its task: the task hands back its kept result and does not run.
    status, retried = call(port, "POST", f"/api/runs/{runs[0]}/retry", {})
    assert status in (200, 201), retried
    replay_run = retried["run"]["id"]
    assert wait_for(lambda: call(port, "GET", f"/api/runs/{replay_run}")[1]["state"]["type"] in FINAL, timeout=60)
    status, tasks = call(port, "GET", f"/api/runs/{replay_run}/tasks")
    assert [(t["dynamic_key"], t["state"]["name"]) for t in tasks] == [("square-0", "Replayed")], tasks
    # A run and a flow of very long names.
    long_run = "n" * 10000
    status, body = call(port, "POST", f"/api/flows/{ids['waiter']}/runs", {"name": long_run, "delay": 3600})
    assert status == 201, body
    long_flow = "f" * 300
    store.upsert_flow("old", long_flow, "console_jobs", str(flows), None, "[]", "{}", "{}", None)

    # Artifacts of every documented kind; addresses that are not web addresses must not become links.
    pixel = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
             "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
    for kind, key, data in (("link", "docs", {"url": "https://example.org/report", "title": "The report"}),
                            ("link", "sneaky", "javascript:alert(1)"),
                            ("progress", "done", 0.5),
                            ("image", "pixel", pixel),
                            ("markdown", "notes", "- [click](javascript:alert(2))\n- plain *item*")):
        status, body = call(port, "POST", "/api/artifacts", {"run_id": runs[1], "kind": kind, "key": key, "data": data})
        assert status == 201, body

    # Runs due in an hour, paused (as their engine would pause them): one asks its question with an
    # object schema, one with a single integer, one asks for nothing.
    schema = {"type": "object", "properties": {"approve": {"type": "boolean"}, "note": {"type": "string"}},
              "required": ["approve"]}
    # One asks for a required enum, one with fields given in an order other than sorted (their
    # names beside the schema, as `wait_for_input` gives them), an optional boolean among them.
    fields = {"type": "object", "required": ["target"],
              "properties": {"target": {"type": "string", "enum": ["dev", "staging", "prod"]},
                             "notify": {"type": "boolean"}, "count": {"type": "integer"}}}
    paused = {}
    for form, details in (("object", {"index": 0, "prompt": "Ship it?", "schema": schema}),
                          ("integer", {"index": 0, "prompt": "How many?", "schema": {"type": "integer"}}),
                          ("enum", {"index": 0, "prompt": "Where?",
                                    "schema": {"type": "string", "enum": ["dev", "staging", "prod"]}}),
                          ("fields", {"index": 0, "prompt": "Deploy?", "schema": fields,
                                      "fields": ["target", "notify", "count"]}),
                          ("text", {"index": 0, "prompt": "Why?"}),
                          ("none", {})):
        status, body = call(port, "POST", f"/api/flows/{ids['waiter']}/runs", {"name": f"asks-{form}", "delay": 3600})
        assert status == 201, body
        paused[form] = body["id"]
        for step in ({"type": "Running", "name": "Running"}, {"type": "Paused", "name": "Suspended", "details": details}):
            status, body = call(port, "POST", f"/api/runs/{paused[form]}/transition", step)
            assert status == 200, body

    # Two runs of waiter that failed (due in an hour, so that no engine takes them first), then ten
    # made ahead as a schedule makes them: the ten are the flow's newest runs, but the flows page
    # shows the runs that started.
    failed = []
    for i in range(2):
        status, body = call(port, "POST", f"/api/flows/{ids['waiter']}/runs", {"name": f"fails-{i}", "delay": 3600})
        assert status == 201, body
        failed.append(body["id"])
        for step in ({"type": "Running", "name": "Running"}, {"type": "Failed", "name": "Failed", "message": "boom"}):
            status, body = call(port, "POST", f"/api/runs/{failed[-1]}/transition", step)
            assert status == 200, body
    for i in range(10):
        status, body = call(port, "POST", f"/api/flows/{ids['waiter']}/runs", {"name": f"ahead-{i}", "delay": 3600})
        assert status == 201, body
    status, listed = call(port, "GET", "/api/flows")
    waiter = next(f for f in listed if f["id"] == ids["waiter"])
    assert {r[1] for r in waiter["recent_runs"]} == {"Scheduled"}, waiter["recent_runs"]

    status, sched = call(port, "POST", f"/api/flows/{ids['daily']}/schedules", {"kind": "interval", "interval": 3600})
    assert status == 201, sched

    # A backfill of ten years, cancelled at once: its history line counts its cancelled runs apart
    # from the completed ones.
    status, big = call(port, "POST", f"/api/flows/{ids['daily']}/backfill",
                       {"parameter": "day", "start": "2014-01-01", "end": "2023-12-31", "concurrency": 1})
    assert status == 201, big
    status, body = call(port, "POST", f"/api/backfills/{big['id']}/cancel")
    assert status == 200, body

    def big_counts():
        listed = call(port, "GET", f"/api/flows/{ids['daily']}/backfills")[1]
        counts = next(b for b in listed if b["id"] == big["id"])["counts"]
        return counts if sum(counts.get(k, 0) for k in ("Completed", "Cancelled")) == big["total"] else None

    counts = wait_for(big_counts, timeout=60)
    assert counts, "the cancelled backfill's runs did not all end"
    cancelled_line = f"{counts.get('Completed', 0):,} completed, {counts['Cancelled']:,} cancelled of {big['total']:,}"
    assert big["total"] == 3652 and "3,652" in cancelled_line, cancelled_line

    result = browse("parts", url, run_id=runs[1], baseline=runs[0], paused=paused, schedule_id=sched["id"],
                    replayed_run=replay_run, long_run=long_run, long_flow=long_flow,
                    flow="daily", project="test", old_project="old", waiter_id=ids["waiter"],
                    started_waiter=failed[::-1] + sorted(paused.values(), reverse=True), cancelled_line=cancelled_line)
    notes = result["notes"]

    # Each form sent the answer typed into it (none for the run that asked nothing), and every run
    # left its pause.
    assert {form: json.loads(body) for form, body in notes["resume_bodies"].items()} == {
        "object": {"input": {"approve": True, "note": "looks good"}}, "integer": {"input": 5}, "text": {"input": "because"},
        "none": {"input": None}, "enum": {"input": "prod"},
        # The optional boolean sends the false it shows; the empty optional integer sends nothing.
        "fields": {"input": {"target": "staging", "notify": False}}}
    assert notes["field_order"] == ["target", "notify", "count"]
    for run_id in paused.values():
        assert call(port, "GET", f"/api/runs/{run_id}")[1]["state"]["type"] != "Paused"
    # One skip was added and taken back, another left in place: the server holds exactly that one.
    status, upcoming = call(port, "GET", f"/api/flows/{ids['daily']}/upcoming?projected=10")
    assert status == 200, upcoming
    skipped = [u["scheduled_time"] for u in upcoming if u.get("schedule_id") == sched["id"] and u["skipped"]]
    assert skipped == [notes["skipped_fire"]]
    # The backfill the dialog created has the values its dry run showed.
    status, backfills = call(port, "GET", f"/api/flows/{ids['daily']}/backfills")
    assert status == 200 and len(backfills) == 2, backfills
    made = next(b for b in backfills if b["id"] != big["id"])
    assert (made["total"], made["start_value"], made["end_value"]) == (3, "2024-03-01", "2024-03-03")
    assert sorted(notes["backfill_lines"]) == sorted(["3 completed of 3", cancelled_line]), notes["backfill_lines"]
    # The unserved project was deleted from its dialog.
    status, projects = call(port, "GET", "/api/projects")
    assert status == 200 and [p["name"] for p in projects] == ["test"], projects


def test_console_rules_queue_database_and_schedule_actions(console, tmp_path):
    """The pages read the answers the server gives: the rule editor shows and changes a rule's
    actions, the rules page says that the last firing's actions failed, the queue shows a run that waits with its reason, the database page its size; under
    the scheduler-wide pause the schedules page says so, in a banner and in each row's state and
    next fire; Fire now is offered only on a continuous schedule whose run waits; a run deleted
    from its page (a 204 answer) leaves no request cut off."""
    store, flow_id, serve, flows = console
    ids = serve.ids
    # A flow that needs more of a pool than the pool holds: its runs stand in line for good.
    (flows / "console_big.py").write_text(textwrap.dedent('''
        from tolvane import flow

        @flow(resources={"big": 2})
        def big():
            return 1
    '''))
    big = register_flows(store, flows, "console_big", ["big"])["big"]
    srv = start_server(store, flows, [ids["crunch"], ids["daily"], big])
    try:
        port = srv.port
        status, rule = call(port, "POST", "/api/rules", {
            "name": "restocked", "when": {"events": ["shop.restocked"]},
            "do": [{"kind": "run_flow", "flow": "test/crunch"}]})
        assert status == 201, rule
        # A rule whose action fails on every firing: its template names a key the event lacks.
        status, broken = call(port, "POST", "/api/rules", {
            "name": "broken", "when": {"events": ["shop.broken"]},
            "do": [{"kind": "run_flow", "flow": "test/crunch", "parameters": {"n": "{{ payload.missing }}"}}]})
        assert status == 201, broken
        status, body = call(port, "POST", "/api/events", {"name": "shop.broken"})
        assert status == 201, body
        assert wait_for(lambda: call(port, "GET", f"/api/rules/{broken['id']}")[1]["fire_count"] == 1, timeout=30)
        status, firings = call(port, "GET", f"/api/rules/{broken['id']}/firings")
        assert [o["status"] for o in firings[0]["outcomes"]] == ["failed"], firings
        status, waiting = call(port, "POST", f"/api/flows/{big}/runs", {"name": "too-big"})
        assert status == 201, waiting
        status, interval = call(port, "POST", f"/api/flows/{ids['daily']}/schedules", {"kind": "interval", "interval": 3600})
        assert status == 201, interval
        status, loop = call(port, "POST", f"/api/flows/{flow_id}/schedules", {"kind": "continuous", "delay": 3600})
        assert status == 201, loop

        def loop_state():
            status, rows = call(port, "GET", f"/api/flows/{flow_id}/schedules")
            assert status == 200, rows
            return next(r["loop_state"] for r in rows if r["id"] == loop["id"])
        # The loop's first run ends; its next run waits out the delay.
        assert wait_for(lambda: loop_state() == "waiting", timeout=90), loop_state()
        status, done = call(port, "POST", f"/api/flows/{flow_id}/runs", {"name": "to-delete"})
        assert status == 201, done
        assert wait_for(lambda: call(port, "GET", f"/api/runs/{done['id']}")[1]["state"]["type"] in FINAL, timeout=60)

        result = browse("admin", f"http://127.0.0.1:{port}", rule_id=rule["id"], rule_flow="test/crunch",
                        broken_rule=broken["id"], broken_error=firings[0]["outcomes"][0]["error"],
                        waiting_run=waiting["id"], waiting_reason="resource:big", interval_id=interval["id"],
                        continuous_id=loop["id"], delete_run=done["id"])
        # The change sent the whole specification back, actions included, and the rule holds it.
        sent = json.loads(result["notes"]["rule_patch"])
        assert sent["when"]["events"] == ["shop.restocked"], sent
        assert [(a["kind"], a["flow"], a["parameters"]) for a in sent["do"]] == [("run_flow", "test/crunch", {"n": 7})], sent
        status, stored = call(port, "GET", f"/api/rules/{rule['id']}")
        assert status == 200 and stored["do"][0]["parameters"] == {"n": 7}, stored
        # Fire now put the waiting run of the loop in line: a second run of the loop finishes now,
        # not an hour later.
        def loop_runs_done():
            status, page = call(port, "GET", f"/api/runs?schedule_id={loop['id']}")
            assert status == 200, page
            return len([r for r in page["items"] if r["state"]["type"] in FINAL])
        assert wait_for(lambda: loop_runs_done() >= 2, timeout=60), loop_runs_done()
        # The run is gone; its row id may already serve a newer run (the loop's), so compare
        # external ids.
        status, after = call(port, "GET", f"/api/runs/{done['id']}")
        assert status == 404 or after["external_id"] != done["external_id"], after
    finally:
        srv.stop()


def test_console_failed_and_retried_runs(console, tmp_path):
    """A run and a task that took three attempts say so; a failed run and its failed task show their
    tracebacks folded under the message, and the history each failed attempt's; Retry opens the
    new run, and a second click before it has opened retries nothing more."""
    store, flow_id, serve, flows = console
    ids = serve.ids
    count = tmp_path / "flaky-tries"
    (flows / "console_fail.py").write_text(textwrap.dedent(f'''
        import pathlib
        from tolvane import flow, task

        TRIES = pathlib.Path({str(count)!r})

        @task
        def explode(n):
            raise ValueError("no good: %d" % n)

        @flow
        def boom(n: int = 4):
            return explode(n)

        def attempt(counter):
            tries = int(counter.read_text()) if counter.exists() else 0
            counter.write_text(str(tries + 1))
            if tries < 2:
                raise RuntimeError("attempt %d failed" % (tries + 1))
            return tries + 1

        @flow(retries=2)
        def flaky():
            return attempt(TRIES)

        @task(retries=2)
        def shaky():
            return attempt(TRIES.with_name("task-tries"))

        @flow
        def flaky_task():
            return shaky()
    '''))
    more = register_flows(store, flows, "console_fail", ["boom", "flaky", "flaky_task"])
    srv = start_server(store, flows, [ids["crunch"], more["boom"], more["flaky"], more["flaky_task"]])
    try:
        port = srv.port
        runs = {}
        for name, want in (("boom", "Failed"), ("flaky", "Completed"), ("flaky_task", "Completed")):
            status, body = call(port, "POST", f"/api/flows/{more[name]}/runs", {})
            assert status == 201, body
            runs[name] = body["id"]
            assert wait_for(lambda: call(port, "GET", f"/api/runs/{runs[name]}")[1]["state"]["type"] in FINAL, timeout=90)
            assert call(port, "GET", f"/api/runs/{runs[name]}")[1]["state"]["type"] == want
        result = browse("failures", f"http://127.0.0.1:{port}", failed_run=runs["boom"], retried_run=runs["flaky"],
                        task_retried_run=runs["flaky_task"], message="ValueError: no good: 4",
                        raise_line='raise ValueError("no good: %d" % n)')
        # One retry, and it is the run the page opened.
        status, page = call(port, "GET", f"/api/runs?flow_id={more['boom']}")
        assert status == 200, page
        retried = [r["id"] for r in page["items"] if r.get("parent_run_id") == runs["boom"]]
        assert retried == [result["notes"]["retry_run"]], (retried, result["notes"])
    finally:
        srv.stop()


def test_console_dialogs_engines_and_reset(console):
    """Every dialog closes with Escape, a click outside it and its own button; the overview counts
    busy and idle engines; the database reset is a dialog of scope and backup ("history" and a copy
    by default), and pages open elsewhere read their data again when the reset is announced."""
    store, flow_id, serve, flows = console
    old = store.upsert_flow("old", "waiter", "console_jobs", str(flows), None, "[]", "{}", "{}", None)
    store.create_run(old, "leftover")
    srv = serve()
    port = srv.port
    # A paused schedule of a flow without a date parameter: its row offers no backfill, and it
    # makes no runs of its own.
    status, sched = call(port, "POST", f"/api/flows/{flow_id}/schedules", {"kind": "interval", "interval": 3600})
    assert status == 201, sched
    status, body = call(port, "POST", f"/api/schedules/{sched['id']}/pause")
    assert status == 200, body
    status, rule = call(port, "POST", "/api/rules", {
        "name": "restocked", "when": {"events": ["shop.restocked"]}, "do": [{"kind": "run_flow", "flow": "test/crunch"}]})
    assert status == 201, rule
    status, run = call(port, "POST", f"/api/flows/{flow_id}/runs", {})
    assert status == 201, run
    assert wait_for(lambda: call(port, "GET", f"/api/runs/{run['id']}")[1]["state"]["type"] in FINAL, timeout=60)

    result = browse("dialogs", f"http://127.0.0.1:{port}", flow="crunch", date_flow="daily", schedule_id=sched["id"], run_id=run["id"],
                    rule_id=rule["id"], old_project="old", timeout=240)
    assert [json.loads(b) for b in result["notes"]["reset_bodies"]] == [
        {"scope": "history", "backup": True}, {"scope": "everything", "backup": False}]
    status, page = call(port, "GET", "/api/runs")
    assert status == 200 and page["items"] == [], page


def report_task_runs(port, run_id, keys, states, start=0, parents=()):
    """Reports task runs of `run_id` through the engine report endpoint, as an engine does: one
    `square` task run per key of `keys` (its dynamic key the key), each moved through the states
    `states(i)` gives after Pending (a list of (type, name) pairs). Returns their external ids in order."""
    client = _core.Client(f"http://127.0.0.1:{port}", "bulk-test-engine")
    # The run's reports go on from the last one it took (an engine's numbering).
    client.begin_run(run_id, call(port, "GET", f"/api/runs/{run_id}")[1]["report_seq"])
    ids = []
    try:
        for i, key in enumerate(keys):
            ext = _core.new_id()
            ids.append(ext)
            client.task_run_created(run_id, ext, "square", "square", key, parents=list(parents))
            client.task_run_transition(run_id, ext, "Pending")
            for state_type, name in states(start + i):
                client.task_run_transition(run_id, ext, state_type, name)
            if i % 500 == 499:
                client.flush(run_id)
        client.flush(run_id)
    finally:
        client.end_run(run_id)
        client.close()
    return ids


def test_console_run_page_of_a_large_run(console):
    """The run page of a run of 30,000 task runs holds what it shows, as that of a run of 300 does:
    one page of rows in the DOM, a heap that does not grow with the run, the pages before the
    latest one a click away, a state filter, the graph summarised by task; live changes of
    thousands of task runs change the rows shown and grow nothing. The figures (time to the rows,
    heap) are the script's notes, printed, not checked."""
    store, flow_id, serve, flows = console
    srv = serve()
    port = srv.port
    waiter = serve.ids["waiter"]
    runs = {}
    for name in ("small", "large"):
        status, body = call(port, "POST", f"/api/flows/{waiter}/runs", {"name": name, "delay": 3600})
        assert status == 201, body
        runs[name] = body["id"]
        status, body = call(port, "POST", f"/api/runs/{runs[name]}/transition", {"type": "Running", "name": "Running"})
        assert status == 200, body

    def states(i):
        # Every 997th task run fails; the rest complete.
        end = ("Failed", "Failed") if i % 997 == 5 else ("Completed", "Completed")
        return [("Running", "Running"), end]

    sizes = {"small": 300, "large": 30000}
    for name, n in sizes.items():
        report_task_runs(port, runs[name], [f"square-{i}" for i in range(n)], states)
    failed = sum(1 for i in range(sizes["large"]) if i % 997 == 5)
    # An artifact of the large run's first task run, far from the latest page: the page names its task.
    status, tasks = call(port, "GET", f"/api/runs/{runs['large']}/tasks")
    first = min(t["id"] for t in tasks)
    status, body = call(port, "POST", "/api/artifacts", {"run_id": runs["large"], "task_run_id": first, "kind": "markdown",
                                                         "key": "first", "data": "the first square"})
    assert status == 201, body
    for name, n in sizes.items():
        status, run = call(port, "GET", f"/api/runs/{runs[name]}")
        assert status == 200 and sum(run["task_counts"].values()) == n, run["task_counts"]

    live = 2000

    def on_ask(what):
        # Thousands of task runs more while the page is open, then the end of the run.
        assert what == "live", what
        report_task_runs(port, runs["large"], [f"later-{i}" for i in range(live)], lambda i: [("Running", "Running")],
                         start=sizes["large"])
        status, body = call(port, "POST", f"/api/runs/{runs['large']}/transition", {"type": "Completed", "name": "Completed"})
        assert status == 200, body

    result = browse("large", f"http://127.0.0.1:{port}", timeout=240, on_ask=on_ask, small_run=runs["small"],
                    large_run=runs["large"], small_total=sizes["small"], large_total=sizes["large"], failed=failed,
                    live=live, newest=f"square-{sizes['large'] - 1}", live_newest=f"later-{live - 1}")
    notes = result["notes"]
    print("large run page:", json.dumps(notes))


def test_console_log_panel_of_a_run_of_many_lines(console):
    """The log panel of a run of 30,000 lines holds a window of them, as that of a run whose lines
    fill one window (3,000) and artifacts one page does: as many lines in the DOM, a heap that does
    not grow with the run. It opens on the latest lines, the earlier ones down to the first are reached with Earlier, Latest
    comes back, a level chosen pages that level's lines among all of them, and lines reported live
    go on at the end while the oldest leave the window. Its artifacts are listed a page at a time."""
    store, flow_id, serve, flows = console
    srv = serve()
    port = srv.port
    runs = {}
    sizes = {"small": 3000, "large": 30000}
    for name, n in sizes.items():
        status, body = call(port, "POST", f"/api/flows/{serve.ids['waiter']}/runs", {"name": name, "delay": 3600})
        assert status == 201, body
        runs[name] = body["id"]
        status, body = call(port, "POST", f"/api/runs/{runs[name]}/transition", {"type": "Running", "name": "Running"})
        assert status == 200, body
        # Every 1,000th line an error (level 40), the rest INFO.
        store.append_logs([(runs[name], None, 40 if i % 1000 == 999 else 20, "app", i + 1, f"line {i}") for i in range(n)])
    # Artifacts: one page of them (50) for the small run, more for the large one, whose page lists
    # the latest and then the earlier ones.
    artifacts = 120
    for name, n in (("small", 50), ("large", artifacts)):
        for i in range(n):
            status, body = call(port, "POST", "/api/artifacts", {"run_id": runs[name], "kind": "markdown", "key": f"a-{i}",
                                                                 "data": f"artifact {i}"})
            assert status == 201, body
    live = 2000

    def on_ask(what):
        assert what == "live", what
        client = _core.Client(f"http://127.0.0.1:{port}", "log-test-engine")
        client.begin_run(runs["large"], call(port, "GET", f"/api/runs/{runs['large']}")[1]["report_seq"])
        try:
            for i in range(live):
                client.log(runs["large"], None, 20, "app", sizes["large"] + i + 1, f"line {sizes['large'] + i}")
            client.flush(runs["large"])
        finally:
            client.end_run(runs["large"])
            client.close()

    result = browse("loglines", f"http://127.0.0.1:{port}", timeout=240, on_ask=on_ask, small_run=runs["small"],
                    large_run=runs["large"], small_total=sizes["small"], large_total=sizes["large"], live=live,
                    window=3000, artifacts=artifacts, artifact_page=50, errors=sizes["large"] // 1000)
    print("log panel:", json.dumps(result["notes"]))


def test_console_run_page_counts_the_passes_its_tasks_replays_name(console):
    """A run whose body waited 30 times and ran again after each answer, calling one more task each
    time (as a loop of waits does: step-i made by pass i, replayed by every pass after it): its page
    counts 31 passes beside its one attempt, and step-0 says it was replayed in 30 later passes."""
    store, flow_id, serve, flows = console
    srv = serve()
    port = srv.port
    status, body = call(port, "POST", f"/api/flows/{serve.ids['waiter']}/runs", {"name": "looped", "delay": 3600})
    assert status == 201, body
    run_id = body["id"]
    for step in ({"type": "Running", "name": "Running"}, {"type": "Completed", "name": "Completed"}):
        status, body = call(port, "POST", f"/api/runs/{run_id}/transition", step)
        assert status == 200, body
    waits = 30
    client = _core.Client(f"http://127.0.0.1:{port}", "loop-test-engine")
    client.begin_run(run_id)
    try:
        steps = []
        for p in range(waits + 1):
            for ext in steps:
                client.task_run_replayed(run_id, ext, pass_=p)
            if p < waits:
                ext = _core.new_id()
                steps.append(ext)
                client.task_run_created(run_id, ext, "step", "step", f"step-{p}", pass_=p)
                for state in ("Pending", "Running", "Completed"):
                    client.task_run_transition(run_id, ext, state)
            client.flush(run_id)
    finally:
        client.end_run(run_id)
        client.close()
    status, tasks = call(port, "GET", f"/api/runs/{run_id}/tasks")
    assert {t["dynamic_key"]: (t["pass"], t["replays"]) for t in tasks} == {
        f"step-{i}": (i, waits - i) for i in range(waits)}, tasks
    browse("passes", f"http://127.0.0.1:{port}", run_id=run_id, passes="31", attempts="1",
           replays={"step-0": "replayed in 30 later passes", "step-29": "replayed in 1 later pass"})
