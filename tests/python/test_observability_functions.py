"""The module's metrics, tracing and event functions: the counters as a
dictionary and as a printed report, the span ring's switch and readers, and
the client event queue's argument rules and bounds."""

import os
import subprocess
import sys
import textwrap

import pytest

import lorvik
from lorvik import _lorvik

TIMEOUT = 60
HERE = os.path.dirname(os.path.abspath(__file__))


def c_getenv(name):
    """The process environment as C code (and child processes) see it."""
    import ctypes
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


def run_fresh(script, env=None):
    """Runs `script` in a new interpreter that imports the build's package."""
    prelude = "import sys; sys.path.insert(0, %r); import conftest\n" % HERE
    full_env = dict(os.environ, **(env or {}))
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                         timeout=TIMEOUT, env=full_env, cwd=HERE)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    return out.stdout.decode(), out.stderr.decode(errors="replace")


SCHEDULER_KEYS = {
    f"{t}_{s}" for t in ("transition_total", "handle_update_graph", "handle_task_finished") for s in ("count", "ms", "us")
} | {
    f"transition_{t}_{s}" for t in ("released_waiting", "waiting_processing", "processing_memory")
    for s in ("count", "us")
} | {"tasks_submitted", "tasks_completed", "messages_sent_to_workers", "messages_sent_to_clients",
     "messages_received", "batches_received", "wire_sends_to_workers", "wire_sends_to_clients",
     "wire_recv_from_workers", "wire_recv_from_clients"}
WORKER_KEYS = {
    f"{t}_{s}" for t in ("task_execute", "exec_acquire_gil", "exec_deserialize", "exec_call", "exec_serialize_result")
    for s in ("count", "ms", "us")
} | {"tasks_executed", "tasks_failed", "messages_sent", "messages_received", "wire_sends_to_scheduler",
     "wire_recv_from_scheduler", "wire_batches_recv_from_scheduler"}
PYTHON_KEYS = {
    f"{t}_{s}" for t in ("submit_total", "cloudpickle_dumps", "cloudpickle_loads", "future_result_wait")
    for s in ("count", "ms", "us")
} | {"submits", "wire_sends_to_scheduler", "wire_recv_from_scheduler"}


def test_fresh_process_metrics_keys_zeros_and_report_on_descriptor_one():
    out, _ = run_fresh("""
        import io, json, lorvik
        m = lorvik.get_metrics()
        print(json.dumps({k: sorted(v) for k, v in m.items()}))
        print(json.dumps(sorted({x for v in m.values() for x in v.values()})))
        sys.stdout.flush()
        saved, sys.stdout = sys.stdout, io.StringIO()
        lorvik.print_metrics()   # past sys.stdout, to descriptor 1
        captured, sys.stdout = sys.stdout.getvalue(), saved
        print("captured=" + repr(captured))
        sys.stdout.flush()
    """)
    import json
    keys_line, values_line, *report = out.splitlines(keepends=True)
    keys = json.loads(keys_line)
    assert set(keys) == {"scheduler", "worker", "python"}
    assert (set(keys["scheduler"]), len(keys["scheduler"])) == (SCHEDULER_KEYS, 25)
    assert (set(keys["worker"]), len(keys["worker"])) == (WORKER_KEYS, 22)
    assert (set(keys["python"]), len(keys["python"])) == (PYTHON_KEYS, 15)
    assert json.loads(values_line) == [0.0]
    text = "".join(report)
    assert text.endswith("captured=''\n")
    text = text[: -len("captured=''\n")]
    assert text == (
        "\n=== Performance Metrics ===\n\nScheduler:\n"
        "  tasks_submitted:       0\n  tasks_completed:       0\n  msgs_received:         0\n"
        "  batches_received:      0\n  msgs_to_workers:       0\n  msgs_to_clients:       0\n"
        "\nWorker:\n"
        "  tasks_executed:        0\n  tasks_failed:          0\n  msgs_sent:             0\n"
        "  msgs_received:         0\n"
        "\nPython Bindings:\n"
        "  submits:               0\n  func_cache_hits:       0\n  func_cache_misses:     0\n\n")


def test_a_workload_counts_and_prints_then_reset_zeroes():
    out, _ = run_fresh("""
        import lorvik
        s = lorvik.Scheduler()
        w = lorvik.Worker(s, nthreads=1)
        s.wait_for_workers(1, timeout=30)
        c = lorvik.Client(s)
        assert c.submit(lambda x: x + 1, 1).result(timeout=30) == 2
        m = lorvik.get_metrics()
        print("worker", m["worker"]["task_execute_count"], m["worker"]["tasks_executed"])
        print("scheduler", m["scheduler"]["tasks_submitted"], m["scheduler"]["tasks_completed"])
        print("python", m["python"]["submits"], m["python"]["submit_total_count"],
              m["python"]["future_result_wait_count"])
        sys.stdout.flush()
        lorvik.print_metrics()
        lorvik.reset_metrics()
        after = lorvik.get_metrics()
        print("after", sorted({x for v in after.values() for x in v.values()}))
        c.close(); s.close()
    """)
    lines = out.splitlines()
    assert lines[0] == "worker 1.0 1.0"
    assert lines[1] == "scheduler 1.0 1.0"
    assert lines[2] == "python 1.0 1.0 1.0"
    task_line = next(line for line in lines if "task_execute:" in line)
    assert task_line.startswith("  task_execute:        ")  # label filled to 20, then a space
    assert task_line[2 + 20 + 1:][:8] == "       1"
    assert " calls, " in task_line and "\u03bcs avg, " in task_line and task_line.endswith("ms total")
    # A label of 21 characters gets no added space; the arrow counts as one.
    finished = next(line for line in lines if "handle_task_finished:" in line)
    assert finished.startswith("  handle_task_finished: ")
    for line in lines:
        if "released\u2192waiting:" in line:
            assert line.startswith("    released\u2192waiting:    ")
    assert lines[-1] == "after [0.0]"


@pytest.fixture
def tracing():
    """A fresh ring of 10,000 spans, switched off again afterwards."""
    lorvik.disable_tracing()
    lorvik.enable_tracing(10_000)
    lorvik.get_spans()
    yield
    lorvik.disable_tracing()
    lorvik.get_spans()


def test_span_dicts_and_ring_reads(tracing):
    lorvik.record_span("client.submit.send", 100, 250, trace_id=7, parent_span_id=3, count=4, keys=["a", "b"])
    lorvik.record_span("client.gather", 500, 400)  # ends before it starts
    spans = lorvik.get_spans()
    assert [list(s) for s in spans] == [["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns",
                                         "duration_ns", "count", "keys", "metadata"]] * 2
    first, second = spans
    assert (first["name"], first["trace_id"], first["parent_span_id"], first["duration_ns"], first["count"],
            first["keys"], first["metadata"]) == ("client.submit.send", 7, 3, 150, 4, ["a", "b"], [])
    assert (second["duration_ns"], second["count"], second["keys"]) == (0, None, [])
    assert lorvik.get_spans() == []
    assert lorvik.get_trace_report() == "No spans collected. Call enable_tracing() before running tasks."


@pytest.mark.parametrize("durations, avg, p50, p99, mx", [
    ([1500], "1.5", "1.5", "1.5", "1.5"),
    ([1000, 3000], "2.0", "3.0", "3.0", "3.0"),
    ([5, 0], "0.0", "0.0", "0.0", "0.0"),
])
def test_trace_report_rows(tracing, durations, avg, p50, p99, mx):
    for d in durations:
        lorvik.record_span("client.gather", 1000, 1000 + d)
    report = lorvik.get_trace_report()
    assert report.startswith(f"=== Trace Analysis ({len(durations)} spans) ===\n\nSpan Timings (\u03bcs):\n")
    header = " " * 30 + "".join(" " + h.rjust(10) for h in ("avg", "p50", "p99", "max")) + "\n"
    row = "client.gather".ljust(30) + "".join(" " + v.rjust(10) for v in (avg, p50, p99, mx)) + "\n"
    assert report.endswith(header + row)


def test_report_orders_names_by_bytes_and_does_not_cut_long_names(tracing):
    long_name = "client." + "x" * 40
    for name in ("client.gather", "Zed", long_name):
        lorvik.record_span(name, 0, 1000)
    rows = lorvik.get_trace_report().splitlines()[4:]
    assert [r.split()[0] for r in rows] == ["Zed", "client.gather", long_name]
    assert rows[2] == long_name + " " + "1.0".rjust(10) + (" " + "1.0".rjust(10)) * 3


def test_ring_capacity_rules_and_the_setting(tracing):
    lorvik.disable_tracing()
    lorvik.enable_tracing(10)
    lorvik.enable_tracing(20)  # already on: the ring stays at 10
    assert c_getenv("LORVIK_TRACING_CAPACITY") == "20"
    for i in range(15):
        lorvik.record_span("client.gather", i, i + 1)
    assert [s["start_ns"] for s in lorvik.get_spans()] == list(range(5, 15))
    lorvik.record_span("client.gather", 1, 2)
    lorvik.disable_tracing()
    lorvik.enable_tracing(10)  # a new period of collection drops the spans before
    assert lorvik.get_spans() == []


def test_record_span_while_off_still_draws_an_id():
    lorvik.disable_tracing()
    before = lorvik.new_span_id()
    assert lorvik.record_span("client.gather", 1, 2) is None
    assert lorvik.new_span_id() - before == 2
    assert lorvik.get_spans() == []


@pytest.mark.parametrize("call, error", [
    (lambda: lorvik.enable_tracing(2**40), ValueError),        # refused, not reserved
    (lambda: lorvik.enable_tracing(2**64 - 1), ValueError),
    (lambda: lorvik.enable_tracing(-1), OverflowError),
    (lambda: lorvik.enable_tracing(2**64), OverflowError),
    (lambda: lorvik.enable_tracing("10"), TypeError),
    (lambda: lorvik.record_span("n", -1, 2), OverflowError),
    (lambda: lorvik.record_span(1, 1, 2), TypeError),
    (lambda: lorvik.record_span("n", 1, 2, keys="abc"), TypeError),
    (lambda: lorvik.record_span("n", 1, 2, keys=[1]), TypeError),
    (lambda: lorvik.record_span("n", 1, 2, count=1.5), TypeError),
    (lambda: lorvik.record_event(1), TypeError),
    (lambda: lorvik.record_event("k", key=3), TypeError),
    (lambda: lorvik.record_event("k", metadata="ab"), TypeError),
    (lambda: lorvik.record_event("k", metadata=[("a", "b", "c")]), ValueError),
    (lambda: lorvik.record_event("k", metadata=[("a", 1)]), TypeError),
])
def test_argument_errors(call, error):
    before = c_getenv("LORVIK_TRACING_CAPACITY")
    with pytest.raises(error) as info:
        call()
    if error is ValueError:
        assert "capacity" in str(info.value) or "tuple" in str(info.value)
    assert c_getenv("LORVIK_TRACING_CAPACITY") == before


def test_tuple_length_error_text():
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        lorvik.record_event("k", metadata=[("a", "b", "c")])


def test_names_from_data_stay_bounded(tracing):
    lorvik.disable_tracing()
    lorvik.enable_tracing(200_000)
    for i in range(100_000):
        lorvik.record_span(f"py.name.{i}", 0, 1)
    names = {s["name"] for s in lorvik.get_spans()}
    assert "python_unknown" in names
    assert len(names) <= 4097
    assert "py.name.0" in names


def test_first_trace_and_span_ids_in_a_fresh_process():
    out, _ = run_fresh("""
        import lorvik
        print(lorvik.new_trace_id(), lorvik.new_trace_id(), lorvik.new_span_id())
    """)
    assert out.split() == ["1", "2", "1"]


def test_text_signatures_and_docstrings():
    for name, sig in [("enable_tracing", "enable_tracing(capacity=1000000)"), ("get_spans", "get_spans()"),
                      ("record_event", "record_event(kind, key=None, metadata=None)"), ("now_ns", "now_ns()"),
                      ("record_span",
                       "record_span(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)")]:
        assert getattr(lorvik, name).__doc__.startswith(sig), name
    assert lorvik.get_trace_report.__doc__.endswith("Get trace report as formatted string")
    assert lorvik.record_event.__doc__.endswith("Python entry point: record a client event into the global queue.")


def test_events_need_an_owner_and_are_capped():
    assert _lorvik._telemetry_take_ownership() is True
    try:
        assert _lorvik._telemetry_take_ownership() is False
        lorvik.record_event("big", key="k" * 5000, metadata=[("n" * 3000, "\u00e9" * 3000)] * 100)
        _, events, _ = _lorvik._telemetry_flush("c1")
        ((kind, key, meta),) = events
        assert len(key) == 1024 and len(meta) == 32
        assert len(meta[0][0].encode()) == 1024 and len(meta[0][1].encode()) == 1024
        assert meta[0][1] == "\u00e9" * 512  # cut at a character boundary
    finally:
        _lorvik._telemetry_release_ownership()
    lorvik.record_event("nobody owns telemetry")
    assert _lorvik._telemetry_pending_events() == 0


def test_queue_holds_800_and_flushes_200_in_order():
    assert _lorvik._telemetry_take_ownership()
    try:
        for i in range(801):
            lorvik.record_event(f"e{i}")
        assert _lorvik._telemetry_pending_events() == 800
        kinds = []
        while (flushed := _lorvik._telemetry_flush("c1")) is not None:
            assert len(flushed[1]) <= 200
            kinds += [e[0] for e in flushed[1]]
        assert kinds == [f"e{i}" for i in range(800)]
    finally:
        _lorvik._telemetry_release_ownership()


def test_owner_release_drops_what_it_queued():
    assert _lorvik._telemetry_take_ownership()
    lorvik.record_event("left behind")
    _lorvik._telemetry_release_ownership()
    assert _lorvik._telemetry_take_ownership()
    try:
        assert _lorvik._telemetry_pending_events() == 0
        assert _lorvik._telemetry_flush("next owner") is None
    finally:
        _lorvik._telemetry_release_ownership()


def test_flush_sends_new_client_spans_once_even_when_they_end_late(tracing):
    assert _lorvik._telemetry_take_ownership()
    try:
        while _lorvik._telemetry_flush("c") is not None:
            pass
        long_id = lorvik.new_span_id()  # a long span starts first...
        lorvik.record_span("client.submit.send", 1, 2)
        lorvik.record_span("scheduler.metrics", 1, 2)
        spans, events, samples = _lorvik._telemetry_flush("c")
        assert (spans, events, samples) == (["client.submit.send"], [], 0)
        # ...and ends after a later one was sent: it is still forwarded.
        assert long_id > 0
        lorvik.record_span("client.gather", 0, 10)
        assert _lorvik._telemetry_flush("c")[0] == ["client.gather"]
        assert _lorvik._telemetry_flush("c") is None
        for i in range(250):
            lorvik.record_span("client.gather", i, i + 1)
        assert len(_lorvik._telemetry_flush("c")[0]) == 200
        assert _lorvik._telemetry_flush("c") is None
    finally:
        _lorvik._telemetry_release_ownership()


def test_client_spans_reach_a_scheduler_in_another_process():
    # The scheduler's process records what its clients forward; the span's
    # trace id is the test's own, so only a forwarded copy can match it.
    script = """
import sys, time
sys.path.insert(0, %r)
import conftest, lorvik
trace = int(sys.argv[1])
with lorvik.Scheduler("127.0.0.1:0", dashboard=False) as s:
    lorvik.enable_tracing()
    print(s.address, flush=True)
    deadline = time.monotonic() + 30
    found = False
    while not found and time.monotonic() < deadline:
        found = any(sp["trace_id"] == trace and sp["name"] == "client.gather" for sp in lorvik.get_spans())
        time.sleep(0.05)
    print("found" if found else "missing", flush=True)
""" % HERE
    trace = 987654321
    proc = subprocess.Popen([sys.executable, "-c", script, str(trace)], stdout=subprocess.PIPE, cwd=HERE)
    try:
        address = proc.stdout.readline().decode().strip()
        assert address.startswith(("tcp://", "127.0.0.1:")), address
        lorvik.enable_tracing()
        c = lorvik.Client(address)
        try:
            t0 = lorvik.now_ns()
            lorvik.record_span("client.gather", t0, t0 + 1000, trace_id=trace)
            assert proc.stdout.readline().decode().strip() == "found"
        finally:
            c.close()
        proc.wait(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
