"""The dashboard's reports about tasks, over real HTTP on 127.0.0.1, from a
scheduler with real workers: one task's detail, its dependencies and
dependents, the event log and a key's story, the task graph with its
transitions, and the queued and blocked tasks while a task holds its
dependents back. A restart at the end moves the graph generation forward
and turns an old cursor into `dropped`. JSON is compared after parsing."""

import json
import os
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import lorvik

TIMEOUT = 30
GATE = threading.Event()
LEAVES = set()  # the keys map gave the leaves


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def state_of(url, key):
    status, body = get(url + "/api/task/" + q(key))
    return body["task"]["state"] if status == 200 else None


def q(key):
    return urllib.parse.quote(key, safe="")


def inc(x):
    return x + 1


def add(*xs):
    return sum(xs)


def boom(x):
    raise ValueError("boom")


def hold(x):
    GATE.wait(TIMEOUT)
    return x


@pytest.fixture(scope="module")
def served():
    GATE.clear()
    # Dependents are not sent ahead to the worker of their input: they wait.
    saved = os.environ.get("LORVIK_SPECULATE_DEPTH")
    os.environ["LORVIK_SPECULATE_DEPTH"] = "0"
    try:
        s = lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0")
    finally:
        if saved is None:
            del os.environ["LORVIK_SPECULATE_DEPTH"]
        else:
            os.environ["LORVIK_SPECULATE_DEPTH"] = saved
    with s:
        workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
        s.wait_for_workers(2, timeout=TIMEOUT)
        c = lorvik.Client(s)
        leaves = c.map(inc, range(5), key="leaf")
        LEAVES.update(f.key for f in leaves)
        total = c.submit(add, *leaves, key="total-1")
        assert total.result(timeout=TIMEOUT) == 15
        bad = c.submit(boom, 1, key="bad-1")
        with pytest.raises(ValueError):
            bad.result(timeout=TIMEOUT)
        held = c.submit(hold, 1, key="held-1")
        waiting = [c.submit(inc, held, key=f"after-{i}") for i in range(3)]
        url = s.dashboard_address
        deadline = time.monotonic() + TIMEOUT
        while state_of(url, "held-1") != "Processing":  # 404 until the submission arrives
            assert time.monotonic() < deadline, "held-1 never started"
            time.sleep(0.05)
        yield url, [w.address for w in workers], c
        GATE.set()
        c.close()
        del leaves, total, bad, held, waiting, workers


def test_task_detail_and_its_trees(served):
    url, workers, _ = served
    status, detail = get(url + "/api/task/total-1")
    assert status == 200
    assert list(detail) == ["timestamp_ms", "task", "waiting_on", "dependents_tree", "dependency_tree"]
    task = detail["task"]
    assert task["key"] == "total-1" and task["prefix"] == "total" and task["state"] == "Memory"
    assert task["n_dependencies"] == 5 and task["worker"] in workers
    assert "exception_text" not in task
    tree = detail["dependency_tree"]
    assert len(tree) == 3 and all(n["depth"] == 0 and n["parent_key"] is None for n in tree)
    assert {n["task"]["key"] for n in tree} <= LEAVES
    assert detail["dependents_tree"] == []
    status, failed = get(url + "/api/task/bad-1")
    assert status == 200 and "ValueError: boom" in failed["task"]["exception_text"]
    for route in ("", "/dependencies", "/dependents"):
        status, body = get(url + "/api/task/nobody" + route)
        assert (status, body) == (404, b"")


@pytest.mark.parametrize(
    "query, total, returned",
    [("", 5, 5), ("?limit=2", 5, 2), ("?limit=0", 5, 0), ("?limit=5000", 5, 5)],
)
def test_dependencies_are_limited_with_the_total(served, query, total, returned):
    url, _, _ = served
    status, report = get(url + "/api/task/total-1/dependencies" + query)
    assert status == 200
    assert (report["key"], report["total"], report["returned"]) == ("total-1", total, returned)
    assert len(report["tasks"]) == returned
    sizes = [row["nbytes"] for row in report["tasks"]]
    assert sizes == sorted(sizes, reverse=True)  # all in memory: larger first


def test_dependents_and_blocked_while_a_task_holds_them(served):
    url, _, _ = served
    status, report = get(url + "/api/task/held-1/dependents")
    assert status == 200
    assert report["total"] == 3 and {r["key"] for r in report["tasks"]} == {f"after-{i}" for i in range(3)}
    status, blocked = get(url + "/api/blocked")
    assert status == 200
    waiting = get(url + "/api/tasks?state=waiting")[1]["total_matching"]
    assert blocked["total"] == blocked["returned"] == waiting == 3
    for row in blocked["tasks"]:
        assert row["n_waiting_on"] == 1
        assert row["blocking_example_key"] == "held-1"
        assert row["blocking_example_state"] == "Processing"
    capped = get(url + "/api/blocked?limit=0")[1]
    assert capped["tasks"] == [] and capped["total"] == 3
    status, queued = get(url + "/api/queued")
    assert status == 200
    assert queued["returned"] == len(queued["tasks"]) <= queued["total"]
    assert get(url + "/api/queued?limit=x")[0] == 400


@pytest.mark.parametrize(
    "query, kinds, keys",
    [
        ("kind=task_erred", {"task_erred"}, {"bad-1"}),
        ("kind=%20Task_,placed&key=bad-1", {"task_erred", "placed"}, {"bad-1"}),
        ("kind=transfer", {"transfer_start", "transfer_complete", "transfer_failed"}, None),
        ("kind=nothing-begins-so", set(), set()),
        ("key=total-1&kind=task_completed", {"task_completed"}, {"total-1"}),
    ],
)
def test_events_filters(served, query, kinds, keys):
    url, _, _ = served
    status, report = get(url + "/api/events?limit=2000&" + query)
    assert status == 200
    got = report["events"]
    assert {e["kind"] for e in got} <= kinds
    if keys is not None:
        assert {e.get("key") for e in got} == keys
    assert report["total_matching"] == len(got)
    stamps = [e["timestamp_us"] for e in got]
    assert stamps == sorted(stamps, reverse=True)


def test_events_limits_and_worker_filter(served):
    url, workers, _ = served
    report = get(url + "/api/events")[1]
    assert len(report["events"]) == min(200, report["total_matching"])
    assert report["event_log_total"] >= report["event_log_retained"] == report["total_matching"]
    assert report["event_log_dropped"] == 0
    assert get(url + "/api/events?limit=0")[1]["events"] == []
    for e in get(url + f"/api/events?limit=2000&worker={q(workers[0])}")[1]["events"]:
        assert workers[0] in (e.get("worker"), e.get("from_worker"), e.get("to_worker"))
        assert e["kind"] not in ("transition", "deps_erred", "client_event")
    assert get(url + "/api/events?since_us=-1")[0] == 400


def test_story_of_a_key_oldest_first(served):
    url, workers, _ = served
    status, story = get(url + "/api/story/bad-1")
    assert status == 200
    assert list(story) == ["timestamp_ms", "key", "events", "total", "total_events_in_log",
                           "event_log_retained", "event_log_capacity", "event_log_dropped"]
    kinds = [e["event_type"] for e in story["events"]]
    assert "placed" in kinds and "task_erred" in kinds
    assert kinds.index("placed") < kinds.index("task_erred")
    erred = story["events"][kinds.index("task_erred")]
    assert erred["details"] == {"worker": erred["details"]["worker"]} and erred["details"]["worker"] in workers
    assert story["total"] == len(story["events"])
    status, none = get(url + "/api/story/nobody")
    assert status == 200 and none["events"] == [] and none["total"] == 0


def test_graph_snapshot_and_transitions(served):
    url, _, _ = served
    status, graph = get(url + "/api/graph")
    assert status == 200
    assert list(graph) == ["generation", "cursor", "keys", "prefix_names", "prefix", "state", "dep_indptr",
                           "dep_indices", "timestamp_ms"]
    n = len(graph["keys"])
    assert len(graph["prefix"]) == len(graph["state"]) == n and len(graph["dep_indptr"]) == n + 1
    node = {k: i for i, k in enumerate(graph["keys"])}
    total = node["total-1"]
    deps = graph["dep_indices"][graph["dep_indptr"][total]:graph["dep_indptr"][total + 1]]
    assert {graph["keys"][d] for d in deps} == LEAVES and len(deps) == 5
    assert graph["prefix_names"][graph["prefix"][total]] == "total"
    assert graph["state"][total] == 5 and graph["state"][node["bad-1"]] == 6
    assert graph["generation"] >= 3
    cursor = graph["cursor"]
    now = get(url + f"/api/graph/transitions?since={cursor}")[1]
    assert now["dropped"] is False and now["cursor"] >= cursor
    everything = get(url + "/api/graph/transitions")[1]
    assert everything["dropped"] is False
    assert len(everything["keys"]) == len(everything["states"])
    assert ("bad-1", 6) in zip(everything["keys"], everything["states"])
    assert get(url + f"/api/graph/transitions?since={everything['cursor'] + 10}")[1]["dropped"] is True
    for bad in ("abc", "-1", ""):
        assert get(url + "/api/graph/transitions?since=" + bad)[0] == 400
    assert get(url + "/api/graph/transitions?since=%2B0")[1]["dropped"] is False


def test_restart_moves_the_generation_forward(served):
    url, _, c = served
    before = get(url + "/api/graph")[1]
    GATE.set()
    c.restart()
    after = get(url + "/api/graph")[1]
    assert after["generation"] > before["generation"]
    # The old cursor is from another run now.
    assert get(url + f"/api/graph/transitions?since={before['cursor']}")[1]["dropped"] is True
