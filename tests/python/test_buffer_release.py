"""Values that borrow Python buffers and are dropped on threads without the
interpreter lock: the release waits for the next drain and happens once."""

import gc
import sys
import weakref

import pytest

from lorvik import _lorvik as native

np = pytest.importorskip("numpy")


def _fresh_state():
    native._test_drain_pending_releases()
    assert native._test_pending_releases() == 0


BUFFER_FACTORIES = [
    pytest.param(lambda: b"abcdefgh" * 512, id="bytes"),
    pytest.param(lambda: bytearray(b"\x00\x01\x02" * 100), id="bytearray"),
    pytest.param(lambda: np.arange(1000, dtype=np.int64), id="numpy"),
]


@pytest.mark.parametrize("make", BUFFER_FACTORIES)
@pytest.mark.parametrize("copies", [1, 8])
def test_drop_without_lock_defers_one_release_until_drain(make, copies):
    obj = make()
    _fresh_state()
    base = sys.getrefcount(obj)

    native._test_drop_borrowed_value(obj, copies=copies, on_thread=True)

    # Every clone shared one owner; the last drop happened off the lock, so
    # the single reference it held is still queued.
    assert native._test_pending_releases() == 1
    assert sys.getrefcount(obj) == base + 1

    assert native._test_drain_pending_releases() == 1
    assert sys.getrefcount(obj) == base
    # A second drain has nothing left: the reference was released once.
    assert native._test_drain_pending_releases() == 0
    assert sys.getrefcount(obj) == base


@pytest.mark.parametrize("make", BUFFER_FACTORIES)
def test_drop_under_lock_releases_at_once(make):
    obj = make()
    _fresh_state()
    base = sys.getrefcount(obj)
    native._test_drop_borrowed_value(obj, copies=3, on_thread=False)
    assert native._test_pending_releases() == 0
    assert sys.getrefcount(obj) == base


def test_taking_the_lock_on_another_thread_drains():
    data = bytearray(b"payload")
    _fresh_state()
    base = sys.getrefcount(data)
    native._test_drop_borrowed_value(data, on_thread=True)
    assert native._test_pending_releases() == 1
    native._test_take_lock_on_thread()
    assert native._test_pending_releases() == 0
    assert sys.getrefcount(data) == base


def test_owner_outlives_python_references_until_drained():
    arr = np.arange(256, dtype=np.float64)
    ref = weakref.ref(arr)
    _fresh_state()
    native._test_drop_borrowed_value(arr, on_thread=True)
    del arr
    gc.collect()
    assert ref() is not None  # the queued owner still keeps it alive
    native._test_drain_pending_releases()
    assert ref() is None


def test_borrowed_bytearray_cannot_be_resized_until_released():
    data = bytearray(b"xyz")
    _fresh_state()
    native._test_drop_borrowed_value(data, on_thread=True)
    with pytest.raises(BufferError):
        data.append(1)
    native._test_drain_pending_releases()
    data.append(1)
    assert data == b"xyz\x01"


@pytest.mark.parametrize("on_thread", [True, False])
def test_materialize_copies_bytes_and_lets_go_of_owner(on_thread):
    arr = np.arange(10, dtype=np.int32)
    _fresh_state()
    base = sys.getrefcount(arr)
    out = native._test_drop_borrowed_value(arr, on_thread=on_thread, materialize=True)
    assert out == arr.tobytes()
    native._test_drain_pending_releases()
    assert sys.getrefcount(arr) == base


@pytest.mark.parametrize(
    ("obj", "text"),
    [
        pytest.param(object(), "a bytes-like object is required, not 'object'", id="no-buffer"),
        pytest.param(np.arange(10)[::2], "the object's buffer is not C-contiguous", id="strided"),
    ],
)
def test_unborrowable_objects_are_refused_without_leaking(obj, text):
    _fresh_state()
    base = sys.getrefcount(obj)
    with pytest.raises(TypeError) as info:
        native._test_drop_borrowed_value(obj)
    assert str(info.value) == text
    assert native._test_pending_releases() == 0
    assert sys.getrefcount(obj) == base


def test_bad_copy_count_is_a_value_error():
    with pytest.raises(ValueError) as info:
        native._test_drop_borrowed_value(b"x", copies=0)
    assert str(info.value) == "copies must be at least 1"


def test_many_values_dropped_on_threads_release_each_owner_once():
    objs = [bytearray(i + 1) for i in range(50)]
    _fresh_state()
    bases = [sys.getrefcount(o) for o in objs]
    for obj in objs:
        # Each call first drains what the previous one queued.
        native._test_drop_borrowed_value(obj, copies=4, on_thread=True)
    del obj
    native._test_drain_pending_releases()
    assert [sys.getrefcount(o) for o in objs] == bases
