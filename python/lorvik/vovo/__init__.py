"""lorvik's own small collection layer, and the functions behind
``Client.compute``, ``Client.persist`` and ``Client.get``.

Collections (``Bag``, ``Item``) are expressions: ``compute`` and ``persist``
send the pickled expression, which the scheduler expands into tasks itself
(``Client.submit_expression``); when the scheduler cannot
(NotImplementedError), the client lowers the expression into task records and
submits those (``Client.submit_tasks``). ``get`` runs a plain graph,
``{key: (func, *args)}``, where an argument that is a key of the graph stands
for that task's value.
"""

import cloudpickle

from ._collection import Bag, Item, from_range, from_sequence, _Expression, _task_ref_class

__all__ = ["Bag", "Item", "client_compute", "from_range", "from_sequence", "get", "persist"]


def _submit(client, expr):
    """Futures for the expression's output keys: expanded on the scheduler, or
    submitted as task records when it cannot expand it."""
    keys = expr.__lorvik_output_keys__()
    try:
        return client.submit_expression(cloudpickle.dumps(expr), keys)
    except NotImplementedError:
        return client.submit_tasks(expr.__lorvik_graph__(), keys)


def _as_list(collections):
    if isinstance(collections, (list, tuple)):
        return list(collections), False
    return [collections], True


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """Computes each collection (a Bag gives the list of its elements, an Item
    its value): one future each, or the values themselves with ``sync``.
    Anything that is not a collection is returned as it is."""
    items, single = _as_list(collections)
    out = []
    for c in items:
        out.append(_submit(client, c._finalized())[0] if isinstance(c, _Expression) else c)
    if sync:
        futures = [f for f, c in zip(out, items) if isinstance(c, _Expression)]
        values = iter(client.gather(futures))
        out = [next(values) if isinstance(c, _Expression) else f for f, c in zip(out, items)]
    return out[0] if single else out


def persist(client, collections, optimize_graph=True, **kwargs):
    """Computes the collections' partitions on the cluster and returns new
    collections backed by their futures: later computations start from them."""
    items, single = _as_list(collections)
    out = []
    for c in items:
        if isinstance(c, _Expression) and hasattr(c, "_persisted"):
            out.append(c._persisted(_submit(client, c)))
        else:
            out.append(c)
    return out[0] if single else out


# ---- Plain graphs ---------------------------------------------------------------------

def _key_text(key):
    return key if isinstance(key, str) else str(key)


def _is_task(value):
    return type(value) is tuple and len(value) > 0 and callable(value[0])


def _lower(value, dsk, task_ref, deps):
    """An argument with every key of the graph in it made into a reference to
    that task (its key appended to ``deps``). A task nested inside arguments
    is not run: it stays a literal tuple."""
    try:
        if value in dsk:
            deps.append(_key_text(value))
            return task_ref(_key_text(value))
    except TypeError:
        pass  # unhashable: a container, looked into below
    if type(value) is list:
        return [_lower(v, dsk, task_ref, deps) for v in value]
    if type(value) is tuple:
        return tuple(_lower(v, dsk, task_ref, deps) for v in value)
    if type(value) is dict:
        return {k: _lower(v, dsk, task_ref, deps) for k, v in value.items()}
    return value


def _identity(x):
    return x


def _records(dsk):
    task_ref = _task_ref_class()
    records = []
    for key, value in dsk.items():
        deps = []
        if _is_task(value):
            func, args = value[0], tuple(_lower(a, dsk, task_ref, deps) for a in value[1:])
        else:
            func, args = _identity, (_lower(value, dsk, task_ref, deps),)
        records.append((_key_text(key), func, args, None, deps))
    return records


def _flatten(keys, out):
    if isinstance(keys, list):
        for k in keys:
            _flatten(k, out)
    else:
        out.append(keys)
    return out


def _pack(keys, values):
    if isinstance(keys, list):
        return [_pack(k, values) for k in keys]
    return next(values)


def get(client, dsk, keys, sync=True, **kwargs):
    """Runs the graph ``dsk`` and returns the values of ``keys`` (a key, or a
    nested list of keys, in that shape); futures instead without ``sync``."""
    flat = _flatten(keys, [])
    missing = [k for k in flat if k not in dsk]
    if missing:
        raise KeyError(f"keys not in the graph: {missing!r}")
    futures = client.submit_tasks(_records(dsk), [_key_text(k) for k in flat])
    results = client.gather(futures) if sync else futures
    return _pack(keys, iter(results))
