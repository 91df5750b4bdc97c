"""Expressions end to end: the scheduler expands a submitted collection
expression (records blob or plain records), checks the client's output keys
and ingests the graph; what it cannot expand falls back to task records; a
bad expression gives a clear error and leaves the client and the scheduler
as they were. Then the collection layer behind compute, persist and get."""

import os
import pickle
import signal
import threading
import time

import cloudpickle
import pytest

import lorvik
import lorvik.vovo as vovo
from lorvik.vovo import _blob

TIMEOUT = 30


@pytest.fixture(scope="module", params=["in_process", "tcp"])
def cluster(request):
    if request.param == "tcp":
        s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
        workers = [lorvik.Worker(s.address, nthreads=2) for _ in range(2)]
    else:
        s = lorvik.Scheduler()
        workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
    s.wait_for_workers(2, timeout=TIMEOUT)
    yield s
    s.close()
    del workers


@pytest.fixture
def client(cluster):
    c = lorvik.Client(cluster.address if cluster.address.startswith("127.") else cluster)
    yield c
    c.close()


def square(x):
    return x * x


def is_even(x):
    return x % 2 == 0


# ---- Expressions on the scheduler -------------------------------------------------------


class GraphOnly(vovo.Bag):
    """A bag that offers only plain records: the expander takes them."""

    def __reduce__(self):
        return (GraphOnly, (self.name, self.npartitions, self._layer_list))

    def __lorvik_records_binary__(self):
        raise NotImplementedError("no blob for this one")


class BadBlob(vovo.Bag):
    """A bag whose blob the scheduler cannot read: the client falls back."""

    def __reduce__(self):
        return (BadBlob, (self.name, self.npartitions, self._layer_list))

    def __lorvik_records_binary__(self):
        return b"\x02", [], []


def expressions(kind):
    bag = vovo.from_range(40, 7).map(square).filter(is_even)
    cls = {"blob": vovo.Bag, "graph": GraphOnly, "bad-blob": BadBlob}[kind]
    return cls(bag.name, bag.npartitions, bag._layer_list)


@pytest.mark.parametrize("kind", ["blob", "graph", "bad-blob"])
def test_an_expression_computes_what_its_plain_graph_computes(client, kind):
    bag = expressions(kind)
    keys = bag.__lorvik_output_keys__()
    expected = [[x * x for x in range(s, min(s + 6, 40)) if (x * x) % 2 == 0] for s in range(0, 40, 6)]
    via_records = client.gather(client.submit_tasks(bag.__lorvik_graph__(), keys), timeout=TIMEOUT)
    assert via_records == expected
    if kind == "bad-blob":
        with pytest.raises(NotImplementedError) as info:
            client.submit_expression(cloudpickle.dumps(bag), keys)
        assert str(info.value) == "NotImplementedError: records protocol version 2, expected 1"
        # Persisting it falls back to the records.
        kept = client.persist(bag)
        assert client.gather(kept._futures, timeout=TIMEOUT) == expected
        return
    futures = client.submit_expression(cloudpickle.dumps(bag), keys)
    assert [f.key for f in futures] == keys
    assert client.gather(futures, timeout=TIMEOUT) == expected


def test_reductions_and_literal_data_compute_like_local_evaluation(client):
    bag = vovo.from_sequence(range(1000), npartitions=37).map(square)
    assert client.compute(bag.sum(split_every=3), sync=True) == sum(x * x for x in range(1000))
    assert client.compute(bag.count(), sync=True) == 1000
    f = client.compute(bag.filter(is_even))
    assert f.result(timeout=TIMEOUT) == [x * x for x in range(1000) if x % 2 == 0]
    both = client.compute([bag.sum(), vovo.from_range(10, 3), "not a collection"], sync=True)
    assert both == [sum(x * x for x in range(1000)), list(range(10)), "not a collection"]


def test_persisted_partitions_feed_later_computations(client):
    bag = vovo.from_range(50, 5).map(square)
    kept = client.persist(bag)
    assert len(kept._futures) == 5
    assert client.compute(kept.map(square).sum(), sync=True) == sum(x ** 4 for x in range(50))
    [item] = client.persist([bag.sum()])
    assert client.compute(item, sync=True) == sum(x * x for x in range(50))


class Raises(vovo.Bag):
    def __reduce__(self):
        return (Raises, (self.name, self.npartitions, self._layer_list))

    def __lorvik_records_binary__(self):
        raise ValueError("boom from the expression")


class TwoItems(vovo.Bag):
    def __reduce__(self):
        return (TwoItems, (self.name, self.npartitions, self._layer_list))

    def __lorvik_records_binary__(self):
        blob, extras, groups = super().__lorvik_records_binary__()
        return blob, extras


class ExtraKey(vovo.Bag):
    def __reduce__(self):
        return (ExtraKey, (self.name, self.npartitions, self._layer_list))

    def __lorvik_output_keys__(self):
        return super().__lorvik_output_keys__() + [str(("x", 5))]


def test_a_bad_expression_says_why_and_loses_nothing(client):
    base = vovo.from_range(10, 2)

    def like(cls):
        return cls(base.name, base.npartitions, base._layer_list)

    keys = base.__lorvik_output_keys__()
    cases = [
        (cloudpickle.dumps(like(Raises)), keys, RuntimeError, "ValueError: boom from the expression"),
        (b"not a pickle", keys, RuntimeError, "UnpicklingError"),
        (cloudpickle.dumps(like(TwoItems)), keys, RuntimeError, "ValueError: expected tuple of length 3"),
        (cloudpickle.dumps(like(ExtraKey)), like(ExtraKey).__lorvik_output_keys__(), NotImplementedError,
         'expression output key "(\'x\', 5)" is not produced by the expanded graph (2 tasks) \u2014 '
         "output-key/records lowering mismatch; falling back"),
        (cloudpickle.dumps(base), list(reversed(keys)), NotImplementedError,
         "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2, digest: "),
    ]
    for payload, output_keys, error, text in cases:
        with pytest.raises(error) as info:
            client.submit_expression(payload, output_keys)
        assert text in str(info.value)
    # A traceback leads the text of an error raised by Python code.
    with pytest.raises(RuntimeError) as info:
        client.submit_expression(cloudpickle.dumps(like(Raises)), keys)
    assert str(info.value).startswith("Traceback (most recent call last):")
    # The refused graphs left nothing on the scheduler; the client goes on.
    state = client.get_scheduler_state(keys)
    assert state["tasks"] == []
    assert client.compute(base, sync=True) == list(range(10))


def test_arguments_are_checked(client):
    with pytest.raises(TypeError, match="`bytes` or `bytearray`"):
        client.submit_expression("text", [])
    with pytest.raises(TypeError, match="argument 'output_keys'"):
        client.submit_expression(b"", "abc")
    empty = BlobExpr(_blob.write_blob([]), [])
    assert client.submit_expression(bytearray(cloudpickle.dumps(empty)), []) == []


def test_without_an_expander_every_expression_falls_back(monkeypatch):
    monkeypatch.setenv("LORVIK_EXPRESSION_EXPANDER", "0")
    s = lorvik.Scheduler()
    monkeypatch.delenv("LORVIK_EXPRESSION_EXPANDER")
    w = lorvik.Worker(s, nthreads=1)
    try:
        s.wait_for_workers(1, timeout=TIMEOUT)
        with lorvik.Client(s) as c:
            bag = vovo.from_range(6, 2).map(square)
            with pytest.raises(NotImplementedError) as info:
                c.submit_expression(cloudpickle.dumps(bag), bag.__lorvik_output_keys__())
            assert str(info.value) == "scheduler does not support expression submission (no expander configured)"
            assert c.compute(bag, sync=True) == [x * x for x in range(6)]
    finally:
        w.close()
        s.close()


def test_many_submissions_at_once_are_each_answered(client):
    results = [None] * 100
    bag = vovo.from_range(20, 4).map(square)

    def run(i):
        results[i] = client.compute(bag.map(lambda x, i=i: x + i).sum(), sync=True)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=TIMEOUT * 2)
    assert results == [sum(x * x for x in range(20)) + 20 * i for i in range(100)]


# ---- Waits that end early ------------------------------------------------------------------


SLOW = {"seconds": 0.0, "started": None}


class Slow(vovo.Bag):
    """Takes a while to lower on the scheduler."""

    def __reduce__(self):
        return (Slow, (self.name, self.npartitions, self._layer_list))

    def __lorvik_records_binary__(self):
        if SLOW["started"] is not None:
            SLOW["started"].set()
        time.sleep(SLOW["seconds"])
        return super().__lorvik_records_binary__()


def slow_bag(seconds):
    SLOW["seconds"] = seconds
    SLOW["started"] = threading.Event()
    base = vovo.from_range(4, 2)
    return Slow(base.name, base.npartitions, base._layer_list)


@pytest.fixture
def sigint_raises():
    # A job started in the background of a non-interactive shell inherits an
    # ignored SIGINT, and Python then installs no handler for it.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupt_ends_the_wait_and_leaves_the_client_usable(client, sigint_raises):
    bag = slow_bag(3.0)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        client.submit_expression(cloudpickle.dumps(bag), bag.__lorvik_output_keys__())
    timer.join()
    assert time.monotonic() - start < 2.5
    assert client.compute(vovo.from_range(5, 2), sync=True) == list(range(5))
    # The scheduler ingests the graph after the wait ended: the client that
    # gave it up lets its keys go then, so nothing stays wanted.
    keys = bag.__lorvik_output_keys__()
    time.sleep(max(0.0, start + SLOW["seconds"] + 0.5 - time.monotonic()))  # the expansion has ended
    deadline = time.monotonic() + 10
    while client.get_scheduler_state(keys)["tasks"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert client.get_scheduler_state(keys)["tasks"] == []


def test_a_client_gone_during_expansion_leaves_no_graph(cluster):
    bag = slow_bag(1.0)
    leaving = lorvik.Client(cluster)
    outcome = {}

    def submit():
        try:
            leaving.submit_expression(cloudpickle.dumps(bag), bag.__lorvik_output_keys__())
        except Exception as e:  # noqa: BLE001 (recorded for the assertion)
            outcome["error"] = e

    t = threading.Thread(target=submit)
    t.start()
    assert SLOW["started"].wait(TIMEOUT)
    leaving.close()
    t.join(TIMEOUT)
    assert isinstance(outcome.get("error"), ConnectionError)
    assert "before the expression submission was acknowledged" in str(outcome["error"])
    time.sleep(1.5)  # the expansion finishes and is discarded
    with lorvik.Client(cluster) as other:
        assert other.get_scheduler_state(bag.__lorvik_output_keys__())["tasks"] == []


def test_a_scheduler_closed_during_expansion_does_not_wait_for_it():
    s = lorvik.Scheduler()
    c = lorvik.Client(s)
    bag = slow_bag(3.0)
    outcome = {}

    def submit():
        try:
            c.submit_expression(cloudpickle.dumps(bag), bag.__lorvik_output_keys__())
        except Exception as e:  # noqa: BLE001 (recorded for the assertion)
            outcome["error"] = e

    t = threading.Thread(target=submit)
    t.start()
    assert SLOW["started"].wait(TIMEOUT)
    start = time.monotonic()
    s.close()
    assert time.monotonic() - start < 2.0
    t.join(TIMEOUT)
    assert isinstance(outcome.get("error"), (ConnectionError, RuntimeError))
    c.close()
    time.sleep(SLOW["seconds"])  # the expansion ends with nothing left to answer


# ---- The records blob writer against the decoder --------------------------------------------


def test_key_texts_match_pythons_tuple_text(client):
    names = ["x", "it's", 'say "hi"', "back\\slash", "tab\there", "ünï", "\u2028"]
    chunks = [_blob.Chunk([pickle.dumps(square)], [(n, (i,), 0, [_blob.Scalar(i)]) for i, n in enumerate(names)])]
    blob = _blob.write_blob(chunks)
    keys = [str((n, i)) for i, n in enumerate(names)]
    item = BlobExpr(blob, keys)
    futures = client.submit_expression(cloudpickle.dumps(item), keys)
    assert client.gather(futures, timeout=TIMEOUT) == [i * i for i in range(len(names))]


def per_task_blob(bag):
    """The blob of ``bag`` written task by task."""
    chunks = []
    for layer in bag._layers():
        funcs = {}
        tasks = []
        for t in layer.tasks:
            index = funcs.setdefault(id(t.func), (len(funcs), t.func))[0]
            tasks.append((layer.name, t.coord, index, list(t.args)))
        ordered = [f for _, f in sorted(funcs.values(), key=lambda pair: pair[0])]
        chunks.append(_blob.Chunk([vovo._collection._dumps_func(f) for f in ordered], tasks))
    return _blob.write_blob(chunks)


@pytest.mark.parametrize("n, partitions", [(0, 1), (1, 1), (10, 3), (1001, 1000), (70000, 65537), (5, 9)])
def test_whole_layers_write_the_bytes_of_their_tasks(n, partitions):
    bag = vovo.from_range(n, partitions).map(square).filter(is_even)
    blob, extras, groups = bag.__lorvik_records_binary__()
    assert blob == per_task_blob(bag)
    assert extras == [] and [g[0] for g in groups] == [layer.name for layer in bag._layers()]
    assert bag.keys() == [str((bag.name, i)) for i in range(bag.npartitions)]


class BlobExpr:
    def __init__(self, blob, keys):
        self.blob = blob
        self.keys = keys

    def __lorvik_records_binary__(self):
        return self.blob, [], []

    def __lorvik_output_keys__(self):
        return self.keys


# ---- compute, persist and get ----------------------------------------------------------------


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, list(kwargs.items())))
            return ("returned", name)
        return record


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda c: c.get({"a": 1}, "a"), ("get", ("D", "a"), [("sync", True)])),
        (lambda c: c.get({"a": 1}, "a", sync=False, other=3), ("get", ("D", "a"), [("sync", False)])),
        (lambda c: c.get({"a": 1}, "a", sync="yes"), ("get", ("D", "a"), [("sync", True)])),
        (lambda c: c.compute("C"), ("client_compute", ("C",), [("sync", False), ("optimize_graph", True)])),
        (lambda c: c.compute("C", sync=True, extra=1),
         ("client_compute", ("C",), [("sync", True), ("optimize_graph", True), ("extra", 1)])),
        (lambda c: c.persist("C", extra=2), ("persist", ("C",), [("optimize_graph", True), ("extra", 2)])),
    ],
    ids=["get", "get-sync-false", "get-sync-str", "compute", "compute-extra", "persist-extra"],
)
def test_call_shapes(client, monkeypatch, call, expected):
    rec = Recorder()
    for name in ("client_compute", "persist", "get"):
        monkeypatch.setattr(vovo, name, rec(name))
    assert call(client) == ("returned", expected[0])
    [(name, args, kwargs)] = rec.calls
    assert args[0] is client
    shown = tuple("D" if isinstance(a, dict) else a for a in args[1:])
    assert (name, shown, kwargs) == expected


def test_compute_and_persist_take_only_booleans(client, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(vovo, "client_compute", rec("client_compute"))
    with pytest.raises(TypeError, match="argument 'sync'"):
        client.compute("C", sync=1)
    with pytest.raises(TypeError, match="argument 'optimize_graph'"):
        client.persist("C", optimize_graph=None)
    assert rec.calls == []


def add(a, b):
    return a + b


def test_get_runs_a_plain_graph(client):
    dsk = {
        "x": 1,
        "y": (add, "x", 10),
        ("z", 0): (add, "y", "y"),
        "w": (sum, ["x", "y", ("z", 0)]),
    }
    assert client.get(dsk, "w") == 1 + 11 + 22
    assert client.get(dsk, ["x", ["y", ("z", 0)]]) == [1, [11, 22]]
    futures = client.get(dsk, ["w"], sync=False)
    assert futures[0].result(timeout=TIMEOUT) == 34
    with pytest.raises(KeyError):
        client.get(dsk, "missing")
