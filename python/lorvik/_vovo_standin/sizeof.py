"""Size estimates, in bytes, of the values tasks return.

``sys.getsizeof`` counts only an object's own header; for a container or an
array the useful figure is the memory its contents hold. Large containers are
sampled: the estimate scales the sampled items' sizes to the whole.
"""

import sys

# Containers longer than this are estimated from a sample of this many items.
_SAMPLE = 10
# Containers nested deeper than this count only their own size.
_MAX_DEPTH = 8


def sizeof(obj):
    """The estimated number of bytes ``obj`` holds in memory."""
    return _sizeof(obj, 0)


def _sizeof(obj, depth):
    kind = type(obj)
    if kind in _ATOMS:
        return sys.getsizeof(obj)
    nbytes = getattr(obj, "nbytes", None)
    if isinstance(nbytes, int) and not isinstance(nbytes, bool) and nbytes >= 0:
        # Arrays and buffers: the data they hold.
        return nbytes
    if depth >= _MAX_DEPTH:
        return sys.getsizeof(obj)
    if kind in (list, tuple, set, frozenset):
        return sys.getsizeof(obj) + _items(list(obj) if kind in (set, frozenset) else obj, depth)
    if kind is dict:
        return sys.getsizeof(obj) + _items(list(obj.keys()), depth) + _items(list(obj.values()), depth)
    try:
        return sys.getsizeof(obj)
    except TypeError:
        return 0


def _items(seq, depth):
    n = len(seq)
    if n == 0:
        return 0
    if n <= _SAMPLE:
        return sum(_sizeof(x, depth + 1) for x in seq)
    step = n / _SAMPLE
    sample = [seq[int(i * step)] for i in range(_SAMPLE)]
    return int(sum(_sizeof(x, depth + 1) for x in sample) * n / _SAMPLE)


_ATOMS = frozenset({type(None), bool, int, float, complex, str, bytes, bytearray})
