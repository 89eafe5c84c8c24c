"""Flow and task declarations: names, parameter schema, options, schedules and task runs."""
import functools
import json
import os
import subprocess
import sys
import typing

import pytest

import tolvane
from tolvane import continuous, cron, flow, interval, rrule, task
from tolvane import runtime
from tolvane.flows import REGISTRY, build_options, parameter_schema


def test_flow_records_declaration():
    @flow(project="shop", tags=["nightly"], group="etl", retries=2, priority=-3,
          schedule=cron("0 9 * * *", timezone="UTC", key="morning"),
          after=["orders", "stock"], unique="{{ parameters.day }}", timeout=90,
          max_concurrent=1, on_overlap="skip", resources={"db": 1}, isolated=True)
    def nightly_report(day: str, limit: int = 5, mode: typing.Literal["a", "b"] = "a",
                       ratio: float | None = None):
        """Builds the nightly report.

        More text."""
        return day

    assert REGISTRY[__name__]["nightly_report"] is nightly_report
    assert nightly_report("mon") == "mon"  # outside a run it is a plain call
    assert (nightly_report.name, nightly_report.project, nightly_report.module) == ("nightly_report", "shop", __name__)
    assert nightly_report.description == "Builds the nightly report."
    assert nightly_report.schema == {
        "type": "object",
        "properties": {
            "day": {"type": "string"},
            "limit": {"type": "integer", "default": 5},
            "mode": {"enum": ["a", "b"], "default": "a"},
            "ratio": {"anyOf": [{"type": "number"}, {"type": "null"}], "default": None},
        },
        "required": ["day"],
    }
    o = nightly_report.options
    assert o["retries"] == 2 and o["priority"] == -3 and o["isolated"] is True
    assert o["timeout_seconds"] == 90.0 and o["max_concurrent"] == 1 and o["on_overlap"] == "skip"
    assert o["resources"] == {"db": 1.0}
    assert o["after"] == {"flow": "orders", "flows": ["orders", "stock"]}
    assert o["unique"] == {"key": "{{ parameters.day }}"}
    assert o["schedules"] == [{"kind": "cron", "cron": "0 9 * * *", "timezone": "UTC", "key": "morning"}]
    assert len(o) == 22
    json.dumps(o, allow_nan=False)


def test_bare_flow_has_default_options():
    @flow
    def plain():
        pass

    assert plain.options == build_options(log_prints=True)
    assert plain.options["on_overlap"] == "" and plain.options["schedules"] == []
    assert plain.schema == {"type": "object", "properties": {}}


def _shapes(a, /, b, c=(1, 2), *args, d, e: int = 3, **kw):
    pass


@functools.wraps(_shapes)
def _wrapper(*args, **kwargs):
    pass


@pytest.mark.parametrize("fn, properties, required", [
    # positional-only, *args and **kwargs are not parameters of a run; a tuple default is a list
    (_shapes, {"b": {}, "c": {"default": [1, 2]}, "d": {}, "e": {"type": "integer", "default": 3}}, ["b", "d"]),
    (_wrapper, {"b": {}, "c": {"default": [1, 2]}, "d": {}, "e": {"type": "integer", "default": 3}}, ["b", "d"]),
    (functools.partial(_shapes, 1, 2), {"c": {"default": [1, 2]}, "d": {}, "e": {"type": "integer", "default": 3}},
     ["d"]),
    (lambda *, x=None, **rest: x, {"x": {"default": None}}, None),
])
def test_parameter_schema_of_each_kind_of_parameter(fn, properties, required):
    schema = parameter_schema(fn)
    assert schema["properties"] == properties
    assert schema.get("required") == required


def test_an_engine_start_imports_none_of_the_costly_modules(tmp_path):
    # An engine imports the package and the flow module at every start; these modules would
    # cost that start more than the rest of the package together.
    (tmp_path / "plain_flows.py").write_text(
        "from tolvane import flow\n\n@flow\ndef noop(n: int = 1):\n    'Does nothing.'\n")
    code = ("import sys, tolvane.engine as e, plain_flows\n"
            "e.parse_args(['--engine-id', 'x', '--source-dir', '.', '--module', 'plain_flows'])\n"
            "print(sorted({'inspect', 'dataclasses', 'shutil', 'datetime', 'hashlib', 'urllib', 'argparse', 'logging',\n"
            "              'traceback', 'json', 're', 'enum', 'importlib', 'warnings', 'weakref'}\n"
            "             & set(sys.modules)))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(tolvane.__file__)),
                                                        str(tmp_path)]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize("make", [
    lambda: interval(0),
    lambda: interval(60, jitter=1.5),
    lambda: cron("0 9 * * *", catchup="sometimes"),
    lambda: rrule(5),
    lambda: flow(on_overlap="later"),
    lambda: flow(retries=-1),
    lambda: flow(retries=1.5),
    lambda: flow(timeout=-1),
    lambda: flow(disable_after=(3, 60)),
    lambda: flow(runs_on="gpu"),
    lambda: flow(after=[]),
    lambda: flow(schedules=[{"kind": "hourly"}]),
    lambda: flow(resources={"db": "one"}),
])
def test_bad_declarations_refused(make):
    with pytest.raises((TypeError, ValueError)):
        make()


def test_schedule_helpers():
    assert interval(60, catchup="all", start_deadline=30) == {
        "kind": "interval", "interval": 60, "catchup": "all", "start_deadline": 30}
    assert continuous() == {"kind": "continuous", "delay": 0}
    assert build_options(disable_after=(3, None, 600))["disable_after"] == [3, None, 600]


class FakeClient:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *a: self.calls.append((name,) + a)


def test_tasks_report_task_runs_and_retries():
    attempts = []

    @task(retries=1)
    def flaky(x):
        attempts.append(x)
        if len(attempts) == 1:
            raise OSError("once")
        return x * 2

    @task
    def broken():
        raise KeyError("k")

    client = FakeClient()
    runtime._set_current(runtime.RunContext(client=client, run_id=7, external_id="", flow="f", parameters={}))
    try:
        assert flaky(4) == 8
        with pytest.raises(KeyError):
            broken()
    finally:
        runtime._set_current(None)
    created = [c for c in client.calls if c[0] == "task_run_created"]
    assert [c[3] for c in created] == ["flaky", "broken"]
    assert [c[5] for c in created] == ["flaky-0", "broken-0"] and created[0][1] == 7
    transitions = [c[3] for c in client.calls if c[0] == "task_run_transition"]
    # A new task run enters through Pending: the store refuses Running for a task run without a state.
    # A failed attempt with a retry left waits as Scheduled and the retry is Running again.
    assert transitions == ["Pending", "Running", "Scheduled", "Running", "Completed", "Pending", "Running", "Failed"]
    failed = [c for c in client.calls if c[0] == "task_run_transition" and c[3] == "Failed"][0]
    assert "KeyError" in json.loads(failed[6])["traceback"]


def test_rule_dispatcher_calls_only_served_functions(tmp_path, monkeypatch):
    import sys
    from tolvane.rules import RuleTargetError, make_rule_dispatcher
    (tmp_path / "hooks.py").write_text(
        "import os\n"
        "def on_event(event, run):\n"
        "    return {'name': event['name'], 'run': run}\n"
        "def _private(event, run):\n"
        "    return 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    __import__("hooks")
    dispatch = make_rule_dispatcher(["hooks"])
    assert json.loads(dispatch("hooks:on_event", '{"name":"run.failed"}', "null")) == {"name": "run.failed", "run": None}
    assert json.loads(dispatch("hooks.on_event", '{"name":"x"}', '{"id":1}'))["run"] == {"id": 1}
    for target in ("os:system", "hooks:os", "hooks:_private", "hooks:missing", "json:dumps"):
        with pytest.raises(RuleTargetError):
            dispatch(target, "{}", "null")
    sys.modules.pop("hooks", None)
