"""The reports that follow data between workers and ask the workers
themselves, over real HTTP on 127.0.0.1: pending transfers, transfer and
compression counters per prefix, and the cluster-wide span and log queries.
One scheduler with three workers in its own process, and one with three
worker processes over TCP that spill to disk. JSON is compared after
parsing."""

import json
import os
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

import lorvik

TIMEOUT = 60
BLOCK = 2 << 20
CODECS = ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"]


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=15) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def make_block(i):
    # Compressible, and each block its own value.
    return bytes([i % 251]) * BLOCK


def size_of(*blocks):
    return sum(len(b) for b in blocks)


def run_moves(client, workers, rounds):
    """Blocks made on each worker and read on the next two, so data moves
    between all three."""
    blocks, sizes = [], []
    for r in range(rounds):
        for i, w in enumerate(workers):
            block = client.submit(make_block, r * 3 + i, key=f"block-{r}-{i}", workers=[w])
            others = [workers[(i + 1) % 3], workers[(i + 2) % 3]]
            sizes += [client.submit(size_of, block, key=f"reader-{r}-{i}-{j}", workers=[o])
                      for j, o in enumerate(others)]
            blocks.append(block)
    assert client.gather(sizes) == [BLOCK] * len(sizes)
    # The blocks stay held, so the workers keep (and spill) them.
    return blocks, sizes


def wait_until(check, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    pytest.fail(f"timed out waiting for {what}")


def prefix_row(url, route, name):
    def find():
        status, report = get(url + route)
        assert status == 200
        return next((p for p in report["prefixes"] if p["prefix"] == name), None)
    return find


@pytest.fixture(scope="module")
def in_process():
    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        workers = [lorvik.Worker(s, nthreads=2) for _ in range(3)]
        s.wait_for_workers(3, timeout=TIMEOUT)
        addresses = [w.address for w in workers]
        with lorvik.Client(s) as c:
            kept = run_moves(c, addresses, 2)
            yield s.dashboard_address, addresses
            del kept
        del workers


WORKER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    lorvik.enable_tracing()
    w = lorvik.Worker({address!r}, nthreads=2, memory_limit={limit}, spill_dir={spill!r})
    print(w.address, flush=True)
    w.wait_closed()
""")


@pytest.fixture(scope="module")
def over_tcp(tmp_path_factory):
    spill = tmp_path_factory.mktemp("spill")
    env = {**os.environ, "LORVIK_SPILL_FRACTION": "0.04", "LORVIK_SPILL_TARGET_FRACTION": "0.02"}
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=True, dashboard_address="127.0.0.1:0")
    procs = []
    try:
        for i in range(3):
            script = WORKER.format(paths=[p for p in sys.path if p], address=s.address, limit=192 << 20,
                                   spill=str(spill / str(i)))
            proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
            procs.append(proc)
        addresses = [p.stdout.readline().strip() for p in procs]
        s.wait_for_workers(3, timeout=TIMEOUT)
        with lorvik.Client(s.address) as c:
            # About 8 MiB managed makes a worker spill; each holds more.
            kept = run_moves(c, addresses, 4)
            yield s.dashboard_address, addresses
            del kept
    finally:
        s.close()
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)


@pytest.fixture(params=["in_process", "over_tcp"])
def cluster(request):
    return request.getfixturevalue(request.param), request.param


def test_transfer_prefixes_count_what_moved(cluster):
    (url, _), kind = cluster
    row = wait_until(prefix_row(url, "/api/transfers/prefixes", "block"), "the block prefix's transfer counters")
    row = wait_until(lambda: (r := prefix_row(url, "/api/transfers/prefixes", "block")())
                     and r["recv_keys"] >= 4 and r["send_keys"] >= 4 and r, "heartbeats with the transfers")
    keys = list(row)
    assert keys[0] == "prefix" and keys[-1] == "codecs" and len(keys) == 18
    assert row["send_logical_bytes"] >= 4 * BLOCK and row["recv_logical_bytes"] >= 4 * BLOCK
    assert isinstance(row["send_msgs"], float)
    assert list(row["codecs"]) == ["logical", "wire", "count"]
    assert all(len(v) == 5 for v in row["codecs"].values())
    assert row["send_wire_bytes"] <= row["send_logical_bytes"] + 4096 * row["send_keys"]
    status, report = get(url + "/api/transfers/prefixes")
    received = [p["recv_logical_bytes"] for p in report["prefixes"]]
    assert received == sorted(received, reverse=True)


def test_compression_prefixes_join_network_and_disk(cluster):
    (url, _), kind = cluster
    status, report = get(url + "/api/compression/prefixes")
    assert status == 200 and list(report) == ["timestamp_ms", "codecs", "prefixes"]
    assert report["codecs"] == CODECS
    row = wait_until(prefix_row(url, "/api/compression/prefixes", "block"), "the block prefix's row")
    assert "net" in row and list(row["net"])[-1] == "codecs"
    if kind == "over_tcp":
        spilled = wait_until(lambda: (r := prefix_row(url, "/api/compression/prefixes", "block")())
                             and "disk" in r and r["disk"]["spill_keys"] > 0 and r, "spill counters")
        disk = spilled["disk"]
        assert list(disk)[0] == "spill_keys" and list(disk)[-1] == "codecs"
        assert disk["spill_logical_bytes"] >= BLOCK and all(len(v) == 5 for v in disk["codecs"].values())
    weights = [(p.get("net", {}).get("send_logical_bytes", 0) + p.get("net", {}).get("recv_logical_bytes", 0)
                + p.get("disk", {}).get("spill_logical_bytes", 0) + p.get("disk", {}).get("unspill_logical_bytes", 0))
               for p in report["prefixes"]]
    assert weights == sorted(weights, reverse=True)


def make_array(seed):
    import numpy
    return numpy.full(BLOCK // 8, seed, dtype="int64")


def array_sum(a):
    return int(a.sum())


def test_codec_counts_follow_out_of_band_buffers():
    """The per-codec counts describe a value's out-of-band buffers: a bytes
    value is pickled whole into its header, so the blocks above count under
    no codec, while an array travels as a buffer and is counted (under raw
    when it is sent uncompressed)."""
    pytest.importorskip("numpy")
    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        workers = [lorvik.Worker(s, nthreads=1) for _ in range(2)]
        s.wait_for_workers(2, timeout=TIMEOUT)
        a, b = (w.address for w in workers)
        with lorvik.Client(s) as c:
            arrays = [c.submit(make_array, i, key=f"arr-{i}", workers=[a]) for i in range(2)]
            sums = [c.submit(array_sum, x, key=f"arrsum-{i}", workers=[b]) for i, x in enumerate(arrays)]
            assert c.gather(sums) == [i * (BLOCK // 8) for i in range(2)]
            url = s.dashboard_address
            row = wait_until(lambda: (r := prefix_row(url, "/api/transfers/prefixes", "arr")())
                             and sum(r["codecs"]["count"]) >= 2 and r, "the arrays' codec counts")
            assert sum(row["codecs"]["logical"]) >= 2 * BLOCK
            assert sum(row["codecs"]["wire"]) <= row["send_wire_bytes"]
            wait_until(lambda: (r := prefix_row(url, "/api/compression/prefixes", "arr")())
                       and "net" in r and sum(r["net"]["codecs"]["count"]) >= 2, "the compression report's codec counts")
        del workers


@pytest.mark.parametrize("query, rows", [("", 0), ("?limit=0", 0), ("?limit=5000", 0)])
def test_pending_transfers_when_nothing_moves(in_process, query, rows):
    url, _ = in_process
    status, report = get(url + "/api/transfers" + query)
    assert status == 200
    assert list(report) == ["timestamp_ms", "total", "returned", "total_bytes", "transfers"]
    assert (report["total"], report["returned"], report["total_bytes"], len(report["transfers"])) == (0, 0, 0, rows)


@pytest.mark.parametrize("route", ["/api/transfers?limit=abc", "/api/spans?limit=-1", "/api/logs?limit=1&limit=2",
                                   "/api/spans?min_duration_ms=x"])
def test_unreadable_queries_are_400(in_process, route):
    url, _ = in_process
    assert get(url + route)[0] == 400


def test_spans_from_every_worker(cluster):
    (url, workers), kind = cluster
    status, report = get(url + "/api/spans?limit=5000")
    assert status == 200
    assert list(report) == ["timestamp_ms", "spans", "total_in_buffer", "workers_queried", "workers_responded"]
    assert report["workers_queried"] == 3 and report["workers_responded"] == 3
    assert 0 < len(report["spans"]) <= 5000
    starts = [s["start_ns"] for s in report["spans"]]
    assert starts == sorted(starts)
    ids = [(s["span_id"], s["start_ns"]) for s in report["spans"]]
    assert len(ids) == len(set(ids))
    sources = {s["worker"] for s in report["spans"]}
    if kind == "in_process":
        # The workers share the scheduler's span ring: every span is listed once, as the scheduler's.
        assert sources == {"scheduler"}
    else:
        assert sources - {"scheduler"} <= set(workers) and sources & set(workers)
    row = report["spans"][-1]
    assert list(row) == ["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns", "duration_ns",
                         "count", "keys", "metadata", "worker"]


@pytest.mark.parametrize("query, queried, only", [
    ("worker=scheduler", 0, "scheduler"),
    ("worker=tcp://nobody:1", 0, None),
    ("limit=0", 3, None),
    ("limit=99999999", 3, None),
    ("min_duration_ms=18446744073709551615", 3, None),
])
def test_span_query_edges(over_tcp, query, queried, only):
    url, workers = over_tcp
    status, report = get(url + "/api/spans?" + query)
    assert status == 200
    assert report["workers_queried"] == queried
    assert len(report["spans"]) <= 5000
    if only:
        assert {s["worker"] for s in report["spans"]} <= {only}
    if "limit=0" in query or "min_duration" in query or "nobody" in query:
        assert report["spans"] == []


def test_spans_of_one_worker_ask_only_it(over_tcp):
    url, workers = over_tcp
    status, report = get(url + "/api/spans?limit=50&worker=" + workers[1])
    assert status == 200 and report["workers_queried"] == 1 and report["workers_responded"] == 1
    assert report["spans"] and {s["worker"] for s in report["spans"]} == {workers[1]}
    assert len(report["spans"]) <= 50


def test_logs_from_the_scheduler_and_one_worker(cluster):
    (url, workers), kind = cluster
    status, report = get(url + "/api/logs?worker=scheduler&limit=200")
    assert status == 200
    assert list(report) == ["timestamp_ms", "logs", "total_in_buffer", "workers_queried", "workers_responded"]
    assert report["workers_queried"] == 0
    assert all(row["source"] == {"type": "Scheduler"} for row in report["logs"])
    assert report["total_in_buffer"] >= len(report["logs"])
    status, one = get(url + "/api/logs?limit=200&worker=" + workers[2])
    assert one["workers_queried"] == 1
    assert all(row["source"] == {"type": "Worker", "address": workers[2]} for row in one["logs"])
    status, every = get(url + "/api/logs?limit=10000000")
    assert status == 200 and every["workers_queried"] == 3 and every["workers_responded"] == 3
    stamps = [row["timestamp_ns"] for row in every["logs"]]
    assert stamps == sorted(stamps) and len(stamps) <= 10000
    for row in every["logs"]:
        assert list(row) == ["timestamp_ns", "level", "target", "message", "source"]
        assert row["level"] in {"trace", "debug", "info", "warn", "error"}


def test_log_search_finds_older_lines_than_the_newest_limit(cluster):
    (url, workers), kind = cluster
    status, every = get(url + "/api/logs?limit=10000")
    assert status == 200
    if not every["logs"]:
        pytest.skip("no log line captured")
    oldest = every["logs"][0]
    needle = oldest["message"][:40]
    status, found = get(url + "/api/logs?limit=1&message_contains=" + urllib.request.quote(needle))
    assert status == 200 and len(found["logs"]) == 1
    assert needle in found["logs"][0]["message"]
    status, none = get(url + "/api/logs?message_contains=" + urllib.request.quote("no line says this \u2603"))
    assert none["logs"] == []
