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
