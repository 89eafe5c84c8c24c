"""Variables and artifacts from inside a run: a flow executed by a real engine reads a secret and a
plain variable through tolvane.variables, writes a variable, and attaches an artifact that the
server's artifact lists show."""
import json
import sys
import textwrap

import pytest

from tolvane import _core

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from conftest import call, start_server, wait_for  # noqa: E402
from test_engine import ended  # noqa: E402

TOKEN = "variables-test-token"


@pytest.fixture
def flows_dir(tmp_path):
    d = tmp_path / "flows"
    d.mkdir()
    (d / "uses_vars.py").write_text(textwrap.dedent('''
        from tolvane import artifact, flow, variables

        @flow
        def reader():
            creds = variables.get("db/creds")
            plain = variables.get("plain")
            missing = variables.get("nope", "fallback")
            variables.set("seen", {"user": creds["user"], "pw_len": len(creds["pw"]), "plain": plain,
                                   "missing": missing})
            artifact("markdown", {"text": "report of " + creds["user"]}, key="report")
    '''))
    return d


@pytest.fixture
def seeded(tmp_path, flows_dir, engine_path, monkeypatch):
    monkeypatch.delenv("TOLVANE_TOKEN", raising=False)

    def seed():
        st = _core.Store.open(str(tmp_path / "home"))
        flow_id = st.upsert_flow("vars", "reader", "uses_vars", str(flows_dir), None, "[]", "{}", "{}", None)
        return st, flow_id

    return seed


@pytest.mark.parametrize("token", [TOKEN, None], ids=["server-with-token", "server-without-token"])
def test_a_flow_reads_a_secret_and_writes_a_variable_and_an_artifact(seeded, token, monkeypatch):
    store, flow_id = seeded()
    extra = {"token": token} if token else {}
    srv = start_server(store, None, [flow_id], **extra)
    try:
        port = srv.port
        assert call(port, "POST", "/api/variables",
                    {"name": "db/creds", "value": {"user": "ann", "pw": "hunter2"}, "secret": True},
                    token)[0] == 201
        assert call(port, "POST", "/api/variables", {"name": "plain", "value": [1, 2]}, token)[0] == 201
        status, created = call(port, "POST", f"/api/flows/{flow_id}/runs", {"name": "reader-1"}, token)
        assert status == 201, created
        run_id = json.loads(created)["id"]
        state = wait_for(lambda: ended(store, run_id), timeout=90)
        assert state, "the run did not end"
        assert state["type"] == "Completed", state
        status, seen = call(port, "GET", "/api/variables/seen", token=token)
        assert status == 200, seen
        assert json.loads(seen)["value"] == {"missing": "fallback", "plain": [1, 2], "pw_len": 7, "user": "ann"}

        status, runs = call(port, "GET", f"/api/runs/{run_id}/artifacts", token=token)
        assert status == 200
        items = json.loads(runs)
        assert [(a["kind"], a["key"], a["data"]) for a in items] == [("markdown", "report", {"text": "report of ann"})]
        status, page = call(port, "GET", "/api/artifacts?project=vars", token=token)
        listed = json.loads(page)["items"]
        assert [(a["id"], a["run_name"], a["flow_name"], a["project"]) for a in listed] == [
            (items[0]["id"], "reader-1", "reader", "vars")]

        # Outside a run the package finds the server through the home directory.
        from tolvane import variables
        monkeypatch.setenv("TOLVANE_HOME", store.home)
        if token:
            monkeypatch.setenv("TOLVANE_TOKEN", token)
        row = variables.set("from_script", {"b": [1, 2]}, tags=["t"])
        assert row["value"] == {"b": [1, 2]} and row["tags"] == ["t"]
        assert variables.get("from_script") == {"b": [1, 2]}
        assert variables.get("db/creds") == {"pw": "hunter2", "user": "ann"}
        with pytest.raises(KeyError):
            variables.get("never-set")
        with pytest.raises(variables.VariableError) as refused:
            variables.set("Bad Name", 1)
        assert refused.value.status == 422

        # The stream never carried the secret.
        for row in json.loads(store.list_variables()):
            assert "hunter2" not in json.dumps(row)
    finally:
        srv.stop()
