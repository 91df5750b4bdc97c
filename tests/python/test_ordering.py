import array
import random

import numpy as np
import pytest

import lorvik


def order(keys, deps, is_task=None, external_keys=(), as_numpy=False):
    """Orders a graph given as {key: [dependency names]} through vovo_order."""
    ids = {k: i for i, k in enumerate(keys)}
    ids.update({k: len(keys) + j for j, k in enumerate(external_keys)})
    ends, targets = [], []
    for k in keys:
        targets.extend(ids[d] for d in deps.get(k, ()))
        ends.append(len(targets))
    if as_numpy:
        ends, targets = np.array(ends, dtype=np.uint32), np.array(targets, dtype=np.uint32)
    else:
        ends, targets = array.array("I", ends), array.array("I", targets)
    flags = [True] * len(keys) if is_task is None else is_task
    return lorvik.vovo_order(list(keys), ends, targets, flags, list(external_keys))


@pytest.mark.parametrize(
    "keys, deps, externals, expected",
    [
        ([], {}, [], []),
        (["a", "b"], {"b": ["a"]}, [], [0, 1]),
        (["a", "b", "c"], {}, [], [2, 1, 0]),
        (["a", "b", "c", "d"], {"b": ["a"], "c": ["a"], "d": ["b", "c"]}, [], [0, 2, 1, 3]),
        (["t"], {"t": ["x"]}, ["x"], [0]),
        (
            ["a", "b", "c", "d", "e", "f"],
            {"b": ["a"], "d": ["a"], "e": ["c", "d"], "f": ["e"]},
            [],
            [0, 1, 3, 2, 4, 5],
        ),
    ],
    ids=["empty", "dependency", "isolated", "diamond", "external", "cached_path"],
)
def test_worked_orders(keys, deps, externals, expected):
    assert order(keys, deps, external_keys=externals) == expected
    assert order(keys, deps, external_keys=externals, as_numpy=True) == expected


def test_alias_outputs_take_values_from_the_top_and_wrap():
    keys = ["a", "b", "l", "p1", "p2", "p3", "q"]
    deps = {"p1": ["l", "a", "b"], "p2": ["l", "a", "b"], "p3": ["l", "a", "b"], "q": ["p1", "p2", "p3"]}
    flags = [True, True, False, False, False, False, False]
    # l loses every carrier to the alias peeling and is ordered last rather
    # than failing the call.
    assert order(keys, deps, is_task=flags) == [1, 0, 2, 3, 1, 2**64 - 1, 6]


def test_five_empty_lists_give_an_empty_list():
    assert lorvik.vovo_order([], [], [], [], []) == []


def test_keywords_are_accepted():
    result = lorvik.vovo_order(
        keys=["a", "b"],
        dep_ends=array.array("I", [0, 1]),
        dep_targets=array.array("I", [0]),
        is_task=[True, True],
        external_keys=[],
    )
    assert result == [0, 1]


def test_docstring_opens_with_the_signature():
    assert lorvik.vovo_order.__doc__.startswith("vovo_order(keys, dep_ends, dep_targets, is_task, external_keys)")


def _u32(values):
    return np.array(values, dtype=np.uint32)


@pytest.mark.parametrize(
    "dep_ends",
    [
        array.array("I", [0, 1]),
        _u32([0, 1]),
        np.array([0, 1], dtype="<u4"),
        np.array([0, 1], dtype="=u4"),
        memoryview(array.array("I", [0, 1])),
        np.array([[0], [1]], dtype=np.uint32),  # two dimensions, read row by row
        np.arange(4, dtype=np.uint32)[::3] // 3,  # strided: copied in order
    ],
    ids=["array_I", "numpy", "numpy_little", "numpy_native", "memoryview", "2d", "strided"],
)
def test_accepted_buffers(dep_ends):
    assert lorvik.vovo_order(["a", "b"], dep_ends, _u32([0]), [True, True], []) == [0, 1]


@pytest.mark.parametrize(
    "dep_ends, exc, text",
    [
        (array.array("L", [0]), BufferError, "buffer contents are not compatible with u32"),
        (array.array("H", [0]), BufferError, "buffer contents are not compatible with u32"),
        (array.array("i", [0]), BufferError, "buffer contents are not compatible with u32"),
        (array.array("f", [0]), BufferError, "buffer contents are not compatible with u32"),
        (np.array([0], dtype=">u4"), BufferError, "buffer contents are not compatible with u32"),
        (np.array([0], dtype=np.int64), BufferError, "buffer contents are not compatible with u32"),
        (b"\0\0\0\0", BufferError, "buffer contents are not compatible with u32"),
        (
            np.frombuffer(bytes(8), dtype=np.uint32, offset=1, count=1),
            BufferError,
            "buffer contents are insufficiently aligned for u32",
        ),
        ([0], TypeError, "a bytes-like object is required, not 'list'"),
        (5, TypeError, "object of type 'int' has no len()"),
    ],
    ids=["L", "H", "i", "f", "big_endian", "int64", "bytes", "misaligned", "list", "int"],
)
def test_refused_buffers(dep_ends, exc, text):
    with pytest.raises(exc) as info:
        lorvik.vovo_order(["a"], dep_ends, [], [True], [])
    assert str(info.value) == text


def test_empty_containers_need_no_buffer():
    # A length of 0 is accepted from anything that has a length.
    assert lorvik.vovo_order(["a"], _u32([0]), [], [True], ()) == [0]
    assert lorvik.vovo_order(["a"], _u32([0]), "", [True], []) == [0]


def test_dep_ends_is_read_before_dep_targets():
    with pytest.raises(BufferError):
        lorvik.vovo_order(["a"], array.array("H", [0]), [1], [True], [])


@pytest.mark.parametrize(
    "args, text",
    [
        (("ab", [], [], [], []), "argument 'keys': Can't extract `str` to `Vec`"),
        ((["a"], [], [], "t", []), "argument 'is_task': Can't extract `str` to `Vec`"),
        ((["a"], [], [], [True], "x"), "argument 'external_keys': Can't extract `str` to `Vec`"),
        (([1], [], [], [True], []), "argument 'keys': 'int' object cannot be converted to 'PyString'"),
        ((5, [], [], [True], []), "argument 'keys': 'int' object cannot be converted to 'Sequence'"),
        ((["a"], [], [], [1], []), "argument 'is_task': 'int' object cannot be converted to 'PyBool'"),
        ((["a"], [], [], [True], [b"x"]), "argument 'external_keys': 'bytes' object cannot be converted to 'PyString'"),
    ],
    ids=["keys_str", "is_task_str", "externals_str", "key_int", "keys_int", "flag_int", "external_bytes"],
)
def test_argument_type_errors(args, text):
    with pytest.raises(TypeError) as info:
        lorvik.vovo_order(*args)
    assert str(info.value) == text


def test_missing_argument_is_a_type_error():
    with pytest.raises(TypeError):
        lorvik.vovo_order([], [], [], [])


def test_numpy_flags_and_str_subclasses_are_read():
    keys = np.array(["a", "b"])
    assert lorvik.vovo_order(keys, _u32([0, 1]), _u32([0]), np.array([True, True]), []) == [0, 1]


@pytest.mark.parametrize(
    "args, text",
    [
        ((["a", "b"], _u32([0]), [], [True, True], []), "order(): length mismatch: 2 keys, 1 dep ends, 2 is_task flags"),
        ((["a", "b"], _u32([2, 1]), _u32([0, 0, 0]), [True, True], []), "order(): dep_ends end at 1 but there are 3 dep targets"),
        ((["a"], _u32([1]), _u32([2]), [True], ["x"]), "order(): dep id 2 out of range for 2 nodes"),
        ((["a"], _u32([0]), [], [True], ["x", "x"]), "order(): duplicate external key: x"),
        ((["a", "b"], _u32([1, 2]), _u32([1, 0]), [True, True], []),
         "Cycle detected between the following keys:\n  -> a\n  -> b\n  -> a"),
        ((["k"], _u32([1]), _u32([0]), [True], []), "Cycle detected between the following keys:\n  -> k\n  -> k"),
    ],
    ids=["length", "final_end", "range", "duplicate_external", "cycle", "self_cycle"],
)
def test_ordering_errors_are_runtime_errors(args, text):
    with pytest.raises(RuntimeError) as info:
        lorvik.vovo_order(*args)
    assert str(info.value) == text


def random_dag(rng, n, m):
    """Tasks in a hidden topological order, each on a few earlier tasks or externals."""
    topo = list(range(n))
    rng.shuffle(topo)
    deps = [[] for _ in range(n)]
    for p, task in enumerate(topo):
        for _ in range(rng.randrange(4)):
            if p and rng.random() < 0.85:
                deps[task].append(topo[p - 1 - min(rng.randrange(p), rng.randrange(6))])
            elif m:
                deps[task].append(n + rng.randrange(m))
    return deps


@pytest.mark.parametrize("seed", range(40))
def test_random_graphs_order_dependencies_first(seed):
    rng = random.Random(seed)
    n, m = rng.randrange(1, 300), rng.randrange(0, 6)
    deps = random_dag(rng, n, m)
    keys = [f"('t', {rng.randrange(50)}, {i})" for i in range(n)]
    externals = [f"x{j}" for j in range(m)]
    ends = np.cumsum([len(d) for d in deps]).astype(np.uint32)
    targets = np.array([t for d in deps for t in d], dtype=np.uint32)
    flags = [True] * n

    result = lorvik.vovo_order(keys, ends, targets, flags, externals)
    assert sorted(result) == list(range(n))
    for task, row in enumerate(deps):
        for d in row:
            if d < n:
                assert result[d] < result[task]
    assert lorvik.vovo_order(keys, ends, targets, flags, externals) == result
    # The plain array form gives the same answer.
    assert lorvik.vovo_order(keys, array.array("I", ends.tolist()), array.array("I", targets.tolist()), flags, externals) == result
