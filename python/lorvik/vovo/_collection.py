"""A small partitioned-sequence collection whose expressions a lorvik
scheduler expands itself.

A ``Bag`` is a list of partitions (each a Python list) and the layers that
make them: a source (a sequence split into partitions, or ranges of
integers), then element-wise ``map`` and ``filter`` layers. ``reduction``
folds it into an ``Item`` through a tree of aggregation tasks. Nothing is
computed until a client computes or persists one.

Each collection is an expression: it lowers itself into tasks in two forms,
the records blob (``__lorvik_records_binary__``, which the scheduler decodes
without the interpreter) and plain task records (``__lorvik_graph__``), and
names the keys a computation returns (``__lorvik_output_keys__``).
Task keys are ``str((layer name, partition index))``.
"""

import functools
import itertools
import pickle
import uuid
from array import array

import cloudpickle

from . import _blob

__all__ = ["Bag", "Item", "from_range", "from_sequence"]


def _token(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:16]}"


def _dumps_func(func):
    """A function pickled as the client pickles one: by reference where that
    works, by value (cloudpickle) otherwise."""
    try:
        data = pickle.dumps(func, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:
        return cloudpickle.dumps(func)
    if b"__main__" in data:
        return cloudpickle.dumps(func)
    return data


def _task_ref_class():
    # The class the client recognises as a dependency inside task arguments:
    # the task-graph library's when it is installed, else the package's own.
    try:
        from vovo._task_spec import TaskRef
    except ImportError:
        from lorvik._vovo_standin._task_spec import TaskRef
    return TaskRef


# ---- What the tasks run --------------------------------------------------------------

def _range_partition(start, stop):
    return list(range(start, stop))


def _map_partition(func, part):
    return [func(x) for x in part]


def _filter_partition(pred, part):
    return [x for x in part if pred(x)]


def _apply_partition(func, part):
    return func(part)


def _aggregate(func, parts):
    return func(parts)


def _concat(parts):
    return list(itertools.chain.from_iterable(parts))


def _identity(x):
    return x


# ---- Layers ---------------------------------------------------------------------------

class _Task:
    """One task of a layer: its coordinate, function and arguments. Arguments
    are blob slots (Dep, Nested, IntTuple, Scalar) or, for literal data, any
    Python values (such a layer goes as plain records)."""

    __slots__ = ("coord", "func", "args")

    def __init__(self, coord, func, args):
        self.coord = tuple(coord)
        self.func = func
        self.args = tuple(args)


class _Layer:
    """A named set of tasks; ``literal`` layers carry Python values in their
    arguments and are sent as plain records beside the blob."""

    __slots__ = ("name", "deps", "tasks", "literal")

    def __init__(self, name, deps, tasks, literal=False):
        self.name = name
        self.deps = tuple(deps)
        self.tasks = list(tasks)
        self.literal = literal


class _Elementwise:
    """A layer of one task per partition, each calling ``func`` on the
    partition of the same index in layer ``dep``: kept as its description, so
    an expression of many partitions pickles small and its tasks are made
    only while it is lowered."""

    __slots__ = ("name", "dep", "npartitions", "func")
    literal = False

    def __init__(self, name, dep, npartitions, func):
        self.name = name
        self.dep = dep
        self.npartitions = npartitions
        self.func = func

    def __getstate__(self):
        return (self.name, self.dep, self.npartitions, self.func)

    def __setstate__(self, state):
        self.name, self.dep, self.npartitions, self.func = state

    @property
    def deps(self):
        return (self.dep,)

    @property
    def tasks(self):
        f, dep = self.func, self.dep
        return [_Task((i,), f, [_blob.Dep(dep, (i,))]) for i in range(self.npartitions)]

    def blob_chunk(self):
        return _blob.ColumnChunk(self.name, self.npartitions, [_dumps_func(self.func)], [_blob.DepColumn(self.dep)])


class _Ranges:
    """The source layer of ``from_range``: partition i holds the integers from
    i * size up to (i + 1) * size, below n."""

    __slots__ = ("name", "n", "size", "npartitions")
    literal = False
    deps = ()

    def __init__(self, name, n, size, npartitions):
        self.name = name
        self.n = n
        self.size = size
        self.npartitions = npartitions

    def __getstate__(self):
        return (self.name, self.n, self.size, self.npartitions)

    def __setstate__(self, state):
        self.name, self.n, self.size, self.npartitions = state

    @property
    def tasks(self):
        n, size = self.n, self.size
        return [_Task((i,), _range_partition, [_blob.Scalar(i * size), _blob.Scalar(min((i + 1) * size, n))])
                for i in range(self.npartitions)]

    def blob_chunk(self):
        n, size, count = self.n, self.size, self.npartitions
        starts = range(0, count * size, size)
        # Only the last bound can be cut short by n.
        stops = array("q", range(size, (count + 1) * size, size))
        if count:
            stops[-1] = min(stops[-1], n)
        return _blob.ColumnChunk(self.name, count, [_dumps_func(_range_partition)],
                                 [_blob.ScalarColumn(starts), _blob.ScalarColumn(stops)])


def _key(name, coord=()):
    return _blob.key_of(name, coord)


def _keys(name, n):
    """The keys (name, 0) .. (name, n - 1), as _key gives them."""
    head = f"({name!r}, "
    return [f"{head}{i})" for i in range(n)]


def _to_python(value, task_ref):
    """A blob slot as the value it stands for in a plain record."""
    if isinstance(value, _blob.Dep):
        return task_ref(_key(value.name, value.coord))
    if isinstance(value, _blob.Nested):
        return [_to_python(v, task_ref) for v in value.items]
    if isinstance(value, (_blob.IntTuple, _blob.Index)):
        return tuple(value.items)
    if isinstance(value, _blob.Scalar):
        return value.value
    return value


def _deps_of(value, out):
    if isinstance(value, _blob.Dep):
        out.append(_key(value.name, value.coord))
    elif isinstance(value, _blob.Nested):
        for v in value.items:
            _deps_of(v, out)


def _record(layer, task, task_ref):
    """The plain task record (key, func, args, kwargs, deps) of a task."""
    deps = []
    for a in task.args:
        _deps_of(a, deps)
    args = tuple(_to_python(a, task_ref) for a in task.args)
    return (_key(layer.name, task.coord), task.func, args, None, deps)


class _Expression:
    """What the collections share: a tuple of layers, the last one the
    collection's own, and the protocol the scheduler's expander calls."""

    def _layers(self):
        raise NotImplementedError

    def _output_keys(self):
        raise NotImplementedError

    # ---- the expression protocol

    def __lorvik_output_keys__(self):
        return list(self._output_keys())

    def __lorvik_graph__(self):
        task_ref = _task_ref_class()
        return [_record(layer, t, task_ref) for layer in self._layers() for t in layer.tasks]

    def __lorvik_records_binary__(self):
        task_ref = _task_ref_class()
        chunks = []
        groups = []
        extras = []
        for layer in self._layers():
            if layer.literal:
                extras.extend(_record(layer, t, task_ref) for t in layer.tasks)
                continue
            groups.append((layer.name, None, list(layer.deps)))
            if hasattr(layer, "blob_chunk"):
                chunks.append(layer.blob_chunk())
                continue
            functions = {}
            tasks = []
            for t in layer.tasks:
                index = functions.setdefault(id(t.func), (len(functions), t.func))[0]
                tasks.append((layer.name, t.coord, index, list(t.args)))
            ordered = sorted(functions.values(), key=lambda pair: pair[0])
            chunks.append(_blob.Chunk([_dumps_func(f) for _, f in ordered], tasks))
        return _blob.write_blob(chunks), extras, groups


class Bag(_Expression):
    """A partitioned sequence: partition i is the task (name, i)."""

    def __init__(self, name, npartitions, layers, futures=None):
        self.name = name
        self.npartitions = npartitions
        self._layer_list = tuple(layers)
        # A persisted bag: its partitions already sit on the cluster, held
        # by these futures; later graphs depend on their keys.
        self._futures = futures

    def __reduce__(self):
        # Futures stay with the client: what crosses the wire is the layers,
        # and a persisted bag's partitions are referred to by key.
        return (Bag, (self.name, self.npartitions, self._layer_list))

    def __repr__(self):
        return f"Bag<{self.name}, npartitions={self.npartitions}>"

    def _layers(self):
        return self._layer_list

    def _output_keys(self):
        return _keys(self.name, self.npartitions)

    def keys(self):
        return self._output_keys()

    def _elementwise(self, prefix, wrapper, func):
        name = _token(prefix)
        layer = _Elementwise(name, self.name, self.npartitions, functools.partial(wrapper, func))
        return Bag(name, self.npartitions, self._layer_list + (layer,))

    def map(self, func):
        """Applies ``func`` to every element."""
        return self._elementwise("map", _map_partition, func)

    def filter(self, predicate):
        """Keeps the elements for which ``predicate`` is true."""
        return self._elementwise("filter", _filter_partition, predicate)

    def map_partitions(self, func):
        """Applies ``func`` to every partition (a list)."""
        return self._elementwise("map-partitions", _apply_partition, func)

    def reduction(self, perpartition, aggregate, split_every=8):
        """Folds the bag into one value: ``perpartition`` of each partition,
        then ``aggregate`` over lists of at most ``split_every`` of those, level
        by level, until one is left."""
        if split_every < 2:
            raise ValueError("split_every must be at least 2")
        token = _token("reduce")
        first = f"{token}-part"
        layers = list(self._layer_list)
        layers.append(_Elementwise(first, self.name, self.npartitions, functools.partial(_apply_partition, perpartition)))
        agg = functools.partial(_aggregate, aggregate)
        prev, n, level = first, self.npartitions, 0
        while True:
            level += 1
            name = f"{token}-agg-{level}"
            groups = [list(range(s, min(s + split_every, n))) for s in range(0, n, split_every)]
            layers.append(_Layer(name, [prev], [
                _Task((j,), agg, [_blob.Nested([_blob.Dep(prev, (k,)) for k in g])]) for j, g in enumerate(groups)
            ]))
            prev, n = name, len(groups)
            if n == 1:
                break
        return Item(prev, tuple(layers))

    def sum(self, split_every=8):
        return self.reduction(sum, sum, split_every)

    def count(self, split_every=8):
        return self.reduction(len, sum, split_every)

    def _finalized(self):
        """The expression compute submits: one task joining every partition."""
        name = _token("finalize")
        deps = _blob.Nested([_blob.Dep(self.name, (i,)) for i in range(self.npartitions)])
        layer = _Layer(name, [self.name], [_Task((), _concat, [deps])])
        return _Single(name, self._layer_list + (layer,))

    def _persisted(self, futures):
        # The partitions are computed: the new bag has no layers of its own.
        return Bag(self.name, self.npartitions, (), futures)


class Item(_Expression):
    """One value: the task (name, 0)."""

    def __init__(self, name, layers):
        self.name = name
        self._layer_list = tuple(layers)

    def __repr__(self):
        return f"Item<{self.name}>"

    def _layers(self):
        return self._layer_list

    def _output_keys(self):
        return [_key(self.name, (0,))]

    def keys(self):
        return self._output_keys()

    def _finalized(self):
        return self

    def _persisted(self, futures):
        return _PersistedItem(self.name, futures)


class _Single(_Expression):
    """An expression of one task, (name,)."""

    def __init__(self, name, layers):
        self.name = name
        self._layer_list = tuple(layers)

    def _layers(self):
        return self._layer_list

    def _output_keys(self):
        return [_key(self.name)]


class _PersistedItem(Item):
    """An item computed on the cluster, held by its future."""

    def __init__(self, name, futures):
        super().__init__(name, ())
        self._futures = futures

    def __reduce__(self):
        return (Item, (self.name, ()))

    def _finalized(self):
        # Its task ran already: computing it is one task taking its value.
        name = _token("finalize")
        layer = _Layer(name, [self.name], [_Task((), _identity, [_blob.Dep(self.name, (0,))])])
        return _Single(name, (layer,))


def from_sequence(seq, npartitions=None, partition_size=None):
    """A bag of the elements of ``seq``, in ``npartitions`` partitions (or
    partitions of ``partition_size`` elements)."""
    items = list(seq)
    if partition_size is None:
        n = npartitions or min(100, max(1, len(items)))
        partition_size = max(1, -(-len(items) // n))
    parts = [items[i:i + partition_size] for i in range(0, len(items), partition_size)] or [[]]
    name = _token("from-sequence")
    tasks = [_Task((i,), _identity, [p]) for i, p in enumerate(parts)]
    return Bag(name, len(parts), (_Layer(name, [], tasks, literal=True),))


def from_range(n, npartitions):
    """A bag of the integers 0 .. n-1 in ``npartitions`` partitions, each made
    on a worker from its bounds."""
    if npartitions < 1:
        raise ValueError("npartitions must be at least 1")
    size = max(1, -(-n // npartitions))
    count = len(range(0, max(n, 1), size))
    name = _token("range")
    return Bag(name, count, (_Ranges(name, n, size, count),))

