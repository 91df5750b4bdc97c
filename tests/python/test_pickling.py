"""Function and value pickling, the run specification and remote exceptions,
and the function-pickle cache: it never serves bytes that differ from what
pickling the callable now would give."""

import functools
import math
import os
import pickle
import sys
import textwrap
import threading

import cloudpickle
import pytest

import lorvik
from lorvik import _lorvik as native
from execution_helpers import error_of, result_of, run_fresh, run_spec


def module_function(x):
    return x + 1


def counts():
    c = native._execution_counters()
    return c["func_cache_hits"], c["func_cache_misses"]


def cached(f):
    """(bytes, hit?) of one get_or_serialize_func call."""
    hits, misses = counts()
    data = native._get_or_serialize_func(f)
    h, m = counts()
    assert (h - hits) + (m - misses) == 1
    return data, h > hits


def test_run_specification_layout_round_trips():
    spec = native._encode_run_spec(b"FUNC", b"ARGS")
    assert spec == b"\x04\x00\x00\x00FUNCARGS"
    assert native._encode_run_spec(b"F", b"") == b"\x01\x00\x00\x00F"


BIG = 1 << 20  # well above the 64 KiB from which the pickler hands pieces to its file as they are

# name -> (numpy, generator) -> (argument tuple, the pickler whose bytes the block must hold)
STREAMED_CASES = {
    "large bytes": lambda np, rng: ((os.urandom(BIG),), pickle),
    "large float64 array": lambda np, rng: ((rng.random(BIG // 8),), pickle),
    "strided array": lambda np, rng: ((np.arange(BIG // 4, dtype=np.int32)[::2],), pickle),
    "fortran-order array": lambda np, rng: ((np.asfortranarray(rng.random((256, BIG // 2048))),), pickle),
    "arrays in a list and a dict": lambda np, rng: (([rng.random(BIG // 8), 3], {"k": rng.random(BIG // 8)}), pickle),
    "large text": lambda np, rng: (("é" * BIG,), pickle),
    "small values only": lambda np, rng: ((1, "a", None), pickle),
    # pickle refuses the lambda after writing the array: cloudpickle's bytes, whole
    "an array beside a lambda": lambda np, rng: ((rng.random(BIG // 8), lambda v: v), cloudpickle),
    # arrays of plain numbers whose data the block takes from the array itself
    "one array twice": lambda np, rng: ((lambda x: (x, [x]))(rng.random(BIG // 8)), pickle),
    "an array beside its dtype": lambda np, rng: ((lambda x: (x, x.dtype))(rng.random(BIG // 8)), pickle),
    "two arrays of one dtype": lambda np, rng: ((rng.random(BIG // 8), rng.random(BIG // 8)), pickle),
    "int32 matrix": lambda np, rng: ((rng.integers(0, 1 << 30, (256, BIG // 1024), dtype=np.int32),), pickle),
    "bool array": lambda np, rng: ((rng.random(BIG) < 0.5,), pickle),
    "complex array": lambda np, rng: ((rng.random(BIG // 16) + 1j,), pickle),
    "big-endian array": lambda np, rng: ((rng.random(BIG // 8).astype(">f8"),), pickle),
    "read-only array": lambda np, rng: ((read_only(rng.random(BIG // 8)),), pickle),
    "array of exactly 64 KiB": lambda np, rng: ((rng.random(8192),), pickle),
    "array one item under 64 KiB": lambda np, rng: ((rng.random(8191),), pickle),
    "datetime array": lambda np, rng: ((np.arange(BIG // 8).astype("M8[s]"),), pickle),
    "structured array": lambda np, rng: ((np.zeros(BIG // 16, dtype=[("a", "<f8"), ("b", "<i8")]),), pickle),
    "object array": lambda np, rng: ((np.array(list(range(BIG // 64)), dtype=object),), pickle),
    "array subclass": lambda np, rng: ((rng.random(BIG // 8).view(array_subclass(np)),), pickle),
    "array view of another's memory": lambda np, rng: ((rng.random(BIG // 4)[BIG // 8:],), pickle),
}


def read_only(a):
    a.setflags(write=False)
    return a


def array_subclass(np):
    global ArraySub
    if "ArraySub" not in globals():
        ArraySub = type("ArraySub", (np.ndarray,), {"__module__": __name__})
    return ArraySub


@pytest.mark.parametrize("name", list(STREAMED_CASES))
def test_a_streamed_run_specification_has_the_bytes_of_the_plain_pickle(name):
    # The client writes large arguments through the pickler's file and copies
    # the pieces once; the block must still be what joining the two pickles gives.
    np = pytest.importorskip("numpy")
    args, pickler = STREAMED_CASES[name](np, np.random.default_rng(7))
    func = native._dumps_func(module_function)
    assert native._run_spec_streamed(func, args) == native._encode_run_spec(func, pickler.dumps(args))


def test_a_streamed_run_specification_without_numpy_imported():
    # Without numpy the pickler asks no reducer about each object; the block
    # is still the plain pickle's.
    script = textwrap.dedent("""
        import os, pickle, sys
        from lorvik import _lorvik as native
        func = native._dumps_func(len)
        args = (os.urandom(1 << 20), [complex(i, 1) for i in range(1000)], {"k": range(5)})
        assert "numpy" not in sys.modules
        assert native._run_spec_streamed(func, args) == native._encode_run_spec(func, pickle.dumps(args))
    """)
    run_fresh(script)


def test_a_large_plain_array_is_copied_once_into_the_block():
    # Pickled as is, the array's data would be copied into a bytes object and
    # that into the block; its pages are counted as they are first touched.
    np = pytest.importorskip("numpy")
    resource = pytest.importorskip("resource")
    func = native._dumps_func(module_function)
    a = np.random.default_rng(3).random((64 << 20) // 8)
    expected = native._encode_run_spec(func, pickle.dumps((a,)))
    pages = a.nbytes // 4096
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    spec = native._run_spec_streamed(func, (a,))
    touched = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    # the block, then the bytes object this test binding returns it as
    assert touched < 2.5 * pages, touched / pages
    assert spec == expected


def test_a_large_run_specification_reuses_the_pages_of_the_last_one():
    # A freed large block's pages are kept for the next one: only the bytes
    # object this test binding returns is faulted in. In a fresh process, so
    # no earlier worker's memory limit has shrunk the kept reserve.
    pytest.importorskip("numpy")
    pytest.importorskip("resource")
    script = textwrap.dedent("""
        import pickle, resource
        import numpy as np
        from lorvik import _lorvik as native
        func = native._dumps_func(len)
        a = np.random.default_rng(5).random((64 << 20) // 8)
        expected = native._encode_run_spec(func, pickle.dumps((a,)))
        # pages faulted in per page of the array: the block and the returned
        # bytes the first time, only the returned bytes after
        for bound in (2.5, 1.5):
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            spec = native._run_spec_streamed(func, (a,))
            per_page = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / (a.nbytes // 4096)
            assert per_page < bound, (bound, per_page)
            assert spec == expected
            del spec
    """)
    run_fresh(script)


def test_an_importable_function_pickles_by_reference():
    data = native._dumps_func(module_function)
    assert data == pickle.dumps(module_function)
    assert pickle.loads(data) is module_function


def test_lambdas_and_main_script_functions_pickle_by_value():
    f = lambda x: x * 2  # noqa: E731
    data = native._dumps_func(f)
    assert pickle.loads(data)(4) == 8

    import __main__

    def in_main(x):
        return x - 1

    in_main.__module__ = "__main__"
    in_main.__qualname__ = "in_main_for_test"
    __main__.in_main_for_test = in_main
    try:
        by_name = pickle.dumps(in_main)  # names "__main__", useless on a worker
        data = native._dumps_func(in_main)
        assert data != by_name and pickle.loads(data)(5) == 4
    finally:
        del __main__.in_main_for_test


def test_dumps_value_falls_back_to_cloudpickle():
    assert native._dumps_value([1, "a"]) == pickle.dumps([1, "a"])
    assert pickle.loads(native._dumps_value(lambda: 7))() == 7
    # Neither pickler: the last error, cloudpickle's, is raised unchanged.
    with pytest.raises(TypeError, match="cannot pickle '_thread.lock' object"):
        native._dumps_value(threading.Lock())


def test_uncacheable_callables_are_pickled_every_time():
    for f in [len, functools.partial(module_function, 1), math.sqrt]:
        _, hit = cached(f)
        assert not hit
        _, hit = cached(f)
        assert not hit


class Counter:
    def __init__(self, start):
        self.start = start

    def bump(self, x):
        return self.start + x


def test_bound_methods_of_different_instances_never_share_a_pickle():
    a, b = Counter(1), Counter(100)
    da, _ = cached(a.bump)
    db, hit = cached(b.bump)
    assert not hit and da != db
    assert pickle.loads(db)(1) == 101


def test_a_function_pickled_by_reference_is_served_from_the_cache():
    first, _ = cached(module_function)
    again, hit = cached(module_function)
    assert hit and again == first == pickle.dumps(module_function)


def make_adder(n):
    def add(x):
        return x + n

    return add


def make_plain():
    def plain(x, scale=2):
        return x * scale

    return plain


def test_closures_over_different_cells_have_different_entries():
    add1, add2 = make_adder(1), make_adder(2)
    d1, _ = cached(add1)
    d2, hit = cached(add2)
    assert not hit
    assert pickle.loads(d1)(10) == 11 and pickle.loads(d2)(10) == 12


def test_functions_from_one_definition_share_an_entry():
    cached(make_plain())
    data, hit = cached(make_plain())
    assert hit and pickle.loads(data)(3) == 6


def test_changed_defaults_and_cell_contents_are_pickled_again():
    f = make_plain()
    cached(f)
    f.__defaults__ = (10,)
    data, hit = cached(f)
    assert not hit and pickle.loads(data)(3) == 30

    g = make_adder(1)
    cached(g)
    g.__closure__[0].cell_contents = 50
    data, hit = cached(g)
    assert not hit and pickle.loads(data)(1) == 51


SCALE = 3
TABLE = [1, 2, 3]


def test_by_value_functions_track_the_globals_they_read():
    ns = {"__name__": "__main__", "SCALE": 3, "TABLE": [1]}
    exec(textwrap.dedent("""
        def scaled(x):
            return x * SCALE
        def helper(x):
            return x + SCALE
        def uses_helper(x):
            return helper(x) * 2
        def reads_table(x):
            return TABLE[0] + x
        def appends(x):
            return PUSH(x)
    """), ns)
    ns["PUSH"] = [].append
    scaled, uses_helper, reads_table = ns["scaled"], ns["uses_helper"], ns["reads_table"]

    cached(scaled)
    data, hit = cached(scaled)
    assert hit and pickle.loads(data)(2) == 6
    ns["SCALE"] = 5
    data, hit = cached(scaled)
    assert not hit and pickle.loads(data)(2) == 10

    # A global read through another by-value function is tracked too.
    cached(uses_helper)
    ns["SCALE"] = 7
    data, hit = cached(uses_helper)
    assert not hit and pickle.loads(data)(1) == 16

    # A mutable global can change in place: never cached. Nor can a builtin
    # bound to a mutable object.
    cached(reads_table)
    ns["TABLE"][0] = 100
    data, hit = cached(reads_table)
    assert not hit and pickle.loads(data)(1) == 101
    cached(ns["appends"])
    _, hit = cached(ns["appends"])
    assert not hit


def test_a_rebound_name_is_not_served_another_functions_pickle():
    ns = {"__name__": "mod_for_rebinding"}
    exec("def f(x):\n    return x + 1\n", ns)
    module = type(sys)("mod_for_rebinding")
    module.__dict__.update(ns)
    sys.modules["mod_for_rebinding"] = module
    try:
        original = module.f
        cached(original)
        _, hit = cached(original)
        assert hit
        # A copy with the same code, not reachable by its name: by value.
        copy = type(original)(original.__code__, original.__globals__, "f", (5,))
        data, hit = cached(copy)
        assert not hit and data == native._dumps_func(copy)
    finally:
        del sys.modules["mod_for_rebinding"]


def test_loads_exception_gives_something_raisable():
    exc = native._loads_exception(cloudpickle.dumps(KeyError("k")))
    assert type(exc) is KeyError and exc.args == ("k",)

    text = native._loads_exception(b"run_spec too short")
    assert type(text) is RuntimeError and str(text) == "run_spec too short"

    lossy = native._loads_exception(b"bad \xff\xfe bytes")
    assert str(lossy) == "bad \ufffd\ufffd bytes"

    with pytest.raises(ZeroDivisionError):
        native._raise_remote_exception(cloudpickle.dumps(ZeroDivisionError))
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        native._raise_remote_exception(cloudpickle.dumps(42))


def test_keyword_arguments_travel_through_apply_kwargs():
    def kw(a, b=0, *, c):
        return (a, b, c)

    callable_ = functools.partial(lorvik._apply_kwargs, kw)
    spec = native._encode_run_spec(native._get_or_serialize_func(callable_), pickle.dumps(({"c": 3, "b": 2}, 1)))
    assert result_of(native._execute_task(spec, {})) == (1, 2, 3)


def test_function_cache_stays_bounded():
    # Each closure has a cell of its own, so each is an entry of its own.
    adders = [make_adder(i) for i in range(4200)]
    peak = 0
    for f in adders:
        native._get_or_serialize_func(f)
        peak = max(peak, native._func_pickle_cache_size())
    assert peak == 4096
    assert native._func_pickle_cache_size() < 4096
