"""`Store` methods from many Python threads at once, and an interrupt during a long call."""
import json
import os
import signal
import threading
import time

import pytest


def test_many_threads_read_and_write(store):
    flow = store.upsert_flow("p", "f", "m", "/s")
    errors = []
    start = threading.Barrier(8)

    def worker(n):
        try:
            start.wait()
            for i in range(25):
                run_id, _ = store.create_run(flow, f"w{n}-{i}")
                store.transition(run_id, "Pending")
                store.append_logs([(run_id, None, 20, "w", i, f"line {i}")] * 3)
                store.set_variable(f"v{n}", str(i))
                store.append_event("custom.tick", run_id=run_id)
                assert json.loads(store.get_run(run_id))["state"]["type"] == "Pending"
                assert len(json.loads(store.logs(run_id))) == 3
                json.loads(store.list_runs('{"limit": 20}'))
                json.loads(store.query_events('{"name": "custom.*"}'))
                assert store.get_variable(f"v{n}") == str(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a store call did not return"
    assert errors == []
    assert len(json.loads(store.list_runs('{"limit": 500}'))["items"]) == 200
    assert len(json.loads(store.query_logs('{"limit": 10000}'))["items"]) == 600


def test_other_threads_run_during_a_store_call(store):
    """The store work runs without the interpreter lock: a pure-Python thread makes progress
    while the call is in the middle of its work."""
    flow = store.upsert_flow("p", "f", "m", "/s")
    run_id, _ = store.create_run(flow, "big")
    store.append_logs([(run_id, None, 20, "x" * 50, i, "m" * 200) for i in range(60_000)])
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())

    t = threading.Thread(target=ticker)
    t.start()
    try:
        for _ in range(5):
            begin = time.monotonic()
            store.backup()
            end = time.monotonic()
            lo, hi = begin + (end - begin) * 0.2, end - (end - begin) * 0.2
            if any(lo < x < hi for x in ticks):
                break
        else:
            pytest.fail("no other thread ran while backup() was writing")
    finally:
        stop.set()
        t.join(timeout=10)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_interrupt_during_a_long_call_leaves_the_store_usable(store):
    flow = store.upsert_flow("p", "f", "m", "/s")
    run_id, _ = store.create_run(flow, "big")
    lines = [(run_id, None, 20, "app", i, "payload " * 20) for i in range(300_000)]
    returned = []
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            returned.append(store.append_logs(lines))
            # The call may have ended first: the interrupt then arrives here.
            timer.join()
            time.sleep(5)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    store.flush()
    # All or nothing: the write is either wholly committed or absent.
    count, after = 0, 0
    while chunk := json.loads(store.logs(run_id, after_id=after, limit=10_000)):
        count += len(chunk)
        after = chunk[-1]["id"]
    assert count in (0, 300_000)
    if returned:
        assert count == 300_000
    # The store goes on working.
    assert store.append_logs([(run_id, None, 20, "app", 1, "after")]) == 1
    assert json.loads(store.logs(run_id, after_id=after))[-1]["message"] == "after"
    assert json.loads(store.get_run(run_id))["name"] == "big"
