"""Large task arguments as an executor unpickles them: their bytes are
written into pages the process kept from freed large buffers, and whatever
the unpickling builds, grows, shrinks or frees on the way holds the right
bytes, also with tracemalloc tracing."""

import hashlib
import os
import re
import tracemalloc

import pytest

from execution_helpers import execute, result_of, run_fresh

MiB = 1 << 20


def identity(*args):
    return args


def pattern(n, seed):
    """`n` bytes that differ from zeros and from another seed's."""
    block = hashlib.sha256(str(seed).encode()).digest()
    return (block * (n // len(block) + 1))[:n]


def digest(b):
    return len(b), hashlib.sha1(b).hexdigest()


def replay(salt, steps):
    """Runs `steps` on a bytearray, its bytes patterned by `salt` (so stale
    pages of another run never hold them); its length and digest after each."""
    b = bytearray()
    seen = []
    for op, n in steps:
        if op == "zeros":  # bytearray(n): a malloc, then zero-filled
            b = bytearray(n)
        elif op == "bytes-zeros":  # bytes(n): a calloc
            b = bytes(n)
        elif op == "grow":  # a realloc to a larger block
            b.extend(pattern(n, (salt, len(seen))))
        elif op == "shrink":  # below half its size: a realloc to a smaller block
            del b[len(b) - n:]
        elif op == "fill":
            b = bytearray(pattern(n, (salt, len(seen))))
        seen.append(digest(b))
    return seen


class Replayed:
    """Replays its steps while the task's arguments are unpickled."""

    def __init__(self, salt, steps):
        self.salt = salt
        self.steps = steps

    def __reduce__(self):
        return replay, (self.salt, self.steps)


# name -> steps replayed inside the executor's unpickling; each run first
# frees a large patterned argument, so kept pages hold old bytes
STEPS = {
    "zeroed bytearray over reused pages": [("zeros", 12 * MiB)],
    "zeroed bytes over reused pages": [("bytes-zeros", 12 * MiB)],
    "filled, then grown past its block": [("fill", 5 * MiB), ("grow", 7 * MiB + 13)],
    "grown from below the kept size across it": [("fill", 3 * MiB), ("grow", 2 * MiB + 1)],
    "shrunk below half into a smaller kept block": [("fill", 12 * MiB), ("shrink", 7 * MiB)],
    "shrunk below half to a small block": [("fill", 9 * MiB + 5), ("shrink", 8 * MiB)],
    "grown, shrunk, grown again": [("fill", 6 * MiB), ("grow", 6 * MiB), ("shrink", 10 * MiB), ("grow", 9 * MiB)],
}


@pytest.mark.parametrize("name", list(STEPS))
def test_what_unpickling_builds_holds_its_bytes(name):
    steps = STEPS[name]
    result_of(execute(len, pattern(16 * MiB + 7, ("old", name))))
    (got,) = result_of(execute(identity, Replayed(name, steps)))
    assert got == replay(name, steps)


class StateHolder:
    """Pickled as a state tuple that ends in its payload, as an array's does."""

    def __init__(self, payload=b""):
        self.state = (1, (), None, False, payload)

    def __reduce__(self):
        return StateHolder, (), self.state

    def __setstate__(self, state):
        self.state = state


def holds(v, payload):
    return type(v) is StateHolder and v.state == (1, (), None, False, payload) and type(v.state[4]) is bytes


# name -> (a large argument, a check of what the task received)
ARGUMENTS = {
    "an object whose state ends in large bytes": (
        lambda: StateHolder(pattern(MiB, 5)), lambda v: holds(v, pattern(MiB, 5))),
    "the same large bytes in an object's state and beside it": (
        lambda: (lambda b: [StateHolder(b), b])(pattern(MiB, 6)),
        lambda v: holds(v[0], pattern(MiB, 6)) and v[1] is v[0].state[4]),
    "arrays read-only, one unaligned, beside a small writable one": (
        lambda: (lambda np: [np.arange(MiB + 1, dtype="u1"), np.arange(MiB // 8, dtype="f8"), np.arange(3)])(
            pytest.importorskip("numpy")),
        lambda v: [a.flags.writeable for a in v] == [False, False, True]
        and [a.tolist() for a in v] == [[i % 256 for i in range(MiB + 1)], list(range(MiB // 8)), [0, 1, 2]]),
    "bytes not a whole page": (lambda: pattern(4 * MiB + 3, 1), lambda v: v == pattern(4 * MiB + 3, 1)),
    "bytes just under the kept size": (lambda: pattern(4 * MiB - 1, 2), lambda v: v == pattern(4 * MiB - 1, 2)),
    "float64 array": (
        lambda: pytest.importorskip("numpy").arange(3 * MiB + 1, dtype="f8"),
        lambda v: v.dtype == "f8" and (v == pytest.importorskip("numpy").arange(3 * MiB + 1)).all(),
    ),
    "two arguments in one task": (
        lambda: [pattern(6 * MiB, 3), pattern(5 * MiB, 4)],
        lambda v: v == [pattern(6 * MiB, 3), pattern(5 * MiB, 4)],
    ),
}


@pytest.mark.parametrize("name", list(ARGUMENTS))
def test_large_arguments_arrive_whole(name):
    make, check = ARGUMENTS[name]
    for _ in range(3):  # later rounds take the pages the earlier ones freed
        (got,) = result_of(execute(identity, make()))
        assert check(got)


# Objects go to the raw allocator (and so to kept pages) only through the
# interpreter's own small-object allocator, which hands it large requests.
@pytest.mark.skipif(os.environ.get("PYTHONMALLOC", "").startswith("malloc"), reason="objects bypass the raw allocator")
def test_a_repeated_large_argument_faults_in_no_fresh_pages():
    # In a fresh process, so no earlier worker's memory limit has shrunk the
    # kept reserve. This test binding copies the run specification in afresh
    # on each call (a page fault per page); the argument's own copy, the other
    # page per page, is written into kept pages from the second call on.
    pytest.importorskip("resource")
    run_fresh("""
        import pickle, resource
        from lorvik import _lorvik as native
        data = bytes(range(256)) * ((64 << 20) // 256)
        spec = native._encode_run_spec(native._dumps_func(len), pickle.dumps((data,)))
        pages = len(data) // 4096
        per_page = []
        for _ in range(3):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            outcome = native._execute_task(spec, {})
            per_page.append((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / pages)
            assert outcome[0] == "ok" and outcome[1].to_object() == len(data)
            del outcome
        assert per_page[1] < 1.5 and per_page[2] < 1.5, per_page
    """)


def test_large_arguments_freed_across_tracemalloc_starting_and_stopping():
    held = []
    tracemalloc.start()
    try:
        for seed in range(3):  # kept alive past the stop
            held.append(result_of(execute(identity, pattern(8 * MiB, seed))))
    finally:
        tracemalloc.stop()
    assert [h[0] for h in held] == [pattern(8 * MiB, seed) for seed in range(3)]
    held.clear()
    (got,) = result_of(execute(identity, pattern(8 * MiB, "after")))
    assert got == pattern(8 * MiB, "after")


def test_tracemalloc_tracing_before_import_is_left_alone():
    # tracemalloc puts back the allocator it found when it stops: blocks
    # handed out after the import must still be freed correctly.
    run_fresh("""
        import pickle, tracemalloc
        from lorvik import _lorvik as native
        assert tracemalloc.is_tracing()
        data = bytes(range(256)) * ((8 << 20) // 256)
        spec = native._encode_run_spec(native._dumps_func(bytes), pickle.dumps((data,)))
        held = [native._execute_task(spec, {}) for _ in range(3)]
        tracemalloc.stop()
        assert all(h[0] == "ok" and h[1].to_object() == data for h in held)
        del held
        assert native._execute_task(spec, {})[1].to_object() == data
    """, "-X", "tracemalloc")


def _shape_of(value, seen=None):
    """A comparable form of an unpickled value: arrays by type, shape and
    bytes (not by whether they are writable), containers by type and items,
    a container met again inside itself as a marker (damage can make one
    hold itself)."""
    import numpy as np

    seen = set() if seen is None else seen
    if isinstance(value, np.ndarray):
        body = value.tolist() if value.dtype.hasobject else value.tobytes()
        return ("ndarray", value.dtype.str, value.shape, body)
    if isinstance(value, (list, tuple, dict, set, frozenset)):
        if id(value) in seen:
            return ("again", type(value).__name__)
        seen.add(id(value))
        items = value.items() if isinstance(value, dict) else value
        if isinstance(value, (set, frozenset)):
            items = sorted(items, key=repr)
        return (type(value).__name__, [_shape_of(item, seen) for item in items])
    return (type(value).__name__, repr(value))


# A dtype's pickled state as numpy writes it for a plain number type: version
# 3, byte order, no fields or names, sizes -1, no flags.
DTYPE_STATE = re.compile(rb"\(K\x03(?:\x8c\x01.\x94?|h.)NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t", re.S)


def read_damaged_array_pickles(rng, keep_going):
    """Feeds the executor's reader of large argument pickles damaged pickles of
    numpy arrays of 64 KiB and more among plain values while
    `keep_going(cases)` holds; returns (cases, cases the reader took).

    These bytes come off the wire like any argument pickle: damage must
    neither crash the reader nor let it build something other than what
    pickle.loads builds. Damage lands mostly near the pickle's structure (its
    ends and each array's data edges), where it changes opcodes rather than
    array contents. scripts/fuzz_pickle_reader.sh runs this for as long as it
    is given. Damage stays off each dtype's name and state, and a case where
    it reaches one anyway is skipped: numpy's own rebuilding of a damaged
    dtype can crash the process, pickle.loads's too."""
    import pickle

    import numpy as np
    from lorvik import _lorvik as native

    dtypes = ["u1", "i4", "f8", "c16", "?", ">i4", "i2"]

    def array():
        dtype = np.dtype(rng.choice(dtypes))
        n = (64 * 1024 + rng.randrange(64)) // dtype.itemsize + 1
        a = np.frombuffer(rng.randbytes(n * dtype.itemsize), dtype=dtype).copy()
        if rng.random() < 0.3:
            a = a[: n - n % 4].reshape(4, -1)
            if rng.random() < 0.3:
                a = np.asfortranarray(a)
        return a

    def leaf():
        return rng.choice([None, True, rng.randrange(-2**40, 2**40), rng.random(), "x" * rng.randrange(5),
                           b"y" * rng.randrange(5), np.arange(3)])

    cases = accepted = 0
    while keep_going(cases):
        cases += 1
        arrays = [array() for _ in range(rng.randrange(1, 4))]
        items = arrays + [leaf() for _ in range(rng.randrange(4))]
        if rng.random() < 0.3:
            items.append(arrays[0])  # the same array twice: a memo reference
        rng.shuffle(items)
        kind = rng.randrange(3)
        value = tuple(items) if kind == 0 else items if kind == 1 else {i: x for i, x in enumerate(items)}
        original = pickle.dumps(value, protocol=rng.choice([4, 4, 4, 5]))
        data = bytearray(original)
        edges = [0, len(data)]
        for a in arrays:
            at = data.find(a.tobytes()[:64])
            if at >= 0:
                edges += [at, at + a.nbytes]
        # each dtype's name and state, which damage stays off
        dtypes_at = [(m.start() - 40, m.end()) for m in DTYPE_STATE.finditer(original)]
        for _ in range(rng.randrange(1, 4)):
            while True:
                if rng.random() < 0.8:
                    at = min(max(rng.choice(edges) + rng.randrange(-48, 48), 0), len(data))
                else:
                    at = rng.randrange(len(data) + 1)
                if not any(start <= at < end for start, end in dtypes_at):
                    break
            op = rng.randrange(4)
            if op == 0 and at < len(data):
                data[at] = rng.randrange(256)
            elif op == 1:
                data.insert(at, rng.randrange(256))
            elif op == 2 and at < len(data):
                del data[at]
            elif op == 3 and rng.random() < 0.2:
                del data[at:]
        data = bytes(data)
        if len(DTYPE_STATE.findall(data)) < len(DTYPE_STATE.findall(original)):
            continue
        back = native._unpickle_sharing(data)
        if back is None:
            continue
        accepted += 1
        want = pickle.loads(data)  # raising here: the reader took what pickle.loads refuses
        assert _shape_of(back[0]) == _shape_of(want), data[:200]
    return cases, accepted


def test_damaged_array_pickles_are_read_as_pickle_loads_reads_them_or_left_to_it():
    import random

    pytest.importorskip("numpy")
    _, accepted = read_damaged_array_pickles(random.Random(37), lambda cases: cases < 3000)
    assert accepted > 300  # the reader did take part
