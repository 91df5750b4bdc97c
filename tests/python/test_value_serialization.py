"""Held values in travelling form: pickles with borrowed out-of-band buffers,
raw array payloads, and arrays rebuilt over received bytes without a copy."""

import pickle
import threading

import pytest

from lorvik import _lorvik as native
from execution_helpers import execute

np = pytest.importorskip("numpy")

ARRAY_MAGIC = b"LRVKNPY1"


def held(obj):
    return native._HeldValue.from_object(obj)


def roundtrip(value):
    header, buffers, _, _ = value.serialize()
    return native._HeldValue.from_serialized(header, buffers)


def test_out_of_band_buffers_are_borrowed_not_copied():
    arr = np.arange(1000, dtype=np.float64)
    header, buffers, itemsizes, addresses = held({"a": arr, "n": 1}).serialize()
    assert len(buffers) == 1 and list(itemsizes) == [8]
    # The buffer is the array's own memory, lent through PickleBuffer.raw().
    assert addresses == [arr.ctypes.data]
    back = native._HeldValue.from_serialized(header, buffers).to_object()
    assert back["n"] == 1 and np.array_equal(back["a"], arr)


def test_large_out_of_band_values_log_their_timings():
    import re

    big = held({"a": np.zeros(250_000)})  # 2 MB out of band
    _, events = native._test_with_captured_logs(big.serialize)
    lines = [m for _, t, m in events if t == "lorvik::execution"]
    assert len(lines) == 1
    assert re.fullmatch(r"serialize: gil=[0-9.e-]+ms dumps=[0-9.e-]+ms zerocopy=[0-9.e-]+ms \(2MB\)", lines[0]), lines
    _, events = native._test_with_captured_logs(held({"a": np.zeros(1000)}).serialize)
    assert not [e for e in events if e[1] == "lorvik::execution"]


def base_types(obj):
    chain = []
    while obj is not None:
        chain.append(type(obj).__name__)
        obj = obj.obj if isinstance(obj, memoryview) else getattr(obj, "base", None)
    return chain


@pytest.mark.parametrize("borrowed", [False, True], ids=["owned", "borrowed-from-cpp"])
def test_received_out_of_band_buffers_are_loaded_in_place(borrowed):
    arr = np.arange(1000, dtype=np.int32)
    header, buffers, _, _ = held({"a": arr}).serialize()
    back = native._HeldValue.from_serialized(header, buffers, borrowed=borrowed).to_object()["a"]
    assert np.array_equal(back, arr)
    # The array lies over the received buffer itself, held by a WireBytes.
    assert "WireBytes" in base_types(back)


def test_buffers_borrowed_from_python_objects_are_copied_on_load():
    arr = np.arange(10.0)
    back = held({"a": arr}).roundtrip().to_object()["a"]
    # Loaded from buffers that still belonged to `arr`: a copy, never an alias.
    assert np.array_equal(back, arr) and not np.shares_memory(back, arr)
    arr[0] = 99
    assert back[0] == 0


def test_item_sizes_above_255_are_recorded_as_255():
    buf = pickle.PickleBuffer(np.zeros(4, dtype="V300"))
    _, buffers, itemsizes, _ = held(buf).serialize()
    assert list(itemsizes) == [255] and len(buffers[0]) == 1200


def test_what_pickle_refuses_goes_to_cloudpickle_in_band():
    header, buffers, _, _ = held(lambda x: x * 3).serialize()
    assert buffers == []
    assert native._HeldValue.from_serialized(header, []).to_object()(2) == 6


def test_a_value_no_pickler_accepts_fails_with_the_pickling_error():
    # Never an empty header passed on as success: the failure carries
    # cloudpickle's error text.
    with pytest.raises(RuntimeError, match="^TypeError: cannot pickle '_thread.lock' object$"):
        held(threading.Lock()).serialize()


def test_raw_bytes_travel_as_their_header():
    header, buffers, _, _ = native._HeldValue.raw(b"\x00abc").serialize()
    assert header == b"\x00abc" and buffers == []


@pytest.mark.parametrize("header", [b"", b"short", b"not a pickle at all, just text", ARRAY_MAGIC + b"\x08\x00"])
def test_a_header_that_does_not_load_is_kept_as_raw_bytes(header):
    value = native._HeldValue.from_serialized(header, [])
    assert value.kind == "raw"
    assert value.serialize()[0] == header


def test_a_failed_load_is_logged_with_the_first_50_header_bytes():
    header = bytes(range(60))
    value, events = native._test_with_captured_logs(lambda: native._HeldValue.from_serialized(header, [b"x"]))
    assert value.kind == "raw"
    errors = [e for e in events if e[0] == 4]
    assert len(errors) == 1
    level, target, message = errors[0]
    assert target == "lorvik::execution"
    assert message.startswith("deserialize failed (header=60B, buffers=1): ")
    assert message.endswith(". Header bytes: [" + ", ".join(str(i) for i in range(50)) + "]")
    # The first attempt's miss is logged at debug level before the fallbacks.
    assert any(e[1] == "execution" and e[2] == "pickle.loads with buffers missed, trying fallbacks (header=60B, buffers=1)"
               for e in events)


def test_small_pickles_are_never_taken_for_array_payloads():
    for obj in [0, None, "x", (1,)]:
        value = roundtrip(held(obj))
        assert value.kind == "python" and value.to_object() == obj


def make(kind, dtype, shape):
    base = np.arange(int(np.prod(shape)) or 1)[: int(np.prod(shape))]
    arr = base.astype(dtype).reshape(shape)
    if kind == "fortran":
        arr = np.asfortranarray(arr)
    elif kind == "strided":
        arr = np.repeat(arr, 2, axis=-1)[..., ::2]
    elif kind == "reversed":
        arr = arr[..., ::-1]
    return arr


LAYOUTS = ["c", "fortran", "strided", "reversed"]
DTYPES = ["<f8", "<f4", "<i8", "<i2", "|u1", "|i1", "|b1", "<c16", "<f2", "<m8[us]", "<M8[D]"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_live_arrays_travel_as_array_payloads_and_rebuild_equal(dtype, layout):
    outcome = execute(make, layout, dtype, (3, 4))
    assert outcome[0] == "ok" and outcome[1].kind == "live_array"
    live = outcome[1]
    original = live.to_object()
    header, buffers, itemsizes, addresses = live.serialize()
    assert header.startswith(ARRAY_MAGIC)
    assert list(itemsizes) == [min(original.itemsize, 255)]
    if original.flags.c_contiguous:
        # Zero-copy: the payload is the array's own memory.
        assert addresses == [original.ctypes.data]
    received = native._HeldValue.from_serialized(header, buffers)
    assert received.kind == "shared_array"
    back = received.to_object()
    assert back.dtype == original.dtype and back.shape == original.shape
    assert np.array_equal(back, original)
    assert back.flags.c_contiguous and not back.flags.writeable


@pytest.mark.parametrize("shape", [(), (0,), (0, 3), (5, 0), (1,), (2, 1, 3)])
def test_degenerate_shapes_rebuild(shape):
    outcome = execute(make, "c", "<f8", shape)
    received = roundtrip(outcome[1])
    assert received.kind == "shared_array"
    back = received.to_object()
    assert back.shape == shape and np.array_equal(back, make("c", "<f8", shape))


def wire_bytes_of(arr):
    base = arr.base
    while type(base).__name__ != "WireBytes":
        base = base.obj if isinstance(base, memoryview) else base.base
    return base


def test_received_arrays_share_the_received_block_and_cannot_be_written():
    outcome = execute(make, "c", "<i8", (100,))
    received = roundtrip(outcome[1])
    a, b = received.to_object(), received.to_object()
    assert np.shares_memory(a, b)  # both over the one block: no copy
    with pytest.raises(ValueError):
        a[0] = 1
    view = memoryview(wire_bytes_of(a))
    assert view.readonly and view.format == "B" and view.ndim == 1 and view.nbytes == 800
    with pytest.raises(TypeError):
        view[0] = 1
    del received, view
    assert a.sum() == sum(range(100))  # the block outlives the held value


def test_wire_bytes_cannot_be_made_from_python():
    outcome = execute(make, "c", "<i8", (4,))
    wire = wire_bytes_of(roundtrip(outcome[1]).to_object())
    with pytest.raises(TypeError):
        type(wire)()
    assert not hasattr(native, "WireBytes")
