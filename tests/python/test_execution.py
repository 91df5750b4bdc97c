"""Task execution through the worker's execute callback: run specifications,
function unpickling, dependency substitution, results and errors."""

import collections
import gc
import pickle
import sys
import threading

import pytest

from lorvik import _lorvik as native
from execution_helpers import error_of, execute, placeholder, result_of, run_spec

np = pytest.importorskip("numpy")


def add(a, b):
    return a + b


def identity(*args):
    return args


def fail(message):
    raise ValueError(message)


class UnpicklableError(Exception):
    def __init__(self):
        super().__init__("holds a lock")
        self.lock = threading.Lock()


def fail_unpicklably():
    raise UnpicklableError()


def test_a_call_returns_its_result_with_phase_records():
    outcome = execute(add, 2, 3)
    status, held, nbytes, thread_id, startstops = outcome
    assert status == "ok" and held.kind == "python"
    assert held.to_object() == 5
    assert nbytes == sys.getsizeof(5)
    # Deserialize (action 1), then compute (action 0), in order and well formed.
    assert [s[0] for s in startstops] == [1, 0]
    (_, d0, d1), (_, c0, c1) = startstops
    assert d0 <= d1 <= c0 <= c1
    assert thread_id == native._thread_id() == execute(add, 1, 1)[3]


def same(x):
    return x


def result_held(outcome):
    assert outcome[0] == "ok", outcome
    return outcome[1]


class Text(str):
    pass


@pytest.mark.parametrize(
    "value",
    [7, -(2**63), 2**64, 2.5, 1j, None, True, "text", b"bytes", "x" * 5000, (1, ("a", b"b"), None),
     tuple(range(100)), [1, 2], {"k": 1}, Text("sub"),
     "y" * 15, "y" * 16],  # pickles of 30 and 31 bytes: kept in the value, and shared
    ids=lambda v: type(v).__name__ + str(len(v) if hasattr(v, "__len__") else ""),
)
def test_a_result_serializes_as_pickling_it_would(value):
    # Small immutable results are pickled by the executor itself; every
    # result, pickled there or later, reads back as pickling it gives.
    held = result_held(execute(same, value))
    header, buffers, _, _ = held.serialize()
    assert not buffers
    assert header == pickle.dumps(value, protocol=5)
    assert pickle.loads(header) == value


def test_a_mutable_result_serializes_as_it_is_when_sent():
    held = result_held(execute(same, [1]))
    held.to_object().append(2)
    assert pickle.loads(held.serialize()[0]) == [1, 2]


# (run specification bytes, expected text)
def _bad_specs():
    args = pickle.dumps((1, 2))
    func = native._dumps_func(add)
    n = len(func).to_bytes(4, "little")
    return [
        pytest.param(b"", "run_spec too short", id="empty"),
        pytest.param(b"\x01\x00\x00", "run_spec too short", id="three-bytes"),
        pytest.param(n + func[:-1], "run_spec truncated", id="truncated"),
        pytest.param(b"\x00\x00\x00\x00", "failed to unpickle func: EOFError: Ran out of input", id="empty-func"),
        pytest.param(n + func, "failed to unpickle args: EOFError: Ran out of input", id="empty-args"),
        pytest.param(n + func + pickle.dumps([1, 2]),
                     "args is not a tuple: 'list' object cannot be converted to 'PyTuple'", id="list-args"),
    ]


@pytest.mark.parametrize("spec, text", _bad_specs())
def test_malformed_run_specifications_fail_with_their_text(spec, text):
    exc, traceback = error_of(native._execute_task(spec, {}))
    assert traceback == text
    assert type(exc) is RuntimeError and str(exc) == text


def test_a_raised_exception_travels_pickled_with_its_traceback():
    exc, traceback = error_of(execute(fail, "bad input"))
    assert type(exc) is ValueError and exc.args == ("bad input",)
    assert traceback.startswith("Traceback (most recent call last):")
    assert "in fail" in traceback and traceback.rstrip().endswith("ValueError: bad input")


def test_an_exception_that_cannot_be_pickled_travels_as_its_text():
    exc, traceback = error_of(execute(fail_unpicklably))
    assert type(exc) is RuntimeError
    assert str(exc) == "UnpicklableError: holds a lock"
    assert "UnpicklableError: holds a lock" in traceback


Pair = collections.namedtuple("Pair", "a b")


def test_a_tuple_subclass_is_accepted_as_arguments():
    spec = run_spec(identity, args_pickle=pickle.dumps(Pair(1, 2)))
    assert result_of(native._execute_task(spec, {})) == (1, 2)
    # With dependencies the tuple is rebuilt as a plain one.
    held = {"d": native._HeldValue.from_object(10)}
    spec = run_spec(identity, args_pickle=pickle.dumps(Pair(placeholder("d"), 2)))
    assert result_of(native._execute_task(spec, held)) == (10, 2)


class MyList(list):
    pass


def test_placeholders_are_replaced_in_exact_lists_tuples_and_dict_values():
    a, b = object(), ["b"]
    deps = {"a": a, "b": b}
    result = result_of(execute(identity, placeholder("a"), [placeholder("b"), (placeholder("a"), {"k": placeholder("b")})], deps=deps))
    assert result[0] is a
    assert result[1][0] is b
    assert result[1][1][0] is a
    assert result[1][1][1]["k"] is b


class HashablePlaceholder:
    __lorvik_future_key__ = "a"


def test_placeholders_in_sets_dict_keys_and_subclasses_stay():
    p = HashablePlaceholder()
    result = result_of(execute(identity, MyList([placeholder("a")]), {p: 1}, frozenset([p]), deps={"a": 5}))
    sub, d, s = result
    assert type(sub) is MyList and sub[0].__lorvik_future_key__ == "a"
    assert next(iter(d)).__lorvik_future_key__ == "a"
    assert next(iter(s)).__lorvik_future_key__ == "a"


def test_a_missing_or_unloadable_dependency_names_its_key():
    exc, text = error_of(execute(identity, placeholder("gone"), deps={"other": 1}))
    assert text == "missing dependency data for key: gone" and str(exc) == text

    spec = run_spec(identity, placeholder("raw-key"))
    held = {"raw-key": native._HeldValue.raw(b"\x00\x01")}
    exc, text = error_of(native._execute_task(spec, held))
    assert text == "expected Python dep, got raw bytes: raw-key"


def test_arguments_nested_too_deeply_are_an_error_not_a_crash():
    deep = placeholder("a")
    for _ in range(1100):
        deep = [deep]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10000)
    try:
        args_pickle = pickle.dumps((deep,))
    finally:
        sys.setrecursionlimit(limit)
    spec = run_spec(identity, args_pickle=args_pickle)
    exc, text = error_of(native._execute_task(spec, {"a": native._HeldValue.from_object(1)}))
    assert text == "task arguments nested deeper than 1000 levels"


def test_array_dependencies_are_rebuilt_over_the_received_bytes():
    arr = np.arange(12, dtype=np.float64).reshape(3, 4)
    header, buffers, _, _ = native._HeldValue.from_object(arr).serialize()
    received = native._HeldValue.from_serialized(header, buffers)
    assert received.kind == "python"  # a pickled array, not an array payload

    live = result_of_held(execute(np.arange, 12))
    assert live.kind == "live_array"
    header, buffers, _, _ = live.serialize()
    received = native._HeldValue.from_serialized(header, buffers)
    assert received.kind == "shared_array"
    got = result_of(native._execute_task(run_spec(identity, placeholder("x"), placeholder("x")), {"x": received}))
    first, second = got
    assert np.array_equal(first, np.arange(12))
    # Both rebuilt arrays lie over the one received block: nothing was copied.
    assert np.shares_memory(first, second)
    assert not first.flags.writeable


def result_of_held(outcome):
    assert outcome[0] == "ok", outcome
    return outcome[1]


class Reloaded:
    """A callable whose unpickling is counted."""

    loads = 0

    def __init__(self, pad):
        self.pad = pad

    def __call__(self):
        return len(self.pad)

    def __reduce__(self):
        return (_rebuild_reloaded, (self.pad,))


def _rebuild_reloaded(pad):
    Reloaded.loads += 1
    return Reloaded(pad)


def _reloaded_of_pickle_size(size):
    pad = "x" * (size - 100)
    while len(native._dumps_func(Reloaded(pad))) < size:
        pad += "x"
    assert len(native._dumps_func(Reloaded(pad))) == size
    return Reloaded(pad)


@pytest.mark.parametrize("size, loads", [(65536, 1), (65537, 3)])
def test_function_pickles_up_to_64_kib_are_unpickled_once_per_thread(size, loads):
    spec = run_spec(_reloaded_of_pickle_size(size))
    Reloaded.loads = 0
    for _ in range(3):
        assert native._execute_task(spec, {})[0] == "ok"
    assert Reloaded.loads == loads


# Exact ndarrays of plain numeric dtypes in little-endian, native or no byte
# order stay live arrays; everything else is a Python value.
ARRAY_FACTORIES = {
    "float64": lambda: np.arange(6, dtype="<f8"),
    "int32-native": lambda: np.arange(6, dtype="=i4"),
    "uint8": lambda: np.arange(6, dtype="u1"),
    "bool": lambda: np.ones(3, dtype=bool),
    "complex": lambda: np.ones(3, dtype="c16"),
    "timedelta": lambda: np.arange(3).astype("m8[ns]"),
    "datetime": lambda: np.arange(3).astype("M8[s]"),
    "zero-dim": lambda: np.array(3.0),
    "zero-extent": lambda: np.zeros((0, 3)),
    "strided": lambda: np.arange(12.0).reshape(3, 4)[:, ::2],
    "fortran": lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "negative-stride": lambda: np.arange(5.0)[::-1],
    "big-endian": lambda: np.arange(6, dtype=">f8"),
    "object": lambda: np.array([None, 1], dtype=object),
    "unicode": lambda: np.array(["ab", "c"]),
    "bytes": lambda: np.array([b"ab"]),
    "structured": lambda: np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]),
    "masked": lambda: np.ma.masked_array([1, 2], mask=[0, 1]),
    "matrix": lambda: np.asmatrix(np.eye(2)),
}
PYTHON_RESULTS = {"big-endian", "object", "unicode", "bytes", "structured", "masked", "matrix"}


def make_array(name):
    return ARRAY_FACTORIES[name]()


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("name", list(ARRAY_FACTORIES))
def test_results_are_classified_by_exact_type_dtype_and_byte_order(name):
    outcome = execute(make_array, name)
    held = result_of_held(outcome)
    expected = make_array(name)
    if name in PYTHON_RESULTS:
        assert held.kind == "python"
    else:
        assert held.kind == "live_array"
        assert outcome[2] == expected.size * expected.itemsize
    back = held.to_object()
    assert type(back) is type(expected)
    assert back.dtype == expected.dtype and back.shape == expected.shape
    assert np.array_equal(np.asarray(back), np.asarray(expected))


def test_counters_advance_per_phase():
    native._reset_execution_counters()
    execute(add, 1, 2)
    execute(fail, "x")
    c = native._execution_counters()
    assert c["acquire_gil_count"] == 2 and c["deserialize_count"] == 2
    assert c["call_count"] == 1  # only calls that return
    assert c["deser_func_count"] == 2 and c["deser_args_count"] == 2 and c["resolve_deps_count"] == 2


def test_eight_threads_executing_at_once_keep_reference_counts_exact():
    dep = ["shared", "dependency"]
    arg = object()
    held = {"d": native._HeldValue.from_object(dep)}
    spec = run_spec(identity, placeholder("d"), arg)
    gc.collect()
    native._test_drain_pending_releases()
    dep_refs, arg_refs = sys.getrefcount(dep), sys.getrefcount(arg)

    ok, failed, first, _ = native._execute_concurrently(spec, held, threads=8, per_thread=500)
    assert (ok, failed, first) == (4000, 0, "")

    # Results dropped on the executor threads were queued, then released once.
    native._test_drain_pending_releases()
    gc.collect()
    assert sys.getrefcount(dep) == dep_refs
    assert sys.getrefcount(arg) == arg_refs  # the pickled copy never aliases it
    del held
    assert sys.getrefcount(dep) == dep_refs - 1


def test_eight_threads_rebuilding_array_dependencies_at_once():
    live = result_of_held(execute(np.arange, 1000))
    header, buffers, _, _ = live.serialize()
    received = native._HeldValue.from_serialized(header, buffers)
    spec = run_spec(np.sum, placeholder("a"))
    ok, failed, first, _ = native._execute_concurrently(spec, {"a": received}, threads=8, per_thread=300)
    assert (ok, failed, first) == (2400, 0, "")
    native._test_drain_pending_releases()
    assert received.to_object().sum() == sum(range(1000))


def test_eight_threads_raising_at_once():
    spec = run_spec(fail, "boom")
    ok, failed, first, _ = native._execute_concurrently(spec, {}, threads=8, per_thread=200)
    assert (ok, failed) == (0, 1600)
    assert first.rstrip().endswith("ValueError: boom")


def test_thread_ids_differ_between_threads():
    seen = set()

    def record():
        seen.add(native._thread_id())

    threads = [threading.Thread(target=record) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    seen.add(native._thread_id())
    assert len(seen) == 5
