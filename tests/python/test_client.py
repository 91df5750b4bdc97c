"""The client end to end: a scheduler and workers in this process (and over
TCP), submitting calls, maps and graphs, waiting, gathering and failing."""

import gc
import hashlib
import operator
import pickle
import re
import threading
import time
import tracemalloc
from types import SimpleNamespace

import pytest

import lorvik
from execution_helpers import placeholder, run_spec

TIMEOUT = 30


@pytest.fixture(scope="module")
def cluster():
    s = lorvik.Scheduler()
    workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
    s.wait_for_workers(2, timeout=TIMEOUT)
    yield s
    s.close()
    del workers


@pytest.fixture
def client(cluster):
    c = lorvik.Client(cluster)
    yield c
    c.close()


def inc(x):
    return x + 1


def add(a, b=0, *, c=0):
    return a + b + c


class Boom(ValueError):
    pass


def fail(text):
    raise Boom(text)


def slow(x, seconds=0.2):
    time.sleep(seconds)
    return x


def test_submit_result_and_key_form(client):
    f = client.submit(inc, 1)
    assert f.result(timeout=TIMEOUT) == 2
    assert f.key.startswith("inc-") and f.key.endswith("-1")
    assert f.done
    assert repr(f) == f'<lorvik.Future: status=finished, key="{f.key}">'


def test_map_of_a_thousand(client):
    futures = client.map(inc, range(1000))
    assert len(futures) == 1000
    assert client.gather(futures, timeout=TIMEOUT) == list(range(1, 1001))


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, 1),
        ((1, 2), {}, 3),
        ((1,), {"b": 5}, 6),
        ((1,), {"b": 2, "c": 3}, 6),
    ],
)
def test_keyword_arguments(client, args, kwargs, expected):
    assert client.submit(add, *args, **kwargs).result(timeout=TIMEOUT) == expected


def test_futures_as_arguments_in_nested_containers(client):
    a = client.submit(inc, 1)
    b = client.submit(inc, 10)
    total = client.submit(lambda xs, d: sum(xs[0]) + d["k"], ([a, b],), {"k": a})
    assert total.result(timeout=TIMEOUT) == 2 + 11 + 2
    # Keyword values are walked too.
    assert client.submit(add, a, b=b).result(timeout=TIMEOUT) == 13


def as_received(x, y, *, tag=None):
    return (x, y, tag)


def test_map_arguments_arrive_in_place_with_futures_resolved(client):
    a = client.submit(inc, 9)
    # Futures in either column and inside containers, plain values of every
    # common type beside them, and a keyword every call takes.
    firsts = [a, 1, 2.5, True, None, "s", b"b", [a, 2], (a, 3), {"k": a}]
    seconds = [5, a, (a,), 0, [a], "t", 7, 8, 9, 10]
    got = client.gather(client.map(as_received, firsts, seconds, tag="kw"), timeout=TIMEOUT)
    assert got == [
        (10, 5, "kw"),
        (1, 10, "kw"),
        (2.5, (10,), "kw"),
        (True, 0, "kw"),
        (None, [10], "kw"),
        ("s", "t", "kw"),
        (b"b", 7, "kw"),
        ([10, 2], 8, "kw"),
        ((10, 3), 9, "kw"),
        ({"k": 10}, 10, "kw"),
    ]
    assert type(got[3][0]) is bool
    # Without keywords the positional arguments come alone.
    assert client.gather(client.map(as_received, [1, a], [a, 2]), timeout=TIMEOUT) == [(1, 10, None), (10, 2, None)]


def test_remote_exception_keeps_type_and_message(client):
    f = client.submit(fail, "bad input")
    for _ in range(2):  # the outcome stays stored
        with pytest.raises(Boom, match="bad input"):
            f.result(timeout=TIMEOUT)


def test_gather_raises_at_the_first_failure(client):
    good = client.submit(slow, 1, 5)
    bad = client.submit(fail, "third")
    start = time.monotonic()
    with pytest.raises(Boom, match="third"):
        client.gather([good, client.submit(inc, 1), bad], timeout=TIMEOUT)
    assert time.monotonic() - start < 4  # did not wait for the slow one


def fail_after(text, seconds):
    time.sleep(seconds)
    raise Boom(text)


def test_gather_is_not_stopped_by_a_failure_outside_its_futures(client):
    other = client.submit(fail_after, "elsewhere", 0.05)
    wanted = [client.submit(slow, i, 1.0) for i in range(3)]
    assert client.gather(wanted, timeout=TIMEOUT) == [0, 1, 2]
    assert other.done  # the failure came while the gather waited
    with pytest.raises(Boom, match="elsewhere"):
        other.result(timeout=TIMEOUT)


@pytest.mark.parametrize(
    "delays",
    [
        pytest.param([0.3, 0.2, 0.1, 0.0], id="last-done-first"),
        pytest.param([0.0, 0.1, 0.0, 0.3], id="last-done-last"),
        pytest.param([0.0, 0.3, 0.0, 0.0], id="middle-done-last"),
        pytest.param([0.0, 0.0, 0.0, 0.0], id="all-at-once"),
    ],
)
def test_gather_returns_values_in_order_whatever_order_they_finish(client, delays):
    futures = client.map(slow, range(len(delays)), delays)
    assert client.gather(futures, timeout=TIMEOUT) == list(range(len(delays)))


# Wider than what a waiting gather lets come before it reads what came.
WIDE = 20_000


def of_kind(i):
    """Plain values (read while a gather waits) beside values that are not."""
    import numpy as np

    kinds = [i, str(i), (i, None), np.arange(3) + i, SimpleNamespace(i=i)]
    return kinds[i % len(kinds)]


def fail_at(i, last):
    if i == last:
        raise Boom(f"failed at {i}")
    return i


def wide_mixed(client):
    futures = client.map(of_kind, range(WIDE))
    return futures, [of_kind(i) for i in range(WIDE)]


def wide_first_done_last(client):
    # The first key comes long after every later one: the gather cannot read
    # in order while it waits.
    futures = [client.submit(slow, -1, 0.5)] + client.map(inc, range(WIDE))
    return futures, [-1] + [i + 1 for i in range(WIDE)]


def wide_twice(client):
    futures = client.map(inc, range(WIDE))
    expected = [i + 1 for i in range(WIDE)]
    assert client.gather(futures, timeout=TIMEOUT) == expected
    # A second gather asks again and gets every value again.
    return futures, expected


def same(a, b):
    if isinstance(a, SimpleNamespace) or type(a).__module__ == "numpy":
        return type(a) is type(b) and repr(a) == repr(b)
    return a == b


@pytest.mark.parametrize("make", [wide_mixed, wide_first_done_last, wide_twice], ids=lambda f: f.__name__)
def test_wide_gathers_return_every_value_in_order(client, make):
    futures, expected = make(client)
    values = client.gather(futures, timeout=TIMEOUT)
    assert len(values) == len(expected)
    assert all(same(v, e) for v, e in zip(values, expected))


def test_wide_gather_raises_a_failure_after_values_it_already_read(client):
    futures = client.map(fail_at, range(WIDE), [WIDE - 1] * WIDE)
    with pytest.raises(Boom, match=f"failed at {WIDE - 1}"):
        client.gather(futures, timeout=TIMEOUT)
    # What it read stays for a later ask.
    assert client.gather(futures[: WIDE - 1], timeout=TIMEOUT) == list(range(WIDE - 1))


def test_wait_modes_and_timeouts(client):
    lorvik.wait([], timeout=-1)  # an empty wait returns at once, unconverted
    with pytest.raises(TypeError, match="timeout"):
        lorvik.wait([], timeout="x")  # but its arguments are still read
    slow_one = client.submit(slow, 1, 3)
    with pytest.raises(TimeoutError, match=r"^wait\(\) timed out after 0.2s$"):
        lorvik.wait([slow_one], timeout=0.2)
    with pytest.raises(TimeoutError, match=r"^gather\(\) timed out after 0.2s$"):
        client.gather([slow_one], timeout=0.2)
    with pytest.raises(TimeoutError) as info:
        slow_one.result(timeout=0.2)
    assert str(info.value) == (
        f"Future result not ready after 0.2s (task: {slow_one.key})\nUse client.dump_state() to inspect scheduler state"
    )
    quick = client.submit(inc, 5)
    lorvik.wait([quick], timeout=TIMEOUT)
    assert quick.done
    with pytest.raises(TimeoutError):  # the deadline is tested first
        quick.result(timeout=0)
    with pytest.raises(ValueError, match="negative"):
        quick.result(timeout=-1)


@pytest.mark.parametrize("seconds", [1e10, 1e11, 1e12])
def test_a_timeout_beyond_what_a_clock_counts_waits_for_the_value(client, seconds):
    # Such a limit in nanoseconds passes 64 bits: it is no limit, not one
    # that has already passed.
    f = client.submit(slow, 7, 0.05)
    lorvik.wait([f], timeout=seconds)
    assert f.result(timeout=seconds) == 7
    assert client.gather([f], timeout=seconds) == [7]
    client.restart(timeout=seconds)


def test_submit_graph_diamond(client):
    spec = run_spec
    key = "diamond-"
    tasks = [
        (key + "a", spec(inc, 1), [], 0),
        (key + "b", spec(inc, placeholder(key + "a")), [key + "a"], 1),
        (key + "c", spec(operator.mul, placeholder(key + "a"), 10), [key + "a"], 1),
        (key + "d", spec(operator.add, placeholder(key + "b"), placeholder(key + "c")), [key + "b", key + "c"], 2),
    ]
    [d] = client.submit_graph(tasks, [key + "d"])
    assert d.result(timeout=TIMEOUT) == 3 + 20


def test_tree_reduction_of_ten_thousand_tasks(client):
    leaves = [(f"tree-0-{i}", run_spec(int, 1), [], 0) for i in range(5000)]
    tasks = list(leaves)
    level = [k for k, *_ in leaves]
    depth = 0
    while len(level) > 1:
        depth += 1
        nxt = []
        for i in range(0, len(level), 2):
            pair = level[i : i + 2]
            k = f"tree-{depth}-{i // 2}"
            tasks.append((k, run_spec(sum, [placeholder(p) for p in pair]), pair, depth))
            nxt.append(k)
        level = nxt
    assert len(tasks) >= 9999
    [root] = client.submit_graph(tasks, level)
    assert root.result(timeout=60) == 5000


def test_submit_graph_wanting_keys_already_computed(client):
    # The scheduler answers such keys as soon as it reads the graph, possibly
    # before the call has made their futures: the futures still complete.
    done = client.map(inc, range(50))
    assert client.gather(done, timeout=TIMEOUT) == list(range(1, 51))
    keys = [f.key for f in done]
    again = client.submit_graph([], keys)
    assert [f.key for f in again] == keys
    # Only the scheduler's in-memory notice marks these done (no gather yet).
    lorvik.wait(again, timeout=TIMEOUT)
    assert client.gather(again, timeout=TIMEOUT) == list(range(1, 51))
    mixed = client.submit_graph([("graph-after-done", run_spec(operator.add, 1, 2), [], 0)], [keys[0], "graph-after-done"])
    assert client.gather(mixed, timeout=TIMEOUT) == [1, 3]


def test_submit_graph_on_a_closed_client_queues_nothing(cluster):
    c = lorvik.Client(cluster)
    c.close()
    with pytest.raises(RuntimeError, match="^Failed to send: "):
        c.submit_graph([("closed-graph-a", run_spec(inc, 1), [], 0)], ["closed-graph-a"])


ONE = run_spec(inc, 1)


@pytest.mark.parametrize(
    "tasks, output_keys, error, text",
    [
        # the argument's own form
        ("abc", [], TypeError, "tasks"),
        ([("k", ONE, [], 0)], "k", TypeError, "output_keys"),
        ([["k", ONE, [], 0]], [], TypeError, "tasks"),
        ([("k", ONE, [])], [], ValueError, "expected tuple of length 4, but got tuple of length 3"),
        # each element of a task
        ([(1, ONE, [], 0)], [], TypeError, "tasks"),
        ([("k", ONE, "d", 0)], [], TypeError, "tasks"),
        ([("k", ONE, [1], 0)], [], TypeError, "tasks"),
        ([("k", ONE, [], "0")], [], TypeError, "tasks"),
        ([("k", [1, 256], [], 0)], [], OverflowError, "^int too big to convert$"),
        ([("k", [1, -1], [], 0)], [], OverflowError, "^can't convert negative int to unsigned$"),
        ([("k", ONE, [], 2**63)], [], OverflowError, None),
        # the 32-bit range, checked once every task converted
        ([("k", ONE, [], 2**31)], [], OverflowError, "^task priority 2147483648 is outside the supported i32 range$"),
        ([("k", ONE, [], -(2**31) - 1), ("j", ONE, [], "x")], [], TypeError, "tasks"),
        ([("k", ONE, [], 2**31)], "k", TypeError, "output_keys"),
        # the first task out of range is the one named
        ([("k", ONE, [], 0), ("j", ONE, [], -(2**31) - 5), ("i", ONE, [], 2**31)], [], OverflowError,
         "^task priority -2147483653 is outside"),
    ],
)
def test_submit_graph_refusals(client, tasks, output_keys, error, text):
    with pytest.raises(error, match=text):
        client.submit_graph(tasks, output_keys)


def test_submit_graph_takes_byte_lists_and_the_edges_of_the_priority_range(client):
    spec = list(run_spec(inc, 41))
    futures = client.submit_graph(
        [("graph-edge-a", spec, [], 2**31 - 1), ("graph-edge-b", ONE, [], -(2**31))], ["graph-edge-a", "graph-edge-b"]
    )
    assert client.gather(futures, timeout=TIMEOUT) == [42, 2]


def test_scatter_forms_and_refusals(client):
    a, b = client.scatter([10, 20])
    assert client.submit(operator.add, a, b).result(timeout=TIMEOUT) == 30
    d = client.scatter({"scatter-test-x": 1, "scatter-test-y": 2})
    assert [f.key for f in d.values()] == ["scatter-test-x", "scatter-test-y"]
    assert client.gather(list(d.values()), timeout=TIMEOUT) == [1, 2]
    one = client.scatter((1, 2))
    assert one.result(timeout=TIMEOUT) == (1, 2)
    with pytest.raises(NotImplementedError, match="^Client.scatter does not support broadcast, timeout yet$"):
        client.scatter([1], broadcast=True, timeout=1)
    with pytest.raises(RuntimeError, match="duplicate keys"):
        client.scatter({1: "a", "1": "b"})
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        client.scatter([1], other=True)


def stamp(_):
    return time.monotonic_ns()


def test_priority_at_the_integer_minimum_runs_last(client):
    # One thread, so order is observable: the lowest priority must not jump
    # ahead of ordinary work.
    s = lorvik.Scheduler()
    w = lorvik.Worker(s, nthreads=1)
    s.wait_for_workers(1, timeout=TIMEOUT)
    with lorvik.Client(s) as c:
        # The one thread is busy while both arrive, so both wait in the
        # worker's ready queue and only their priorities order them. (Two
        # tasks that become ready at one moment may still reach the worker in
        # two batches, and an idle thread starts the first at once.)
        busy = c.submit(slow, 0, 0.5)
        [data] = c.scatter([1])
        lowest = c.submit(stamp, data, priority=-(2**63))
        normal = c.submit(stamp, data, priority=0)
        busy.result(timeout=TIMEOUT)
        assert normal.result(timeout=TIMEOUT) < lowest.result(timeout=TIMEOUT)
    s.close()
    del w


def test_map_over_an_endless_iterator_stops_at_the_finite_one(client):
    import itertools

    futures = client.map(operator.add, itertools.count(), [10, 20, 30])
    assert client.gather(futures, timeout=TIMEOUT) == [10, 21, 32]


def assert_scheduler_forgets(client, keys):
    """Waits (at most TIMEOUT) until the scheduler has none of `keys`."""
    deadline = time.monotonic() + TIMEOUT
    while client.get_scheduler_state(keys)["tasks"] and time.monotonic() < deadline:
        time.sleep(0.02)
    assert client.get_scheduler_state(keys)["tasks"] == []


def test_released_futures_free_the_client_copy(client):
    f = client.submit(bytes, 1 << 20)
    assert len(f.result(timeout=TIMEOUT)) == 1 << 20
    key = f.key
    state = client.get_scheduler_state([key])
    assert [t["key"] for t in state["tasks"]] == [key]
    del f
    gc.collect()
    # The client's stored value went with the last future; the scheduler
    # hears the release too and forgets the key.
    deadline = time.monotonic() + TIMEOUT
    while client.get_scheduler_state([key])["tasks"] and time.monotonic() < deadline:
        time.sleep(0.02)
    assert client.get_scheduler_state([key])["tasks"] == []


def test_keys_dropped_and_submitted_again_keep_their_new_futures(client):
    # More keys than one release batch holds, dropped and at once submitted
    # again under the same names: the releases must reach the scheduler
    # ahead of the new submissions, or it would forget what the new futures
    # wait for.
    n = 2500
    futures = client.map(inc, range(n), key="again")
    keys = [f.key for f in futures]
    assert client.gather(futures, timeout=TIMEOUT)[-1] == n
    for turn in range(3):
        del futures
        futures = [client.submit(add, i, turn, key=k) for i, k in enumerate(keys)]
        assert client.gather(futures, timeout=TIMEOUT) == [i + turn for i in range(n)]
    del futures
    gc.collect()
    assert_scheduler_forgets(client, keys)


# Every way of making futures hands back objects that read their own key and
# value, and that release the key at the scheduler once dropped, each one.
MADE_FUTURES = {
    "submit": lambda c: [c.submit(inc, i, key=f"made-submit-{i}") for i in range(3)],
    "map": lambda c: c.map(inc, range(3), key="made-map"),
    "submit_graph": lambda c: c.submit_graph(
        [(f"made-graph-{i}", run_spec(inc, i), [], 0) for i in range(3)], [f"made-graph-{i}" for i in range(3)]
    ),
}


@pytest.mark.parametrize("how", sorted(MADE_FUTURES))
def test_made_futures_hold_their_keys_until_dropped(client, how):
    futures = MADE_FUTURES[how](client)
    keys = [f.key for f in futures]
    assert len(set(keys)) == 3
    assert [f.result(timeout=TIMEOUT) for f in futures] == [1, 2, 3]
    assert client.gather(futures, timeout=TIMEOUT) == [1, 2, 3]
    assert all(f.done and f.key == k for f, k in zip(futures, keys))
    assert sorted(t["key"] for t in client.get_scheduler_state(keys)["tasks"]) == sorted(keys)
    del futures
    gc.collect()
    assert_scheduler_forgets(client, keys)


def identity(x):
    return x


BIG = 1 << 20  # large enough for the streamed pickle and for array payloads

# name -> numpy -> a value a task returns unchanged, bit for bit
ROUND_TRIPS = {
    "float64 with NaNs": lambda np: np.where(np.arange(BIG // 8) % 7 == 0, np.nan, np.arange(BIG // 8) / 3),
    "int32 2-D": lambda np: np.arange(BIG // 4, dtype=np.int32).reshape(256, -1),
    "strided argument": lambda np: np.arange(BIG // 4, dtype=np.uint16)[::2],
    "fortran order (gathered into C order)": lambda np: np.asfortranarray(np.arange(BIG // 8.0).reshape(512, -1)),
    "zero length": lambda np: np.zeros(0),
    "zero-dimensional": lambda np: np.array(2.5),
    # not an array payload: pickled both ways (this numpy unpickles it in native order)
    "big-endian": lambda np: np.arange(BIG // 8, dtype=">f8"),
    "bytes": lambda np: bytes(range(256)) * (BIG // 256),
    "arrays inside a list": lambda np: [np.full(BIG // 8, 3.0), np.arange(5)],
    # from 4 MiB an in-process result is copied into pages kept for reuse
    "float64 of 6 MiB with NaNs": lambda np: np.where(np.arange(6 * BIG // 8) % 5 == 0, np.nan, np.arange(6 * BIG // 8) / 7),
    "int8 just over 4 MiB, not a whole page": lambda np: np.arange(4 * BIG + 3, dtype=np.int8),
    "complex 3-D of 8 MiB": lambda np: (np.arange(BIG // 2) * (1 + 2j)).reshape(8, 64, -1),
    "bool just over 64 KiB": lambda np: np.arange((64 << 10) + 1) % 3 == 0,
    "uint8 of odd length": lambda np: np.arange(BIG + 5, dtype=np.uint8),
    "float32 3-D": lambda np: np.arange(BIG // 4, dtype=np.float32).reshape(4, 256, -1),
    "bytearray": lambda np: bytearray(range(256)) * (BIG // 256),
}


def same_value(np, a, b):
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(np, x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("name", list(ROUND_TRIPS))
def test_large_values_return_bit_for_bit(client, name):
    # Bit for bit what pickling the value gives (NaNs included), whichever
    # way it travels back.
    np = pytest.importorskip("numpy")
    value = ROUND_TRIPS[name](np)
    back = client.submit(identity, value).result(timeout=TIMEOUT)
    assert same_value(np, pickle.loads(pickle.dumps(value)), back)


def fill_after(x, seconds):
    time.sleep(seconds)
    return x


def test_a_large_argument_is_taken_at_submit_and_its_result_outlives_the_client(cluster):
    np = pytest.importorskip("numpy")
    a = np.ones(BIG // 8)
    with lorvik.Client(cluster) as c:
        f = c.submit(fill_after, a, 0.2)
        a[:] = 7  # after submit: the task still sees the ones
        back = f.result(timeout=TIMEOUT)
        again = f.result(timeout=TIMEOUT)
        del f
    gc.collect()
    # The client's table and the future are gone, and fresh large blocks may
    # reuse freed memory: the arrays must still lie over their own bytes.
    churn = [np.full(BIG // 8, 9.0) for _ in range(8)]
    assert np.all(back == 1) and np.all(again == 1) and len(churn) == 8
    assert not back.flags.writeable
    with pytest.raises(ValueError):
        back[0] = 2


def ones(n):
    import numpy

    return numpy.ones(n)


def add_one_in_place(x):
    x += 1
    return float(x[0])


def test_a_result_stays_what_it_was_when_the_worker_changes_its_array_later():
    # In one process the result lies in the worker's own array until the
    # client takes it; a later task that changes that array in place (a
    # dependency on the same worker is the very object) must not change what
    # the client already holds, nor may large copies made afterwards, which
    # reuse freed pages.
    np = pytest.importorskip("numpy")
    n = 6 * BIG // 8
    s = lorvik.Scheduler()
    worker = lorvik.Worker(s, nthreads=1)
    try:
        s.wait_for_workers(1, timeout=TIMEOUT)
        with lorvik.Client(s) as c:
            f = c.submit(ones, n)
            back = f.result(timeout=TIMEOUT)
            assert c.submit(add_one_in_place, f).result(timeout=TIMEOUT) == 2.0
            for v in (5.0, 6.0):
                assert np.all(c.submit(identity, np.full(n, v)).result(timeout=TIMEOUT) == v)
            assert back.shape == (n,) and np.all(back == 1)
            assert not back.flags.writeable
            del f
    finally:
        s.close()
        del worker


def flattened(value):
    """The leaves of lists, tuples, dict values and namespaces, in order."""
    if isinstance(value, (list, tuple)):
        return [leaf for item in value for leaf in flattened(item)]
    if isinstance(value, dict):
        return flattened(list(value.values()))
    if isinstance(value, SimpleNamespace):
        return flattened(vars(value))
    return [value]


def as_seen(*args):
    """What a task sees of its arguments' leaves: arrays by dtype, shape,
    writability and bytes; anything else by type and bytes."""
    import numpy

    def seen(v):
        if isinstance(v, numpy.ndarray):
            return ("ndarray", v.dtype.str, v.shape, v.flags.writeable, hashlib.sha1(v.tobytes()).hexdigest())
        return (type(v).__name__, hashlib.sha1(bytes(v)).hexdigest())

    return [seen(v) for v in flattened(args)]


# name -> (numpy -> the arguments, whether each array among their leaves
# arrives writable). An array of plain numbers in native order of 64 KiB or
# more lies read-only in the task's run specification (over a copy only when
# its bytes fall unaligned there); any other arrives as pickle makes it.
ARRAY_ARGUMENTS = {
    "one float64 array": (lambda np: (np.arange(BIG // 8, dtype="f8"),), [False]),
    "a second array after an odd-length one": (
        lambda np: ([np.arange(BIG + 3, dtype=np.uint8), np.arange(BIG // 8, dtype="f8")],), [False, False]),
    "arrays in a dict and in an object": (
        lambda np: ({"k": np.arange(BIG // 4, dtype="i4")}, SimpleNamespace(a=np.ones((64, 512), dtype="c8"))),
        [False, False]),
    "an array beside large bytes": (lambda np: (bytes(BIG), np.arange(BIG // 2, dtype="u2")), [False]),
    "big-endian (numpy makes it native)": (lambda np: (np.arange(BIG // 8, dtype=">f8"),), [True]),
    "below 64 KiB": (lambda np: (np.arange(1000, dtype="f8"),), [True]),
    "fortran order": (lambda np: (np.asfortranarray(np.ones((256, 512))),), [True]),
    "object dtype": (lambda np: (np.array([1, "a"] * 5000, dtype=object),), [True]),
}


@pytest.mark.parametrize("name", list(ARRAY_ARGUMENTS))
def test_array_arguments_arrive_as_pickled_and_large_ones_read_only(client, name):
    np = pytest.importorskip("numpy")
    make, writable = ARRAY_ARGUMENTS[name]
    args = make(np)
    expected = as_seen(*pickle.loads(pickle.dumps(args)))
    flags = iter(writable)
    expected = [e[:3] + (next(flags),) + e[4:] if e[0] == "ndarray" else e for e in expected]
    assert client.submit(as_seen, *args).result(timeout=TIMEOUT) == expected


def both_are_one(x, y):
    return x is y


def write_first(x):
    x[0] = 5
    return x


def test_a_large_array_argument_cannot_be_written_and_stays_one_object(client):
    np = pytest.importorskip("numpy")
    a = np.zeros(BIG // 8)
    assert client.submit(both_are_one, a, a).result(timeout=TIMEOUT)
    # The run specification is shared by every run of the task: a task
    # writing its argument in place is refused, as for received arrays.
    with pytest.raises(ValueError, match="read-only"):
        client.submit(write_first, a).result(timeout=TIMEOUT)
    assert not a.any()


def address_of(x):
    return x.__array_interface__["data"][0]


def in_a_list(x):
    return [x, 1]


def first_address(x):
    return address_of(x[0])


# name -> (the task returning its array argument, the address of that array
# in what the task returned, the array in what the client got)
RETURNED = {
    "the array itself (an array payload)": (identity, address_of, lambda back: back),
    "the array inside a list (pickled with its buffer out of band)": (in_a_list, first_address, lambda back: back[0]),
}


@pytest.mark.parametrize("name", list(RETURNED))
def test_an_array_goes_out_and_back_in_process_without_a_copy(name):
    # One worker, so the second task's dependency is the first task's very
    # result. A copy on the way out would leave the argument over a bytes
    # object the interpreter allocated; one on the way back would give the
    # client's array another address.
    np = pytest.importorskip("numpy")
    task, address_in, array_in = RETURNED[name]
    a = np.arange(6 * BIG // 8, dtype="f8")
    s = lorvik.Scheduler()
    worker = lorvik.Worker(s, nthreads=1)
    try:
        s.wait_for_workers(1, timeout=TIMEOUT)
        with lorvik.Client(s) as c:
            tracemalloc.start()
            try:
                f = c.submit(task, a)
                back = array_in(f.result(timeout=TIMEOUT))
                held_by_python = tracemalloc.get_traced_memory()[0]
            finally:
                tracemalloc.stop()
            assert held_by_python < a.nbytes // 4
            assert c.submit(address_in, f).result(timeout=TIMEOUT) == address_of(back)
            assert np.array_equal(back, a) and not back.flags.writeable
            del f
    finally:
        s.close()
        del worker


def run_in_threads(run, count):
    """Runs run(0) .. run(count - 1) at once, each on its own thread."""
    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)


def test_concurrent_gathers_of_the_same_keys_both_get_values(client):
    futures = client.map(slow, range(8), [0.2] * 8)
    results = {}

    def run(name):
        results[name] = client.gather(futures, timeout=TIMEOUT)

    run_in_threads(run, 4)
    assert results == {n: list(range(8)) for n in range(4)}


def test_maps_from_several_threads_on_one_client_interleave_safely(client):
    # A map lets other threads in between its batches: their submissions
    # take task numbers meanwhile, and every key must still be its own.
    results, keys = {}, {}

    def run(name):
        futures = client.map(add, range(3500), [name] * 3500)
        keys[name] = [f.key for f in futures]
        results[name] = client.gather(futures, timeout=TIMEOUT)

    run_in_threads(run, 3)
    assert results == {n: [i + n for i in range(3500)] for n in range(3)}
    every_key = [k for n in range(3) for k in keys[n]]
    assert len(set(every_key)) == len(every_key)


def test_restart_cancels_older_futures(cluster):
    with lorvik.Client(cluster) as c:
        old = c.submit(slow, 1, 2)
        c.restart(timeout=TIMEOUT)
        with pytest.raises(lorvik.CancelledError, match=f"Future {old.key} was cancelled by client.restart()"):
            old.result(timeout=TIMEOUT)
        assert c.submit(inc, 1).result(timeout=TIMEOUT) == 2


def test_close_wakes_a_blocked_result(cluster):
    c = lorvik.Client(cluster)
    f = c.submit(slow, 1, 5)
    errors = []

    def waiter():
        try:
            f.result(timeout=TIMEOUT)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.1)
    start = time.monotonic()
    c.close()
    t.join(TIMEOUT)
    assert time.monotonic() - start < 2
    assert len(errors) == 1 and isinstance(errors[0], ConnectionError)
    assert "was delivered" in str(errors[0])
    c.close()  # a second close is harmless


def test_scheduler_gone_wakes_every_waiter():
    s = lorvik.Scheduler()
    w = lorvik.Worker(s, nthreads=1)
    s.wait_for_workers(1, timeout=TIMEOUT)
    c = lorvik.Client(s)
    f = c.submit(slow, 1, 10)
    outcomes = []

    def call(fn):
        try:
            fn()
            outcomes.append(None)
        except Exception as e:  # noqa: BLE001
            outcomes.append(type(e))

    threads = [
        threading.Thread(target=call, args=(lambda: f.result(timeout=TIMEOUT),)),
        threading.Thread(target=call, args=(lambda: c.gather([f], timeout=TIMEOUT),)),
        threading.Thread(target=call, args=(lambda: lorvik.wait([f], timeout=TIMEOUT),)),
    ]
    for t in threads:
        t.start()
    time.sleep(0.1)
    start = time.monotonic()
    s.close()
    for t in threads:
        t.join(TIMEOUT)
    assert time.monotonic() - start < 10
    assert sorted(outcomes, key=str) == sorted([ConnectionError, ConnectionError, None], key=str)
    with pytest.raises(ConnectionError, match=r"Connection to scheduler closed before gather completed \(.*\)\.$"):
        c.gather([f], timeout=TIMEOUT)
    c.close()
    del w


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((42,), {}, TypeError, "scheduler must be a Scheduler object or a string address"),
        (("127.0.0.1:1",), {"connect_timeout": -1}, ValueError, "connect_timeout"),
    ],
)
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        lorvik.Client(*args, **kwargs)


def test_scheduler_object_with_tls_is_refused(cluster):
    with pytest.raises(ValueError, match="tls_\\* args are only valid with a tls:// string address"):
        lorvik.Client(cluster, tls_ca_file="ca.pem")


def test_unreachable_address_fails_within_the_time_out():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=f"connect to 127.0.0.1:{port}"):
        lorvik.Client(f"127.0.0.1:{port}", connect_timeout=0.5)
    assert time.monotonic() - start < 3


def test_funcname_forms():
    import functools

    assert lorvik.funcname(inc) == "inc"
    assert lorvik.funcname(lambda: 0) == "lambda"
    assert lorvik.funcname(functools.partial(add, 1)) == "add"
    assert lorvik.funcname(3) == "3"


def test_dump_state_and_presentation(client, cluster):
    assert client.dump_state().startswith("=== Scheduler State ===")
    assert client.scheduler_address == cluster.address
    assert client.asynchronous is False
    f = client.submit(inc, 1)
    f.result(timeout=TIMEOUT)
    html = f._repr_html_()
    assert "finished" in html and f.key in html


def test_future_texts_and_no_constructor(client):
    assert lorvik.Future.__doc__ == "A Future representing a pending task result."
    assert lorvik.Future._repr_html_.__doc__ == (
        "Rich repr for Jupyter / IPython. Tiny pill-styled card showing key\n"
        "and status; status pill is colored so a glance distinguishes\n"
        "finished (green) from pending (gray) in a column of futures.")
    assert lorvik.Future.result.__doc__.startswith("result(self, timeout=None)")
    with pytest.raises(TypeError, match="^No constructor defined for Future$"):
        lorvik.Future()
    f = client.submit(inc, 1)  # futures a client makes are not affected
    assert f.result(timeout=TIMEOUT) == 2 and isinstance(f, lorvik.Future)


def test_notebook_card_shows_cluster_totals(client):
    html = client._repr_html_()
    assert html.startswith('<div class="lorvik-client-card"')
    assert ">2</span>" in html and ">Workers<" in html and ">4</span>" in html and ">Cores<" in html
    assert html.count(client.scheduler_address) == 2
    assert repr(client).startswith(f'<lorvik.Client: scheduler="{client.scheduler_address}" id="client-')


@pytest.mark.parametrize(
    "n, text",
    [
        (0, "0 B"),
        (1023, "1023 B"),
        (1024, "1.0 KiB"),
        (1280, "1.2 KiB"),  # exactly halfway: the even digit
        (1536, "1.5 KiB"),
        (1048575, "1024.0 KiB"),
        (3 << 20, "3.0 MiB"),
        (1 << 30, "1.00 GiB"),
        (5 << 40, "5.00 TiB"),
    ],
)
def test_card_memory_texts(n, text):
    assert lorvik._client._memory_text(n) == text


def test_cards_escape_what_they_show_and_state_dicts_keep_their_key_order(cluster):
    url = "http://h/?a=1&b=<'2'>"
    with lorvik.Client(cluster, dashboard_address=url) as c:
        html = c._repr_html_()
        assert 'href="http://h/?a=1&amp;b=&lt;&#39;2&#39;&gt;"' in html
        assert html.endswith("</code></div></div>") and "Memory" in html
        f = c.submit(inc, 1, key="k<&\"'>")
        assert f.result(timeout=TIMEOUT) == 2
        assert f._repr_html_().endswith("key=</span>k&lt;&amp;&quot;&#39;&gt;</div>")
        state = c.get_scheduler_state([f.key], workers=True)
        assert list(state) == ["tasks", "workers"]
        assert list(state["tasks"][0]) == [
            "key", "state", "who_wants", "who_has", "waiters", "dependencies", "dependents", "processing_on", "nbytes"
        ]
        assert state["tasks"][0]["key"] == f.key and isinstance(state["tasks"][0]["nbytes"], int)
        assert list(state["workers"][0]) == [
            "address", "processing", "has_what", "nthreads", "cpu_percent", "memory_total", "memory_used",
            "data_count", "spilled_count", "spilled_bytes", "executing_count", "last_seen_secs",
        ]
        assert c.get_scheduler_state(workers=False)["workers"] == []
        with pytest.raises(TypeError, match="keys"):
            c.get_scheduler_state("k")


def test_gather_of_a_future_from_before_a_restart_raises_even_when_its_key_has_a_newer_value(cluster):
    with lorvik.Client(cluster) as c:
        old = c.submit(inc, 1, key="restart-kept-key")
        assert old.result(timeout=TIMEOUT) == 2
        c.restart(timeout=TIMEOUT)
        new = c.submit(inc, 1, key="restart-kept-key")
        assert new.result(timeout=TIMEOUT) == 2
        with pytest.raises(lorvik.CancelledError, match=f"Future {old.key} was cancelled by client.restart()"):
            c.gather([new, old], timeout=TIMEOUT)


@pytest.mark.parametrize("n", [3, 2000])
def test_gather_returns_every_value_in_order_and_forgets_them(client, n):
    futures = client.map(inc, range(n))
    assert client.gather(futures, timeout=TIMEOUT) == [i + 1 for i in range(n)]
    # The values were forgotten: asking again fetches them once more.
    assert client.gather(futures, timeout=TIMEOUT) == [i + 1 for i in range(n)]


def test_each_future_of_a_wide_gather_still_gives_its_value_right_after(client):
    # What the gather collected is dropped after it returned, on the
    # connection thread: asking at once must neither miss a value nor get a
    # stale one.
    futures = client.map(inc, range(2000))
    assert client.gather(futures, timeout=TIMEOUT) == [i + 1 for i in range(2000)]
    assert [futures[i].result(timeout=TIMEOUT) for i in (0, 999, 1999)] == [1, 1000, 2000]
    again = client.map(inc, range(2000))
    assert client.gather(again + futures[:10], timeout=TIMEOUT) == [i + 1 for i in range(2000)] + list(range(1, 11))


def test_a_wide_gather_leaves_the_interpreter_to_other_threads(client):
    # Another Python thread keeps running while a gather of many futures
    # waits and looks its keys up.
    futures = client.map(slow, range(400), [0.01] * 400)
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        before = counted[0]
        assert client.gather(futures, timeout=TIMEOUT) == list(range(400))
        during = counted[0] - before
    finally:
        stop.set()
        t.join(TIMEOUT)
    assert during > 1000


# Argument tuples the client pickles itself and ones it leaves to pickle.dumps
# (ints past 64 bits, containers other than tuples, objects, lone
# surrogates, large bytes): the run specification is the same either way.
ARGUMENT_TUPLES = [
    (),
    (5,),
    (-1, 0, 255, 256, 65535, 65536, -(2**31), 2**31, -(2**63), 2**63 - 1),
    (2**63, -(2**63) - 1, 2**100),
    (0.0, -0.0, 1.5, float("inf"), float("nan")),
    (None, True, False),
    ("", "é", "x" * 300, "\ud800"),
    (b"", b"b", b"y" * 300),
    (b"z" * (70 * 1024),),
    (("a", "a"), (1, (2, (3,))), ("s", "s", "s", "s")),
    ("shared",) * 3,
    ([1, 2], {"k": 1}, {1, 2}, 1j, range(3)),
    tuple(range(300)),
    tuple(str(i) for i in range(300)),
]


@pytest.mark.parametrize("args", ARGUMENT_TUPLES, ids=lambda a: repr(a)[:40])
def test_argument_pickles_are_what_pickle_dumps_gives(args):
    assert lorvik._lorvik._client_run_spec(inc, *args) == run_spec(inc, *args)


# Results read back without pickle.loads and ones left to it: each comes back
# as unpickling gives it, with its type and, within one value, its sharing.
RESULTS = [
    0,
    -(2**63),
    2**63 - 1,
    2**64,
    -0.0,
    float("inf"),
    "",
    "é" * 100,
    "x" * 70_000,
    b"bytes",
    None,
    True,
    (1, "two", 3.0, None, (False,)),
    ("same text",) * 4,
    [1, [2]],
    {"k": (1, 2)},
    {3, 4},
    2 + 3j,
]


@pytest.mark.parametrize("value", RESULTS, ids=lambda v: repr(v)[:40])
def test_results_come_back_as_unpickling_gives_them(client, value):
    expected = pickle.loads(pickle.dumps(value))
    for got in (client.submit(identity, value).result(timeout=TIMEOUT), client.gather(client.map(identity, [value]), timeout=TIMEOUT)[0]):
        assert type(got) is type(expected) and got == expected
        if isinstance(got, tuple) and len(got) > 1 and isinstance(got[0], str):
            assert all(x is got[0] for x in got), "memoized items stay one object"


def test_a_nan_result_stays_a_nan(client):
    got = client.gather(client.map(identity, [float("nan")]), timeout=TIMEOUT)[0]
    assert type(got) is float and got != got


# futures argument -> the TypeError's text, or None when it is taken
FUTURES_ARGUMENTS = {
    "a list of futures": (lambda fs: list(fs), None),
    "a tuple of futures": (lambda fs: tuple(fs), None),
    "a list with a number last": (lambda fs: [*fs, 1], "'int' object cannot be converted to 'Future'"),
    "a list with a text first": (lambda fs: ["x", *fs], "'str' object cannot be converted to 'Future'"),
    "a text": (lambda fs: "ab", "Can't extract `str` to `Vec`"),
    "an iterator": (lambda fs: iter(fs), "'list_iterator' object cannot be converted to 'Sequence'"),
}


@pytest.mark.parametrize("name", list(FUTURES_ARGUMENTS))
def test_futures_arguments_of_gather_and_wait(client, name):
    make, error = FUTURES_ARGUMENTS[name]
    futures = client.map(inc, range(3))
    if error is None:
        assert client.gather(make(futures), timeout=TIMEOUT) == [1, 2, 3]
        lorvik.wait(make(futures), timeout=TIMEOUT)
        return
    for call in (lambda: client.gather(make(futures), timeout=TIMEOUT), lambda: lorvik.wait(make(futures), timeout=TIMEOUT)):
        with pytest.raises(TypeError, match=f"^argument 'futures': {re.escape(error)}$"):
            call()
