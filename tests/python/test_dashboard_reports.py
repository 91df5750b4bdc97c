"""The dashboard's reports over real HTTP on 127.0.0.1, from a scheduler with
real workers that ran a workload with failures: the cluster summary, the
adaptive target, the task list with its filters, the erred report and the
groups. JSON is compared after parsing."""

import json
import urllib.error
import urllib.request

import pytest

import lorvik

TIMEOUT = 30


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def inc(x):
    return x + 1


def boom(x):
    raise ValueError("boom")


@pytest.fixture(scope="module")
def served():
    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
        s.wait_for_workers(2, timeout=TIMEOUT)
        c = lorvik.Client(s)
        done = c.map(inc, range(12), key="inc")
        assert c.gather(done) == list(range(1, 13))
        bad = [c.submit(boom, i, key=f"boom-{i}") for i in range(3)]
        for f in bad:
            with pytest.raises(ValueError):
                f.result(timeout=TIMEOUT)
        after = c.submit(inc, bad[0], key="after-1")
        with pytest.raises(ValueError):
            after.result(timeout=TIMEOUT)
        yield s.dashboard_address, [w.address for w in workers]
        c.close()
        del done, bad, after, workers


def test_cluster_and_adaptive_target(served):
    url, workers = served
    status, cluster = get(url + "/api/cluster")
    assert status == 200
    assert list(cluster)[:3] == ["timestamp_ms", "lorvik_version", "tasks_total"]
    assert cluster["workers_total"] == 2
    assert cluster["clients_total"] == 1
    assert cluster["total_threads"] == 4
    assert cluster["tasks_total"] == 16
    assert cluster["tasks_memory"] == 12
    assert cluster["tasks_erred"] == 4
    assert cluster["tasks_failed"] == 4
    assert cluster["tasks_submitted"] >= 16
    assert cluster["tasks_completed"] >= 12
    versions = get(url + "/api/versions")[1]["versions"]
    assert cluster["lorvik_version"] == versions.get("lorvik")
    status, target = get(url + "/api/v1/adaptive_target")
    assert status == 200 and list(target) == ["workers"] and isinstance(target["workers"], int)


@pytest.mark.parametrize(
    "query, keys",
    [
        ("state=erred", {"boom-0", "boom-1", "boom-2", "after-1"}),
        ("state=%20ERRED%20,memory&prefix=boom", {"boom-0", "boom-1", "boom-2"}),
        ("state=no-worker", set()),
        ("prefix=Inc", set()),
        ("prefix=after", {"after-1"}),
    ],
)
def test_task_list_filters(served, query, keys):
    url, _ = served
    status, report = get(url + "/api/tasks?limit=100&" + query)
    assert status == 200
    assert {row["key"] for row in report["tasks"]} == keys
    assert report["total_matching"] == len(keys)


def test_task_list_limits_and_worker_filter(served):
    url, workers = served
    assert len(get(url + "/api/tasks")[1]["tasks"]) == 16  # default 20
    capped = get(url + "/api/tasks?limit=0")[1]
    assert capped["tasks"] == [] and capped["total_matching"] == 16
    held = 0
    for w in workers:
        rows = get(url + "/api/tasks?limit=100&worker=" + urllib.request.quote(w, safe=""))[1]["tasks"]
        assert all(row["worker"] is not None for row in rows)
        held += len(rows)
    assert held >= 12
    assert get(url + "/api/tasks?limit=x")[0] == 400
    assert get(url + "/api/tasks?limit=1&limit=2")[0] == 400


def test_erred_groups_failures_by_signature(served):
    url, workers = served
    status, report = get(url + "/api/erred?limit=2")
    assert status == 200
    assert report["total"] == 4 and report["returned"] == 2
    assert report["n_groups"] == 1
    group = report["groups"][0]
    assert group["signature"] == "ValueError: boom"
    assert group["count"] == 4 and group["n_root"] == 3
    assert group["sample_key"].startswith("boom-")
    assert group["sample_worker"] in workers
    assert {p["name"]: p["count"] for p in group["prefixes"]} == {"boom": 3, "after": 1}


def test_groups_list_every_group(served):
    url, _ = served
    status, report = get(url + "/api/groups")
    assert status == 200
    assert report["total"] == len(report["groups"])
    status, graph = get(url + "/api/groups/graph")
    assert status == 200
    assert len(graph["dep_indptr"]) == len(graph["names"]) + 1
