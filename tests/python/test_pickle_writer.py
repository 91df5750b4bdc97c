"""The interpreter-free pickle writer: its output loads with pickle.loads to
the value it describes."""

import math
import pickle
import struct
import types

import pytest

from lorvik import _lorvik as native
from execution_helpers import placeholder


def roundtrip(value):
    data = native._emit_arguments_pickle(value)
    assert data[:2] == b"\x80\x04" and data[-1:] == b"."
    return pickle.loads(data)


INTS = [0, 1, 255, 256, 65535, 65536, -1, -256, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
        2**39, -(2**39), 2**63 - 1, -(2**63)]


@pytest.mark.parametrize("value", INTS)
def test_integers_at_every_form_boundary_load_back(value):
    assert roundtrip((value,)) == (value,)


@pytest.mark.parametrize("text", ["", "a", "x" * 255, "x" * 256, "é" * 200, "日本" * 100, "\x00nul"])
def test_strings_load_back_whatever_their_byte_length(text):
    assert roundtrip((text,)) == (text,)


@pytest.mark.parametrize("value", [0.0, -0.0, 1.5, math.inf, -math.inf, 5e-324, 1.7976931348623157e308])
def test_floats_load_back_bit_for_bit(value):
    (back,) = roundtrip((value,))
    assert struct.pack(">d", back) == struct.pack(">d", value)


def test_nan_payload_survives():
    nan = struct.unpack(">d", bytes.fromhex("7ff8000000000123"))[0]
    (back,) = roundtrip((nan,))
    assert struct.pack(">d", back).hex() == "7ff8000000000123"


@pytest.mark.parametrize(
    "value",
    [
        (),
        (None, True, False),
        ([],),
        ([1],),
        ([1, 2, 3, 4, 5],),
        ((1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)),
        (((((),),),),),
        ([[], [[]], (1, [2, (3,)])],),
        (slice(None, None, None), slice(1, 10, 2), slice(-5, None, -1)),
    ],
    ids=repr,
)
def test_containers_keep_their_types_and_nesting(value):
    back = roundtrip(value)
    assert back == value
    assert type(back) is tuple
    assert [type(x) for x in back] == [type(x) for x in value]


def test_placeholders_load_as_namespaces_with_the_key():
    long_key = "k" * 300
    a, b = roundtrip((placeholder("x-1"), placeholder(long_key)))
    assert type(a) is types.SimpleNamespace and vars(a) == {"__lorvik_future_key__": "x-1"}
    assert a.__lorvik_future_key__ == "x-1"
    assert b.__lorvik_future_key__ == long_key


def test_equal_subtrees_load_as_distinct_objects():
    inner = [1, 2]
    a, b = roundtrip((inner, inner))
    assert a == b and a is not b


def test_nesting_past_the_bound_is_refused():
    deep = None
    for _ in range(1001):
        deep = [deep]
    with pytest.raises(ValueError, match="nested deeper than 1000 levels"):
        native._emit_arguments_pickle((deep,))


def test_values_outside_the_vocabulary_are_refused():
    with pytest.raises(TypeError, match="no form for 'dict'"):
        native._emit_arguments_pickle(({},))


# The executors' writer for small results: its bytes must be exactly
# pickle.dumps(value, protocol=5), since a client may get either.
def dumps5(value):
    return pickle.dumps(value, protocol=5)


SHARED = "shared-str"
PAIR = (1, 2)
NAN = struct.unpack(">d", bytes.fromhex("7ff8000000000123"))[0]

PLAIN = [
    None, True, False,
    *INTS, 2**62, -(2**62) - 5,
    0.0, -0.0, 1.5, math.inf, -math.inf, NAN, 5e-324,
    "", "a", "x" * 255, "x" * 256, "é" * 200, "日本" * 1000, "\x00nul",
    b"", b"xy", b"\xff" * 255, b"z" * 256, b"q" * 4096,
    (), (1,), (1, 2), (None, True, 3.5), (1, 2, 3, 4), tuple(range(64)),
    (SHARED, SHARED), (PAIR, PAIR, (PAIR,)), ((), ()), (b"ab", "ab", b"ab"),
    ((((1,),),),), tuple(f"s{i}" for i in range(255)),
]


@pytest.mark.parametrize("value", PLAIN, ids=lambda v: repr(v)[:40])
def test_plain_results_pickle_as_the_pickler_writes_them(value):
    assert native._plain_pickle(value) == dumps5(value)


@pytest.mark.parametrize(
    "value",
    [
        2**64, -(2**63) - 1,  # past 64 bits
        1j, 3.5 + 0j,  # complex
        "\ud800",  # a lone surrogate
        [1], {}, frozenset(), bytearray(b"x"), object(),
        (1, [2]),  # a mutable member anywhere
        tuple(f"s{i}" for i in range(257)),  # memo indexes past one byte
        ("x" * 40000, "y" * 40000),  # past the first frame
        True.__class__.__mro__,  # tuple of types
    ],
    ids=lambda v: repr(v)[:40],
)
def test_values_the_writer_leaves_to_the_pickler(value):
    assert native._plain_pickle(value) is None


def random_leaf(rng, pool):
    """A random plain scalar; one from `pool` (shared objects, so memo
    references) one time in six."""
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randrange(-(2**63), 2**63) >> rng.randrange(64)
    if kind == 1:
        return struct.unpack(">d", rng.randbytes(8))[0]
    if kind == 2:
        return rng.choice(pool)
    if kind == 3:
        return "".join(chr(rng.randrange(1, 0x2FFF)) for _ in range(rng.randrange(300)))
    if kind == 4:
        return rng.randbytes(rng.randrange(300))
    return rng.choice([None, True, False])


SHARED_POOL = ["a", "bb", "é", b"c", b""]


def test_random_plain_values_pickle_as_the_pickler_writes_them():
    import random

    rng = random.Random(17)

    def tree(depth):
        if depth == 0 or rng.random() < 0.4:
            return random_leaf(rng, SHARED_POOL)
        return tuple(tree(depth - 1) for _ in range(rng.randrange(6)))

    for _ in range(2000):
        value = tree(4)
        assert native._plain_pickle(value) == dumps5(value), repr(value)[:200]


# The executors' reader for small argument pickles: whatever it reads must be
# what pickle.loads gives (types, values, shared objects); anything else it
# hands back (None) for pickle.loads to read or reject.
def plain_loads(data):
    back = native._plain_unpickle(data)
    return None if back is None else back[0]


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack(">d", a) == struct.pack(">d", b)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


ARGUMENTS = [
    *[(v,) for v in PLAIN],
    ([1, 2, 3], [], [[]], {"a": 1, "b": [2.5, None]}, {}),
    ({1: "x", (2, 3): b"y", None: True},),
    (list(range(2000)),),
    ("é" * 2000,),
    (1, "two", 3.0, None, True, b"six", (7,), [8], {"nine": 9}),
]


@pytest.mark.parametrize("protocol", [4, 5])
@pytest.mark.parametrize("args", ARGUMENTS, ids=lambda v: repr(v)[:40])
def test_plain_arguments_read_as_pickle_loads_reads_them(args, protocol):
    data = pickle.dumps(args, protocol=protocol)
    assert same(plain_loads(data), pickle.loads(data))


def test_shared_objects_stay_shared_and_fresh_containers_stay_fresh():
    inner = [1]
    text = "shared" * 3
    a, b, c, d = plain_loads(pickle.dumps((inner, inner, text, text), protocol=4))
    assert a is b and c is d
    a.append(2)
    assert b == [1, 2] and inner == [1]


@pytest.mark.parametrize(
    "data",
    [
        pickle.dumps((5,), protocol=2),  # BINPUT memo: left to pickle.loads
        pickle.dumps((1j,), protocol=4),  # a class reference
        pickle.dumps((2**64,), protocol=4),  # an int past 64 bits
        pickle.dumps((set(),), protocol=4),
        pickle.dumps(("x",), protocol=0),
        b"\x80\x06N.",  # a protocol newer than the interpreter's
        b"\x80\x04\x95\xff\x00\x00\x00\x00\x00\x00\x00N.",  # a frame longer than the data
        b"N",  # no STOP
        b"NN.",  # two values left at STOP
        b"(N.",  # a mark left at STOP
        b"\x85.",  # a tuple of an empty stack
        b"(\x85.",  # a tuple reaching below its mark
        b"N\x94(h\x00K\x01a.",  # an append to a non-list
        b"](K\x01a.",  # an append reaching below its mark
        b"}(K\x01K\x02s.",  # a set-item reaching below its mark
        b"}]K\x01s.",  # an unhashable key
        b"K\x01s.",
        b"h\x00.",  # a memo entry never made
        b"\x8c\x01\xff\x94.",  # invalid UTF-8 beyond surrogates
        b"",
    ],
)
def test_malformed_or_other_pickles_are_left_to_pickle_loads(data):
    assert native._plain_unpickle(data) is None


def test_every_truncation_is_left_to_pickle_loads():
    data = pickle.dumps((1, 300, 70000, 2**40, 1.5, "é", b"b", [None], {"k": (True,)}), protocol=5)
    for n in range(len(data)):
        assert native._plain_unpickle(data[:n]) is None, n
    assert same(plain_loads(data + b"trailing"), pickle.loads(data + b"trailing"))


def test_random_plain_arguments_read_as_pickle_loads_reads_them():
    import random

    rng = random.Random(29)

    def tree(depth):
        if depth == 0 or rng.random() < 0.4:
            return random_leaf(rng, SHARED_POOL)
        kind = rng.randrange(3)
        items = [tree(depth - 1) for _ in range(rng.randrange(6))]
        if kind == 0:
            return tuple(items)
        if kind == 1:
            return items
        return {rng.randrange(100): x for x in items}

    for _ in range(2000):
        args = tuple(tree(4) for _ in range(rng.randrange(4)))
        data = pickle.dumps(args, protocol=rng.choice([4, 5]))
        assert same(plain_loads(data), pickle.loads(data)), repr(args)[:200]


def read_damaged_pickles(rng, keep_going):
    """Feeds the reader damaged pickles of random plain values while
    `keep_going(cases)` holds; returns (cases, cases the reader took).

    The argument bytes come off the wire: a flipped, inserted or dropped
    byte must neither crash the reader nor let it build something other
    than what pickle.loads builds. Damage can make a container hold itself,
    so values are compared by their repr, which stops at such a loop (and
    which, like ==, does not tell two equal one-byte bytes objects apart:
    the interpreter keeps one of each, pickle.loads makes fresh ones).
    scripts/fuzz_pickle_reader.sh runs this for as long as it is given."""

    def value(depth):
        if depth == 0 or rng.random() < 0.35:
            return random_leaf(rng, SHARED_POOL)
        items = [value(depth - 1) for _ in range(rng.randrange(5))]
        kind = rng.randrange(3)
        return tuple(items) if kind == 0 else items if kind == 1 else {rng.randrange(50): x for x in items}

    cases = accepted = 0
    while keep_going(cases):
        cases += 1
        data = bytearray(pickle.dumps(value(4), protocol=rng.randrange(2, 6)))
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(data) + 1)
            op = rng.randrange(4)
            if op == 0 and data:
                data[at % len(data)] = rng.randrange(256)
            elif op == 1:
                data.insert(at, rng.randrange(256))
            elif op == 2 and data:
                del data[at % len(data)]
            else:
                del data[at:]
        data = bytes(data)
        back = native._plain_unpickle(data)
        if back is None:
            continue
        accepted += 1
        want = pickle.loads(data)  # raising here: the reader took what pickle.loads refuses
        assert type(back[0]) is type(want) and repr(back[0]) == repr(want), data
    return cases, accepted


def test_damaged_pickles_are_read_as_pickle_loads_reads_them_or_left_to_it():
    import random

    _, accepted = read_damaged_pickles(random.Random(31), lambda cases: cases < 20000)
    assert accepted > 500  # the reader did take part
