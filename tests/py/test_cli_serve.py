"""The serve command line as a newcomer meets it: its help, its engine count, what it says when the
home is already served, and what serve and check say of modules that do not import and of flows
defined twice."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tolvane import _core, cli
from tolvane.config import load_settings
from conftest import call_json, child_env, serve_child, wait_for
from tolvane import engine as engine_mod


def serve_parser():
    parser = cli.build_parser()
    sub = next(a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction")
    return sub.choices["serve"]


def test_every_serve_flag_has_a_help_text_and_the_engine_default_is_shown():
    serve = serve_parser()
    for action in serve._actions:
        assert action.help, f"{action.option_strings or action.dest} has no help text"
    engines = next(a for a in serve._actions if "--max-engines" in a.option_strings)
    assert f"the CPUs this process may use, {cli.default_engines()}" in engines.help
    assert "TOLVANE_MAX_ENGINES" in engines.help
    text = serve.format_help()
    for flag in ("--home", "--port", "--max-engines"):
        assert flag in text


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "hello.py").write_text(textwrap.dedent('''
        from tolvane import flow

        @flow
        def hello() -> None:
            pass
    '''))
    return d


@pytest.mark.parametrize("toml, env, argv, expected", [
    ("", {}, [], None),  # the CPUs this process may use
    ("[server]\nmax_engines = 5\n", {}, [], 5),
    ("[server]\nmax_engines = 5\n", {"TOLVANE_MAX_ENGINES": "3"}, [], 3),
    ("[server]\nmax_engines = 5\n", {"TOLVANE_MAX_ENGINES": "3"}, ["--max-engines", "2"], 2),
])
def test_serve_runs_one_engine_per_cpu_unless_told_otherwise(tmp_path, folder, monkeypatch, toml, env, argv,
                                                             expected):
    (folder / "tolvane.toml").write_text(toml)
    monkeypatch.setenv("TOLVANE_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("TOLVANE_MAX_ENGINES", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    seen = []

    def start(store, config, *rest):
        seen.append(json.loads(config))
        raise RuntimeError("not started in this test")

    monkeypatch.setattr(_core.Server, "start", staticmethod(start))
    assert cli.main(["serve", str(folder), "--port", "0", *argv]) == 1
    assert seen and seen[0]["max_engines"] == (cli.default_engines() if expected is None else expected)


def test_the_module_keeps_its_own_default(tmp_path):
    assert "max_engines" not in load_settings(str(tmp_path), {}, environ={}).values
    s = load_settings(str(tmp_path), {}, environ={}, default_max_engines=6)
    assert s.values["max_engines"] == 6 and s.sources["server.max_engines"] == {"source": "default"}


def test_a_second_folder_on_a_served_home_is_told_which_flags_to_use(tmp_path, folder, capsys):
    home = tmp_path / "home"
    first = serve_child(folder, home, "--port", "0")
    try:
        assert wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30), "the first server never started"
        other = tmp_path / "other"
        other.mkdir()
        assert cli.main(["serve", str(other), "--home", str(home), "--port", "0"]) == 1
        err = capsys.readouterr().err
        assert "--home" in err and "--port" in err, err
        assert "locked" not in err, err
        assert str(other) in err, err
    finally:
        first.terminate()
        first.communicate(timeout=30)


def test_the_readme_walkthrough_uses_served_routes(tmp_path):
    """Every route of the README's curl walkthrough is served (none answers 404 or 501)."""
    import http.client
    import pathlib
    import re
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme.split("## A first run with curl", 1)[1].split("\n## ", 1)[0]
    calls = []
    for line in section.splitlines():
        for m in re.finditer(r'\$TV(/api/[^\s"\')|]*)', line):
            calls.append(("POST" if "-X POST" in line else "GET", m.group(1)))
    assert len(calls) >= 7, calls
    store = _core.Store.open(str(tmp_path / "home"))
    flow_id = store.upsert_flow("p", "etl", "m", str(tmp_path), None, "[]", "{}", "{}", None)
    run_id, _ = store.create_run(flow_id, "etl-1", "{}")
    srv = _core.Server.start(store, json.dumps({"home": store.home, "host": "127.0.0.1", "port": 0,
                                                "version": "3.3.1"}))
    try:
        for method, path in calls:
            path = path.replace("$FLOW", str(flow_id)).replace("$RUN", str(run_id))
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
            try:
                conn.request(method, path, body="{}" if method == "POST" else None,
                             headers={"content-type": "application/json"} if method == "POST" else {})
                status = conn.getresponse().status
            finally:
                conn.close()
            assert status not in (404, 501), (method, path, status)
    finally:
        srv.stop()


def test_serve_takes_a_token_and_allowed_hosts_and_never_prints_the_token(tmp_path, folder):
    """--token guards the API (the server answers 401 without it) and appears in no output;
    --allowed-host (repeated, or comma-separated) adds the names the server answers to."""
    import http.client
    home = tmp_path / "home"
    token = "cli-secret-8f2b61d0c4"
    child = serve_child(folder, home, "--port", "0", "--token", token,
                        "--allowed-host", "flows.internal.test", "--allowed-host", "a.test, b.test")
    try:
        assert wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30), "the server never started"
        port = engine_mod.read_discovery(str(home))["port"]

        def status(host, with_token):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                headers = {"host": host}
                if with_token:
                    headers["authorization"] = f"Bearer {token}"
                conn.request("GET", "/api/flows", headers=headers)
                resp = conn.getresponse()
                return resp.status, resp.read().decode()
            finally:
                conn.close()

        code, text = status("127.0.0.1", False)
        assert code == 401 and "--token" in text and token not in text, (code, text)
        for host in ("flows.internal.test", "a.test", "b.test:8080"):
            assert status(host, True)[0] == 200, host
        code, text = status("other.test", True)
        assert code == 403 and "allowed_hosts" in text, (code, text)
        code, settings = call_json(port, "GET", "/api/settings", token=token)
        assert code == 200 and token not in json.dumps(settings), settings
    finally:
        child.terminate()
        out, err = child.communicate(timeout=30)
    assert "serving 1 flow" in err, err
    assert token not in out and token not in err


def test_serve_takes_allow_unauthenticated_and_shows_a_token_from_the_environment_as_env(tmp_path, folder):
    """--allow-unauthenticated, which start-up names beyond loopback, sets the configuration's
    allow_unauthenticated; a token given as TOLVANE_TOKEN shows on the environment page with the
    source "env", and a flag with "flag"."""
    import subprocess
    home = tmp_path / "home"
    token = "env-secret-5d1e9a"
    env = dict(child_env(home), TOLVANE_TOKEN=token)
    child = subprocess.Popen([sys.executable, "-m", "tolvane", "serve", str(folder), "--port", "0",
                              "--allow-unauthenticated"],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30)
        assert info, "the server never started"
        code, page = call_json(info["port"], "GET", "/api/settings/environment", token=token)
        assert code == 200, page
    finally:
        child.terminate()
        out, err = child.communicate(timeout=30)
    entries = {(e["table"], e["key"]): e for e in page["configuration"]}
    shown = entries[("server", "token")]
    assert (shown["source"], shown["source_name"], shown["secret"], shown["value"]) == \
        ("env", "TOLVANE_TOKEN", True, None), shown
    allowed = entries[("server", "allow_unauthenticated")]
    assert (allowed["value"], allowed["source"], allowed["source_name"]) == \
        (True, "flag", "--allow-unauthenticated"), allowed
    assert token not in out and token not in err


@pytest.mark.parametrize("argv, word", [
    (["--token", " "], "--token"),
    (["--allowed-host", ", "], "--allowed-host"),
])
def test_empty_token_or_host_flags_are_refused(folder, capsys, argv, word):
    assert cli.main(["serve", str(folder), "--port", "0", *argv]) == 2
    assert word in capsys.readouterr().err


def flow_module(*names):
    return "from tolvane import flow\n" + "".join(f"\n\n@flow\ndef {n}():\n    return 1\n" for n in names)


MISSING = "import no_such_module_for_tolvane_tests\n"


def test_check_names_flows_defined_twice_and_modules_that_do_not_import(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "first.py").write_text(flow_module("twin", "alone"))
    (d / "second.py").write_text(flow_module("twin"))

    def check(*flags):
        p = subprocess.run([sys.executable, "-m", "tolvane", "check", *flags, str(d)], env=child_env(tmp_path / "home"),
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    code, out = check()
    assert code == 1 and "ok" not in out.splitlines(), out
    assert "duplicate_flow" in out and str(d / "first.py") in out and str(d / "second.py") in out, out

    (d / "syntax.py").write_text("def broken(:\n")
    (d / "missing.py").write_text(MISSING)
    code, out = check()
    assert code == 1
    assert "SyntaxError" in out and "syntax.py, line 1" in out, out
    assert "ModuleNotFoundError: No module named 'no_such_module_for_tolvane_tests'" in out, out
    # The module's own frames only: none of the import machinery's or of the command's.
    assert "importlib" not in out and "_flow_modules" not in out, out
    code, out = check("--json")
    problems = {(p["kind"], p.get("module") or p.get("flow")): p for p in json.loads(out)["problems"]}
    assert set(problems) == {("duplicate_flow", "twin"), ("import_failed", "syntax"), ("import_failed", "missing")}
    assert problems[("duplicate_flow", "twin")]["modules"] == ["first", "second"]
    assert problems[("import_failed", "missing")]["error"] == \
        "ModuleNotFoundError: No module named 'no_such_module_for_tolvane_tests'"


def test_serve_refuses_a_flow_defined_twice(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "first.py").write_text(flow_module("twin"))
    (d / "second.py").write_text(flow_module("twin"))
    child = serve_child(d, tmp_path / "home", "--port", "0")
    try:
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 2, err
    assert "'twin' is defined twice" in err and str(d / "first.py") in err and str(d / "second.py") in err, err
    assert "serving" not in err


def test_serve_names_a_module_that_does_not_import_and_lists_its_known_flows_in_error(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "steady.py").write_text(flow_module("steady"))
    (d / "later.py").write_text(flow_module("later_a", "later_b"))
    home = tmp_path / "home"

    def serve_once():
        child = serve_child(d, home, "--port", "0")
        try:
            info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30)
            assert info, "the server never started"
            code, flows = call_json(info["port"], "GET", "/api/flows")
            assert code == 200, flows
        finally:
            child.terminate()
            _, err = child.communicate(timeout=30)
        return {f["name"]: f["error"] for f in flows}, err

    flows, _ = serve_once()
    assert flows == {"steady": None, "later_a": None, "later_b": None}
    (d / "later.py").write_text(MISSING + flow_module("later_a", "later_b"))
    (d / "syntax.py").write_text("def broken(:\n")
    flows, err = serve_once()
    missing = "could not import later: ModuleNotFoundError: No module named 'no_such_module_for_tolvane_tests'"
    assert flows == {"steady": None, "later_a": missing, "later_b": missing}
    assert f"{missing}; its flows (later_a, later_b) are not served" in err, err
    assert "could not import syntax: SyntaxError" in err and "importlib" not in err, err
    assert "serving 1 flow" in err
    # Once the module imports again, its flows are served without the error.
    (d / "later.py").write_text(flow_module("later_a", "later_b"))
    (d / "syntax.py").unlink()
    flows, _ = serve_once()
    assert flows == {"steady": None, "later_a": None, "later_b": None}


def readme_shell(*sections):
    """The shell blocks (indented blocks that call curl) of these README sections, as one script."""
    import pathlib
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = []
    for title in sections:
        text = readme.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
        block: list[str] = []
        for line in text.splitlines() + [""]:
            if line.startswith("    "):
                block.append(line[4:])
                continue
            if block and any("curl " in b for b in block):
                blocks.append("\n".join(block))
            block = []
    return "\n".join(blocks)


def readme_rules_render(info, flows):
    """Every action of the rules the README made renders against a firing's context: a run of the
    flow the rule watches (with its `url`), its flow, state and parameters, and the payload of the
    event it reacts to."""
    payloads = {"run.overdue": {"expected_seconds": 4.0, "elapsed_seconds": 9.5, "basis": "median"}}
    code, rules = call_json(info["port"], "GET", "/api/rules")
    assert code == 200 and len(rules) >= 6, rules
    for rule in rules:
        spec = rule.get("spec", rule)
        name = spec["when"]["flows"][0]
        flow = next(f for f in flows if f["name"] == name)
        code, page = call_json(info["port"], "GET", f"/api/runs?flow_id={flow['id']}&limit=1")
        if not page["items"]:  # a flow the walkthrough does not run: its rule must hold no template
            assert "{{" not in json.dumps(spec["do"]), rule
            continue
        run = dict(page["items"][0], url=f"{info['url']}/runs/{page['items'][0]['id']}")
        event = spec["when"]["events"][0]
        context = {"event": {"id": 1, "seq": 1, "external_id": run["external_id"], "name": event, "occurred": 0,
                             "resource": {"kind": "run", "id": str(run["id"]), "name": run["name"]}, "related": [],
                             "run_id": run["id"], "flow_id": flow["id"], "payload": payloads.get(event, {})},
                   "run": run, "flow": flow, "state": run["state"], "payload": payloads.get(event, {}),
                   "parameters": run["parameters"]}
        for action in spec["do"]:
            try:
                rendered = json.loads(_core.render_rule_action(json.dumps(action), json.dumps(context)))
            except Exception as err:  # the template error names the field
                raise AssertionError(f"rule {rule['name']!r}, action {action['kind']}: {err}") from None
            if action["kind"] == "webhook" and action.get("body"):
                assert json.loads(rendered["body"])["link"] == run["url"], rendered["body"]


def readme_rules_dry_run(info, flows):
    """Every rule the README made passes its own dry run (`POST /api/rules/{id}/test`), which renders
    its actions against the newest event its `when` matches, without the run's `url`. The rules are
    switched off first (the dry run consults no guard), so that the failures made here for them to
    match fire nothing: no webhook or e-mail leaves the machine."""
    port = info["port"]
    code, rules = call_json(port, "GET", "/api/rules")
    assert code == 200, rules
    for rule in rules:
        code, body = call_json(port, "PATCH", f"/api/rules/{rule['id']}", {"enabled": False})
        assert code == 200, body
    ids = {f["name"]: f["id"] for f in flows}
    for name, parameters in (("daily_report", {"day": "2024-03-01"}), ("etl", {"rows": 3})):
        code, run = call_json(port, "POST", f"/api/flows/{ids[name]}/runs", {"parameters": parameters, "delay": 3600})
        assert code == 201, run
        for step in ({"type": "Running", "name": "Running"}, {"type": "Failed", "name": "Failed", "message": "boom"}):
            code, body = call_json(port, "POST", f"/api/runs/{run['id']}/transition", step)
            assert code == 200, body
    tested = 0
    for rule in rules:
        code, body = call_json(port, "POST", f"/api/rules/{rule['id']}/test")
        assert code == 200, body
        errors = [a["error"] for a in body["actions"] if "error" in a]
        assert not errors, (rule["name"], errors)
        if "run.failed" in rule["when"]["events"] and set(rule["when"].get("flows") or []) & {"etl", "daily_report"}:
            assert body["event"] and len(body["actions"]) == len(rule["do"]), (rule["name"], body)
            tested += 1
    assert tested >= 4, tested


def test_the_readme_examples_run_against_the_examples(tmp_path):
    """The README's curl examples, run with bash as they stand against `serve examples` started as the
    README starts it (from the checkout, with a relative PYTHONPATH): every request answers a success
    (curl --fail-with-body), the runs and the backfill of a date parameter included."""
    from conftest import ROOT
    script = readme_shell("A first run with curl", "Schedules", "Rules and their templates",
                          "Backfills, bulk completion and crash hooks")
    lines = [line for line in script.splitlines()
             if not line.startswith(("PYTHONPATH=", "TV=")) and "curl -sN" not in line]  # the server, the stream
    assert sum("curl " in line for line in lines) >= 12, script
    home = tmp_path / "home"
    child = subprocess.Popen([sys.executable, "-m", "tolvane", "serve", "--port", "0", "--home", str(home), "examples"],
                             cwd=ROOT, env=dict(child_env(), PYTHONPATH="python"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        info = wait_for(lambda: engine_mod.read_discovery(str(home)), timeout=30)
        assert info, "the server never started"
        env = dict(child_env(home), TV=info["url"])
        run = subprocess.run(
            ["bash", "-c", 'set -euo pipefail\ncurl() { command curl --fail-with-body --max-time 30 "$@"; }\n'
             + "\n".join(lines)], env=env, capture_output=True, text=True, timeout=180)
        assert run.returncode == 0, (run.stdout[-3000:], run.stderr[-3000:])
        code, flows = call_json(info["port"], "GET", "/api/flows")
        daily = next(f for f in flows if f["name"] == "daily_report")
        code, listed = call_json(info["port"], "GET", f"/api/flows/{daily['id']}/backfills")
        assert code == 200 and [b["total"] for b in listed] == [31], listed
        code, runs = call_json(info["port"], "GET", "/api/runs?limit=100")
        assert code == 200 and any(r["flow_name"] == "etl" and r["state"]["type"] == "Completed"
                                   for r in runs["items"]), runs
        readme_rules_render(info, flows)
        readme_rules_dry_run(info, flows)
    finally:
        child.terminate()
        child.communicate(timeout=30)
