"""Flow code that waits, against a real server with real engines: a run that asks for input and
for messages is answered over the API and completes, its tasks replayed on every attempt; event,
time and target waits are answered by events, their time-outs and their looks; a restart of the
server keeps a paused run's wait and re-arms its timer; a cancel ends a paused run at once. Then
the flow-side rules with a recording client: question numbers, answers of each kind, and the
calls that are refused."""
import contextlib
import json
import os
import signal
import sqlite3
import textwrap
import time

import pytest

import tolvane.waits
from tolvane import _core
from conftest import call, call_json, register_flows, start_server, wait_for
from test_console_browser import browse, pytestmark as needs_a_browser

FLOWS = textwrap.dedent('''
    import os
    import time
    from tolvane import flow, receive, sleep, task, wait_for_event, wait_for_input, wait_for_target

    HERE = os.path.dirname(os.path.abspath(__file__))


    @task
    def prepare(n):
        # Counts its executions, so that a test tells a replay from a second call.
        path = os.path.join(HERE, "prepare.count")
        count = int(open(path).read()) if os.path.exists(path) else 0
        with open(path, "w") as f:
            f.write(str(count + 1))
        return [n, n * 2]


    @flow
    def ask_and_listen(n: int = 1):
        rows = prepare(n)
        name = wait_for_input("Who approves?", schema={"type": "string"})
        first = receive("go")
        second = receive("go")
        return {"rows": rows, "name": name, "first": first, "second": second}


    def marker_file():
        return os.path.exists(os.path.join(HERE, "marker"))


    def never():
        return False


    @flow
    def timed():
        sleep(0.2)
        event = wait_for_event("order.*", match={"id": 7}, timeout=600)
        late = wait_for_event("never.happens", timeout=0.3, default={"late": True})
        found = wait_for_target(marker_file, every=0.2, timeout=600)
        missing = wait_for_target(never, every=0.1, timeout=0.3)
        return {"name": event["name"], "payload": event["payload"], "late": late, "found": found,
                "missing": missing}


    @flow
    def ask_then_sleep():
        answer = wait_for_input("Go on?", schema={"type": "string"})
        sleep(1)
        return answer


    @flow
    def ask_then_sleep_long():
        answer = wait_for_input("Go on?", schema={"type": "string"})
        sleep(3600)
        return answer


    @flow
    def sleeps_long():
        sleep(3600)


    @task
    def step(i):
        return [i]


    @flow
    def steps_and_waits(n: int = 30):
        # A sensor or approval loop: a task, then a wait, again and again.
        got = []
        for i in range(n):
            got.append(step(i)[0])
            wait_for_input(f"go on after {i}?")
        return got


    @flow
    def catches_bare():
        try:
            answer = wait_for_input("q?")
        except:  # noqa: E722  # caught
            answer = "swallowed"
        return answer


    @flow
    def catches_and_raises():
        try:
            answer = wait_for_input("q?")
        except BaseException:  # caught
            raise ValueError("something else")
        return answer


    @flow
    def catches_and_interrupts():
        try:
            answer = wait_for_input("q?")
        except BaseException:  # caught
            raise KeyboardInterrupt
        return answer


    @flow
    def catches_and_goes_on():
        try:
            answer = wait_for_input("q?")
        except BaseException:  # caught
            answer = step(-1)
            wait_for_input("a second question?")
        return answer


    @flow
    def asks_inside():
        try:
            return wait_for_input("q?")
        except BaseException:  # caught
            return "swallowed"


    @flow
    def catches_in_a_nested_flow():
        return asks_inside()


    @flow
    def catches_then_maps_on_threads():
        from concurrent.futures import ThreadPoolExecutor
        try:
            answer = wait_for_input("q?")
        except BaseException:  # caught
            answer = "swallowed"
        with ThreadPoolExecutor(4) as pool:
            rows = list(pool.map(step, range(4)))
        return [answer, rows]


    @task
    def long_work():
        # The first execution waits to be killed with its engine; the rerun's returns at once.
        path = os.path.join(HERE, "long.started")
        if not os.path.exists(path):
            open(path, "w").close()
            time.sleep(600)
        return "done"


    @flow(crash_retries=1)
    def ask_listen_then_work():
        rows = prepare(1)
        go = wait_for_input("go on?")
        order = receive("orders")
        work = long_work()
        later = receive("orders")
        return {"rows": rows, "go": go, "order": order, "work": work, "later": later}


    @flow
    def listens():
        return receive("go")


    @flow
    def asks():
        return wait_for_input("ok?")


    # A schema as model libraries write them: $defs and $ref, a literal as const, an optional
    # field as anyOf with null, no other members.
    RELEASE = {
        "$defs": {"Env": {"enum": ["dev", "prod"], "type": "string"}},
        "properties": {"env": {"$ref": "#/$defs/Env"}, "version": {"const": 2},
                       "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None}},
        "required": ["env", "version"], "type": "object", "additionalProperties": False,
    }


    @flow
    def asks_with_a_model_schema():
        return wait_for_input("Release?", schema=RELEASE)


    @flow
    def asks_with_no_schema():
        return wait_for_input("Release?", schema={"properties": {"env": {"type": "strng"}}})
''')

FINAL = ("Completed", "Failed", "Cancelled", "Crashed")


@pytest.fixture
def waiting(tmp_path, engines):
    flows = tmp_path / "flows"
    flows.mkdir()
    (flows / "waiting.py").write_text(FLOWS)
    store = _core.Store.open(str(tmp_path / "home"))
    ids = register_flows(store, flows, "waiting")
    return store, ids, flows


def run_of(port, run_id):
    status, run = call_json(port, "GET", f"/api/runs/{run_id}")
    assert status == 200, run
    return run


def start(port, flow_id):
    status, run = call_json(port, "POST", f"/api/flows/{flow_id}/runs", {})
    assert status == 201, run
    return run["id"]


def paused(port, run_id, index, what="its wait"):
    """Waits (60 s at most) for the run to pause on question `index`; gives its state."""
    def state():
        s = run_of(port, run_id)["state"]
        assert s["type"] not in FINAL, s
        return s if s["type"] == "Paused" and s["details"].get("index") == index else None
    got = wait_for(state, timeout=60)
    assert got, f"run {run_id} did not pause on {what} (question {index}): {run_of(port, run_id)['state']}"
    return got


def completed(port, run_id):
    """Waits (60 s at most) for the run to end; asserts it completed and gives its return value."""
    run = wait_for(lambda: (r := run_of(port, run_id))["state"]["type"] in FINAL and r, timeout=60)
    assert run and run["state"]["type"] == "Completed", run and run["state"]
    status, text = call(port, "GET", f"/api/results/{run['state']['details']['result_ref']}")
    assert status == 200, text
    return json.loads(text)


def post(port, path, body):
    status, answer = call_json(port, "POST", path, body)
    assert status == 200, (path, answer)
    return answer


def test_a_run_asks_is_resumed_then_takes_its_messages_and_completes(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        port = srv.port
        run_id = start(port, ids["ask_and_listen"])
        state = paused(port, run_id, 0, "its question")
        assert (state["name"], state["message"]) == ("Paused", "Who approves?")
        assert state["details"] == {"index": 0, "prompt": "Who approves?", "schema": {"type": "string"}}
        assert run_of(port, run_id)["engine_pid"] is None  # a paused run holds no engine
        status, asked = call_json(port, "GET", f"/api/runs/{run_id}/input")
        assert asked["pending"] == {"index": 0, "prompt": "Who approves?", "schema": {"type": "string"}, "fields": None}

        # A message sent while the run waits for its input is kept for the receive that comes later.
        assert post(port, f"/api/runs/{run_id}/messages/go", {"payload": {"m": 1}})["state"]["type"] == "Paused"
        resumed = post(port, f"/api/runs/{run_id}/resume", {"input": "ada"})
        assert (resumed["state"]["type"], resumed["state"]["name"]) == ("Scheduled", "Resuming")

        # The next attempt finds its input and the message sent before, and waits for a second one.
        state = paused(port, run_id, 2, "its second receive")
        assert state["details"] == {"index": 2, "topic": "go"}
        woken = post(port, f"/api/runs/{run_id}/messages/go", {"payload": {"m": 2}})
        assert woken["state"]["name"] == "Resuming"
        assert completed(port, run_id) == {"rows": [1, 2], "name": "ada", "first": {"m": 1}, "second": {"m": 2}}
    finally:
        srv.stop()
    # The task ran once; the two later attempts replayed its result, counted on its one task run.
    assert (flows / "prepare.count").read_text() == "1"
    tasks = json.loads(store.task_runs(run_id))
    assert [(t["pass"], t["state"]["name"], t["replays"]) for t in tasks] == [(0, "Completed", 2)]


def test_a_loop_of_waits_keeps_one_task_run_per_task_with_its_replays_counted(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    n = 30
    try:
        port = srv.port
        run_id = start(port, ids["steps_and_waits"])
        for i in range(n):
            paused(port, run_id, i, f"question {i}")
            post(port, f"/api/runs/{run_id}/resume", {"input": i})
        assert completed(port, run_id) == list(range(n))
        # Each task ran once and has one row; every later attempt replayed it (the attempt after
        # question i is the run's pass i + 1).
        status, listed = call_json(port, "GET", f"/api/runs/{run_id}/tasks")
        assert status == 200, listed
        items = listed["items"] if isinstance(listed, dict) else listed
        rows = {t["dynamic_key"]: (t["pass"], t["state"]["name"], t["replays"]) for t in items}
        assert rows == {f"step-{i}": (i, "Completed", n - i) for i in range(n)}
        assert len(json.loads(store.task_runs(run_id))) == n
        status, graph = call_json(port, "GET", f"/api/runs/{run_id}/graph")
        assert status == 200 and len(graph["nodes"]) == n, graph
        status, run = call_json(port, "GET", f"/api/runs/{run_id}")
        assert sum((run.get("task_counts") or {}).values()) == n, run.get("task_counts")
    finally:
        srv.stop()


CAUGHT = ["catches_bare", "catches_and_raises", "catches_and_interrupts", "catches_and_goes_on",
          "catches_in_a_nested_flow", "catches_then_maps_on_threads"]


def test_a_pause_the_flow_catches_still_pauses_the_run_and_says_where(waiting):
    store, ids, flows = waiting
    # The warning names the `except` that caught the pause, in the function that holds it.
    source = FLOWS.splitlines()
    catcher = {name: name for name in CAUGHT} | {"catches_in_a_nested_flow": "asks_inside"}
    told = {}
    for name, fn in catcher.items():
        line = next(n for n in range(source.index(f"def {fn}():"), len(source)) if source[n].endswith("# caught"))
        told[name] = f"waiting.py, line {line + 1}, in {fn}"
    srv = start_server(store, flows, [ids[name] for name in CAUGHT])
    try:
        port = srv.port
        runs = {name: start(port, ids[name]) for name in CAUGHT}
        for name, run_id in runs.items():
            state = paused(port, run_id, 0, f"the question of {name}")
            assert state["message"] == "q?", (name, state)
            messages = [line["message"] for line in json.loads(store.logs(run_id))]
            warned = [m for m in messages if "caught the pause" in m]
            assert len(warned) == 1, (name, messages)
            assert told[name] in warned[0], (name, told[name], warned)
            assert not [m for m in messages if m.startswith("the flow failed")], (name, messages)
            # The attempt ended at the pause: no task ran after it, neither here nor on a thread.
            assert json.loads(store.task_runs(run_id)) == [], name
            post(port, f"/api/runs/{run_id}/resume", {"input": "ada"})
        expected = {"catches_then_maps_on_threads": ["ada", [[0], [1], [2], [3]]]}
        for name, run_id in runs.items():
            assert completed(port, run_id) == expected.get(name, "ada"), name
    finally:
        srv.stop()


def test_event_time_and_target_waits_end_by_their_answers_and_time_outs(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        port = srv.port
        run_id = start(port, ids["timed"])
        # The sleep wakes by itself; then the event wait shows its pattern.
        state = paused(port, run_id, 1, "its event")
        assert state["name"] == "AwaitingEvent" and state["details"]["event"] == "order.*"
        assert state["details"]["match"] == {"id": 7} and isinstance(state["details"]["wake_at"], int)
        # An event that does not match leaves the wait as it is (events are matched as they are recorded).
        status, _ = call_json(port, "POST", "/api/events", {"name": "order.created", "payload": {"id": 8}})
        assert status in (200, 201)
        assert run_of(port, run_id)["state"] == state
        status, _ = call_json(port, "POST", "/api/events", {"name": "order.created", "payload": {"id": 7}})
        assert status in (200, 201)
        # The second event wait times out with its default; the first target wait looks until the
        # marker is there.
        state = paused(port, run_id, 3, "its target")
        assert state["name"] == "AwaitingTarget" and state["message"].startswith("waiting for marker_file")
        (flows / "marker").write_text("")
        assert completed(port, run_id) == {"name": "order.created", "payload": {"id": 7}, "late": {"late": True},
                                           "found": True, "missing": False}
    finally:
        srv.stop()


def test_a_restart_keeps_a_paused_run_waiting_and_rearms_its_timer(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        run_id = start(srv.port, ids["ask_then_sleep"])
        before = paused(srv.port, run_id, 0, "its question")
    finally:
        srv.stop()
    srv = start_server(store, flows, list(ids.values()))
    try:
        assert run_of(srv.port, run_id)["state"] == before
        post(srv.port, f"/api/runs/{run_id}/resume", {"input": "yes"})
        sleeping = paused(srv.port, run_id, 1, "its sleep")
        assert sleeping["name"] == "Sleeping"
    finally:
        srv.stop()
    # The sleep's time comes while no server runs, or soon after the start: the start arms it again.
    srv = start_server(store, flows, list(ids.values()))
    try:
        assert completed(srv.port, run_id) == "yes"
    finally:
        srv.stop()


def test_a_paused_run_is_cancelled_at_once_and_takes_no_more_messages(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        port = srv.port
        run_id = start(port, ids["sleeps_long"])
        state = paused(port, run_id, 0, "its sleep")
        assert state["name"] == "Sleeping" and state["message"].startswith("sleeping until ")
        status, body = call_json(port, "POST", f"/api/runs/{run_id}/cancel", {})
        assert status == 200, body
        assert run_of(port, run_id)["state"]["type"] == "Cancelled"
        status, body = call_json(port, "POST", f"/api/runs/{run_id}/messages/go", {"payload": 1})
        assert (status, body) == (409, {"error": "run is terminal"})
    finally:
        srv.stop()


def states_of(store, run_id):
    """The state types the run went through, oldest first (read from the database)."""
    con = sqlite3.connect(f"file:{os.path.join(store.home, 'db.sqlite')}?mode=ro", uri=True)
    try:
        return [t for (t,) in con.execute("SELECT type FROM run_state WHERE run_id = ? ORDER BY id", (run_id,))]
    finally:
        con.close()


def test_a_crash_rerun_takes_the_answers_and_messages_of_the_run_it_reruns_and_a_retry_waits_for_new_ones(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()), fast_crash_rerun=True)
    try:
        port = srv.port
        run_id = start(port, ids["ask_listen_then_work"])
        paused(port, run_id, 0, "its question")
        post(port, f"/api/runs/{run_id}/resume", {"input": "yes"})
        paused(port, run_id, 1, "its receive")
        post(port, f"/api/runs/{run_id}/messages/orders", {"payload": {"n": 1}})
        assert wait_for(lambda: (flows / "long.started").exists(), timeout=60), run_of(port, run_id)["state"]
        # A second order comes while the long task runs: queued for the later receive.
        post(port, f"/api/runs/{run_id}/messages/orders", {"payload": {"n": 2}})
        assert wait_for(lambda: run_of(port, run_id)["task_counts"].get("Running") == 1, timeout=60), \
            run_of(port, run_id)["task_counts"]
        pid = run_of(port, run_id)["engine_pid"]
        assert pid, run_of(port, run_id)
        os.kill(pid, signal.SIGKILL)
        crashed = wait_for(lambda: (r := run_of(port, run_id))["state"]["type"] in FINAL and r, timeout=60)
        assert crashed["state"]["type"] == "Crashed", crashed["state"]
        # The task the engine was lost in ended with the run, in the same commit.
        assert crashed["task_counts"] == {"Completed": 1, "Crashed": 1}, crashed["task_counts"]
        status, tasks = call_json(port, "GET", f"/api/runs/{run_id}/tasks")
        lost = [t for t in (tasks["items"] if isinstance(tasks, dict) else tasks) if t["name"] == "long_work"]
        assert [(t["state"]["type"], t["state"]["message"]) for t in lost] == \
            [("Crashed", f"the run ended Crashed: {crashed['state']['message']}")], lost

        def rerun():
            status, listed = call_json(port, "GET", f"/api/runs?flow_id={ids['ask_listen_then_work']}")
            assert status == 200, listed
            return next((r["id"] for r in listed["items"] if r.get("parent_run_id") == run_id), None)
        rerun_id = wait_for(rerun, timeout=60)
        assert rerun_id, "no crash rerun was made"
        rerun_run = run_of(port, rerun_id)
        assert rerun_run["created_by"] == f"crash:{run_id}"
        # It gets its answer, the order the crashed run took and the one still queued, without pausing.
        assert completed(port, rerun_id) == {"rows": [1, 2], "go": "yes", "order": {"n": 1}, "work": "done",
                                             "later": {"n": 2}}
        status, counts = call_json(port, "GET", "/api/counts")
        assert status == 200 and counts["task_runs"].get("Running", 0) == 0, counts
        # An order sent to the crashed run is refused, naming the rerun it is for.
        status, body = call_json(port, "POST", f"/api/runs/{run_id}/messages/orders", {"payload": {"n": 9}})
        assert (status, body) == (409, {"error": "run is terminal",
                                        "crash_rerun": {"id": rerun_id, "name": rerun_run["name"]}})

        # A retry of the crashed run starts with its answers, but the queued order was the rerun's:
        # its later receive waits for a new one.
        status, retried = call_json(port, "POST", f"/api/runs/{run_id}/retry", {})
        assert status == 201, retried
        retry_id = retried["run"]["id"]
        paused(port, retry_id, 2, "its later receive")
        post(port, f"/api/runs/{retry_id}/messages/orders", {"payload": {"n": 3}})
        assert completed(port, retry_id) == {"rows": [1, 2], "go": "yes", "order": {"n": 1}, "work": "done",
                                             "later": {"n": 3}}
    finally:
        srv.stop()
    assert "Paused" not in states_of(store, rerun_id)


def test_a_start_hands_over_what_a_stop_between_the_pause_and_the_hand_over_left(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        listening = start(srv.port, ids["listens"])
        asking = start(srv.port, ids["asks"])
        paused(srv.port, listening, 0, "its receive")
        paused(srv.port, asking, 0, "its question")
    finally:
        srv.stop()
    # As a kill -9 leaves them: a message acknowledged and queued for the paused receive, and an
    # answer stored for the question, neither run queued again.
    now = time.time_ns() // 1000
    con = sqlite3.connect(os.path.join(store.home, "db.sqlite"))
    try:
        with con:
            con.execute("INSERT INTO run_message (run_id, topic, payload, created_at) VALUES (?, 'go', ?, ?)",
                        (listening, json.dumps({"m": 1}), now))
            con.execute("INSERT INTO kv (key, value, updated_at) VALUES (?, ?, ?)",
                        (f"run.input:{asking}",
                         json.dumps({"answers": {"0": {"input": "yes", "prompt": "ok?", "topic": None}}, "v": 2}),
                         now))
    finally:
        con.close()
    srv = start_server(store, flows, list(ids.values()))
    try:
        assert completed(srv.port, listening) == {"m": 1}
        assert completed(srv.port, asking) == "yes"
    finally:
        srv.stop()


# ---------------------------------------------------------------- the flow side, with a recording client

class Server:
    """Answers a run's input and receive requests from a stored answers object and queued
    messages, as the server does; records every other client call."""

    def __init__(self, answers=None, messages=None):
        self.answers = {str(k): v for k, v in (answers or {}).items()}
        self.messages = {topic: list(queued) for topic, queued in (messages or {}).items()}
        self.calls, self.gets = [], []

    def get(self, path):
        from urllib.parse import parse_qs, urlsplit
        self.gets.append(path)
        url = urlsplit(path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path.endswith("/input"):
            if "index" in query:
                return 200, json.dumps({"answer": self.answers.get(query["index"])})
            return 200, json.dumps({"answers": self.answers, "input": None, "pending": None})
        topic, index = query["topic"], query["index"]
        entry = self.answers.get(index)
        if isinstance(entry, dict) and entry.get("topic") == topic:
            return 200, json.dumps({"answer": entry, "claimed": True})
        if self.messages.get(topic):
            self.answers[index] = {"input": self.messages[topic].pop(0), "topic": topic}
            return 200, json.dumps({"answer": self.answers[index], "claimed": True})
        return 200, json.dumps({"answer": None, "claimed": False})

    def __getattr__(self, name):
        return lambda *a: self.calls.append((name,) + a)


def attempt(body, server):
    """One attempt of `body` in a run of `server`: ("done", its value) or ("paused", the Pause)."""
    from tolvane import runtime
    from tolvane.waits import Pause
    runtime._set_current(runtime.RunContext(client=server, run_id=5, external_id="", flow="f", parameters={}))
    try:
        return "done", body()
    except Pause as pause:
        return "paused", pause
    finally:
        runtime._set_current(None)


def test_every_wait_takes_the_next_question_number_and_finds_its_answer_on_the_next_attempt():
    from tolvane import receive, sleep, wait_for_event, wait_for_input, wait_for_target

    def body():
        return [wait_for_input("a"), receive("t"), sleep(0), wait_for_event("e.*"), sleep(5),
                wait_for_target(lambda: False, every=5, timeout=1)]

    server, pauses = Server(), []
    for _ in range(10):
        outcome, got = attempt(body, server)
        if outcome == "done":
            break
        details = json.loads(got.details)
        pauses.append((details["index"], got.name))
        # The answer a wake stores: the input, with the wait's prompt and topic; for the target a
        # poke past its time-out.
        value = f"answer {details['index']}"
        if got.name == "AwaitingTarget":
            value = {"poke": True, "started_at": details["started_at"], "at": details["started_at"] + 2_000_000}
        server.answers[str(details["index"])] = {"input": value, "prompt": details.get("prompt"),
                                                 "topic": details.get("topic")}
    # sleep(0) takes its number without pausing; the receive's answer is a message's.
    assert pauses == [(0, None), (1, None), (3, "AwaitingEvent"), (4, "Sleeping"), (5, "AwaitingTarget")]
    assert got == ["answer 0", "answer 1", None, None, None, False]


def event_answer(name):
    return {"input": {"event": {"name": name, "payload": {"id": 7}}}, "prompt": None, "topic": None}


@pytest.mark.parametrize("call, stored, expected", [
    # An input, a message, a matched event, a time-out or a person's wake, a woken sleep.
    (lambda w: w.wait_for_input("q"), {"input": 5, "prompt": "q", "topic": None}, ("done", 5)),
    (lambda w: w.wait_for_input("q"), {"input": 5, "prompt": "q"}, ("done", 5)),
    (lambda w: w.receive("t"), {"input": {"m": 1}, "topic": "t"}, ("done", {"m": 1})),
    (lambda w: w.wait_for_event("e.*", default="d"), event_answer("e.x"), ("done", {"name": "e.x", "payload": {"id": 7}})),
    (lambda w: w.wait_for_event("e", timeout=1, default="d"), {"input": {"timeout": True}, "topic": None}, ("done", "d")),
    (lambda w: w.wait_for_event("e", default="d"), {"input": {"woke": True, "early": True}}, ("done", "d")),
    (lambda w: w.sleep(60), {"input": {"woke": True, "at": 1}, "topic": None}, ("done", None)),
    # An answer of another kind under the number (a message where an input is asked, an input
    # where a message is) answers nothing: the wait pauses again.
    (lambda w: w.wait_for_input("q"), {"input": 5, "topic": "t"}, ("paused", 0)),
    (lambda w: w.receive("t"), {"input": 5, "prompt": "q", "topic": None}, ("paused", 0)),
])
def test_a_stored_answer_is_what_the_wait_returns(call, stored, expected):
    from tolvane import waits
    outcome, got = attempt(lambda: call(waits), Server({0: stored}))
    assert (outcome, json.loads(got.details)["index"] if outcome == "paused" else got) == expected


def poke(started, at):
    return {"input": {"poke": True, "started_at": started, "at": at}, "prompt": None, "topic": None}


@pytest.mark.parametrize("answers, check, expected", [
    # The first look, and a look after a poke.
    ({}, True, ("done", True)),
    ({}, False, ("paused", 5_000_000)),
    ({0: poke(1_000, 2_000_000)}, True, ("done", True)),
    ({0: poke(1_000, 2_000_000)}, False, ("paused", 1_000)),
    # Past the time-out (10 s from its start) the wait gives up without looking.
    ({0: poke(1_000, 11_000_000)}, None, ("done", False)),
    # An attempt that went on past the wait (a later question has its answer) did so because the
    # check said yes: the wait is not looked at again, whatever the check says now.
    ({1: {"input": 1}}, None, ("done", True)),
    ({0: poke(1_000, 2_000_000), 1: {"input": 1}}, None, ("done", True)),
    ({0: poke(1_000, 11_000_000), 1: {"input": 1}}, None, ("done", False)),
    # A person's wake looks at once; still no target: the wait goes on, timed from now.
    ({0: {"input": {"woke": True, "early": True}, "topic": None}}, True, ("done", True)),
    ({0: {"input": {"woke": True, "early": True}, "topic": None}}, False, ("paused", 5_000_000)),
])
def test_a_target_wait_looks_gives_up_or_knows_it_is_past(answers, check, expected, monkeypatch):
    from tolvane import waits
    monkeypatch.setattr(waits, "_now_us", lambda: 5_000_000)

    def target():
        assert check is not None, "the target was looked at"
        return check

    outcome, got = attempt(lambda: waits.wait_for_target(target, every=1, timeout=10), Server(answers))
    if outcome == "paused":  # the next look in a second; the time-out counted from `started_at`
        details = json.loads(got.details)
        assert details["wake_at"] == 6_000_000 and got.name == "AwaitingTarget"
        got = details["started_at"]
    assert (outcome, got) == expected


def test_the_pauses_describe_their_waits(monkeypatch):
    from tolvane import waits
    monkeypatch.setattr(waits, "_now_us", lambda: 1_000_000)
    form = {"type": "object", "properties": {"target": {"enum": ["dev", "prod"]}, "notify": {"type": "boolean"},
                                             "count": {"type": "integer"}}, "required": ["target"]}
    cases = [
        (lambda: waits.wait_for_input("Ship?", schema={"type": "boolean"}),
         None, "Ship?", {"index": 0, "prompt": "Ship?", "schema": {"type": "boolean"}}),
        # The names of an object schema's properties go beside it in the order given: the server
        # keeps the schema's keys sorted.
        (lambda: waits.wait_for_input("Deploy?", schema=form), None, "Deploy?",
         {"index": 0, "prompt": "Deploy?", "schema": form, "fields": ["target", "notify", "count"]}),
        (lambda: waits.receive("a/b"), None, "waiting for a message on 'a/b'", {"index": 0, "topic": "a/b"}),
        (lambda: waits.wait_for_event("order.*", match={"id": "3"}, timeout=2, default=[1]), "AwaitingEvent", None,
         {"index": 0, "event": "order.*", "match": {"id": "3"}, "wake_at": 3_000_000, "default": [1]}),
        (lambda: waits.wait_for_event("order.*"), "AwaitingEvent", "waiting for event 'order.*'",
         {"index": 0, "event": "order.*"}),
        (lambda: waits.sleep(1.5), "Sleeping", None, {"index": 0, "wake_at": 2_500_000}),
    ]
    server = Server()
    for call, name, message, details in cases:
        outcome, pause = attempt(call, server)
        assert outcome == "paused" and pause.name == name and json.loads(pause.details) == details
        assert message is None or pause.message == message
    # The receive's topic travels as one query value, whatever it holds.
    assert "/api/runs/5/receive?topic=a%2Fb&index=0" in server.gets


@pytest.mark.parametrize("call, error, text", [
    (lambda w: w.wait_for_input(3), TypeError, "prompt must be a str"),
    (lambda w: w.wait_for_input("q", schema="int"), TypeError, "schema must be a dict"),
    (lambda w: w.wait_for_input("q", schema={"items": {"minLength": -1}}), ValueError,
     'the schema of wait_for_input is no valid JSON schema: at #/items, "minLength": must be a non-negative integer'),
    (lambda w: w.wait_for_input("q", schema={"const": float("nan")}), TypeError, "the schema cannot be described as JSON"),
    (lambda w: w.receive(""), ValueError, "topic must be a non-empty str"),
    (lambda w: w.wait_for_event("e", timeout=0), ValueError, "timeout must be more than 0 seconds"),
    (lambda w: w.wait_for_event("e", match=[1]), TypeError, "match must be a dict"),
    (lambda w: w.wait_for_event("e", timeout=1, default={1, 2}), TypeError, "cannot be described as JSON"),
    (lambda w: w.sleep(-1), ValueError, "seconds must be at least 0 seconds"),
    (lambda w: w.sleep(float("nan")), TypeError, "seconds must be a number of seconds"),
    (lambda w: w.wait_for_target(lambda: True, every=0), ValueError, "every must be more than 0 seconds"),
    (lambda w: w.wait_for_target("file"), TypeError, "check must be a function"),
])
def test_a_wait_with_bad_arguments_is_refused(call, error, text):
    from tolvane import waits
    with pytest.raises(error, match=text):
        attempt(lambda: call(waits), Server())


def test_a_wait_outside_the_flow_body_is_refused():
    import threading
    from tolvane import task, wait_for_input

    with pytest.raises(RuntimeError, match=r"wait_for_input\(\) waits only in a run that an engine executes"):
        wait_for_input("q")

    @task
    def asks():
        return wait_for_input("q")

    server = Server()
    with pytest.raises(RuntimeError, match=r"wait_for_input\(\) is called inside a task"):
        attempt(asks, server)
    # The task run ends Failed with that error (its calls go to the recording client).
    assert [c[3] for c in server.calls if c[0] == "task_run_transition"][-1] == "Failed"

    errors = []

    def on_a_thread():
        t = threading.Thread(target=lambda: errors.append(_error_of(lambda: wait_for_input("q"))))
        t.start()
        t.join()
        return errors

    attempt(on_a_thread, Server())
    assert errors and "is called on another thread" in errors[0]


# Each body marks the line that the warning names with "# told": the `except` that caught the
# pause, else the line the pause passed in the frame that holds it.

def _cleanup_in_finally(cleanup, wait):
    try:
        wait("q")  # told
    finally:
        cleanup()


def _cleanup_then_raise(cleanup, wait):
    try:
        wait("q")  # told
    except BaseException:
        cleanup()
        raise


def _swallow_then_call(cleanup, wait):
    try:
        wait("q")
    except BaseException:  # told
        pass
    cleanup()


def _let_through_then_caught(cleanup, wait):
    try:
        try:
            wait("q")
        except Exception:
            pass
        except (ValueError, KeyError):
            pass
    except (ValueError, tolvane.waits.Pause):  # told
        pass
    cleanup()


def _raised_again_then_caught(cleanup, wait):
    try:
        try:
            wait("q")
        except BaseException:
            raise
    except:  # told  # noqa: E722
        pass
    cleanup()


def _swallowed_by_a_context_manager(cleanup, wait):
    with contextlib.suppress(BaseException):
        wait("q")  # told
    cleanup()


def _asks(wait):
    try:
        return wait("q")
    finally:
        pass


def _caught_by_the_caller(cleanup, wait):
    try:
        _asks(wait)
    except BaseException as pause:  # told
        del pause
    cleanup()


@pytest.mark.parametrize("body, passing", [
    (_cleanup_in_finally, True),    # the pause passes through: it goes on itself
    (_cleanup_then_raise, True),
    (_swallow_then_call, False),    # caught for good: the task raises a copy
    (_let_through_then_caught, False),
    (_raised_again_then_caught, False),
    (_swallowed_by_a_context_manager, False),
    (_caught_by_the_caller, False),
])
def test_a_task_called_after_a_pause_raises_it_again_and_says_where_it_is_held(body, passing):
    import inspect
    from tolvane import runtime, task, wait_for_input
    from tolvane.waits import Pause

    @task
    def cleanup():
        return [1]

    server = Server()
    ctx = runtime.RunContext(client=server, run_id=5, external_id="", flow="f", parameters={})
    runtime._set_current(ctx)
    try:
        with pytest.raises(Pause) as raised:
            body(cleanup, wait_for_input)
    finally:
        runtime._set_current(None)
    assert not [c for c in server.calls if c[0] == "task_run_created"]  # the task did not run
    assert (raised.value is ctx.pause) == passing
    lines, first = inspect.getsourcelines(body)
    line = first + next(i for i, text in enumerate(lines) if "# told" in text)
    assert ctx.pause_caught.endswith(f", line {line}, in {body.__name__}")
    warned = [c[6] for c in server.calls if c[0] == "log" and "caught the pause" in c[6]]
    assert len(warned) == 1 and ctx.pause_caught in warned[0]


def _error_of(fn):
    try:
        fn()
    except RuntimeError as err:
        return str(err)
    return None


def test_an_engine_whose_pause_meets_a_cancel_ends_the_run_cancelled():
    from tolvane import engine
    from tolvane.waits import Pause

    class Client:
        def __init__(self):
            self.calls = []

        def transition_run(self, run_id, state, name=None, message=None, details=None):
            self.calls.append((state, name))
            if state == "Paused":
                return False, json.dumps({"error": "invalid-entry", "reason": "invalid-entry",
                                          "current": {"type": "Cancelling", "name": "Cancelling"}})
            return True, "{}"

        def end_run(self, run_id):
            self.calls.append(("end",))

        def dropped_logs(self, run_id):
            return 0

    client = Client()
    eng = engine.Engine(client, "/nowhere", {}, "/nowhere", "m", False, 0)
    eng._pause(5, Pause("Sleeping", "sleeping", {"index": 0, "wake_at": 1}))
    assert client.calls == [("Paused", "Sleeping"), ("Cancelled", None), ("end",)]


@needs_a_browser
def test_the_console_banner_answers_a_run_that_waits(waiting):
    """The run page of a run paused by `wait_for_input` shows its question, and the answer typed
    into the banner's form resumes it to the end."""
    store, ids, flows = waiting
    srv = start_server(store, flows, list(ids.values()))
    try:
        run_id = start(srv.port, ids["ask_then_sleep_long"])
        paused(srv.port, run_id, 0, "its question")
        result = browse("paused-run", f"http://127.0.0.1:{srv.port}", run_id=run_id, prompt="Go on?", answer="yes please")
        assert json.loads(result["notes"]["wake_body"]) == {"input": {"woke": True, "early": True}}
        assert completed(srv.port, run_id) == "yes please"
    finally:
        srv.stop()


def test_an_answer_is_held_against_the_whole_schema_and_a_schema_that_is_none_fails_the_run(waiting):
    store, ids, flows = waiting
    srv = start_server(store, flows, [ids["asks_with_a_model_schema"], ids["asks_with_no_schema"]])
    try:
        port = srv.port
        bad = start(port, ids["asks_with_no_schema"])
        run_id = start(port, ids["asks_with_a_model_schema"])
        paused(port, run_id, 0, "its question")
        misfit = "answer does not fit the question's schema: at "
        for answer, refusal in [
            ({"env": "test", "version": 2}, 'input.env, "enum": must be one of ["dev","prod"]'),
            ({"env": "dev", "version": 3}, 'input.version, "const": must be 2'),
            ({"env": "dev", "version": 2, "note": 1}, 'input.note, "anyOf": matches none of the allowed schemas'),
            ({"env": "dev", "version": 2, "by": "ann"}, 'input.by, "additionalProperties": is not allowed'),
            ({"version": 2}, 'input.env, "required": is missing'),
        ]:
            status, body = call_json(port, "POST", f"/api/runs/{run_id}/resume", {"input": answer})
            assert (status, body) == (422, {"error": misfit + refusal}), answer
            assert run_of(port, run_id)["state"]["type"] == "Paused"
        post(port, f"/api/runs/{run_id}/resume", {"input": {"env": "prod", "version": 2.0, "note": None}})
        assert completed(port, run_id) == {"env": "prod", "version": 2.0, "note": None}

        # The wait with a schema that is no schema raises in the flow: the run fails saying why.
        ended = wait_for(lambda: (r := run_of(port, bad))["state"]["type"] in FINAL and r, timeout=60)
        assert ended and ended["state"]["type"] == "Failed", ended and ended["state"]
        why = 'the schema of wait_for_input is no valid JSON schema: at #/properties/env, "type": "strng" is no type name'
        assert ended["state"]["message"] == "ValueError: " + why
    finally:
        srv.stop()
