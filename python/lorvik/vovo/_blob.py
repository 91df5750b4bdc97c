"""The records blob writer: lowers tasks into the compact binary list that
the scheduler's expander decodes without the interpreter.

A blob is a sequence of chunks; each chunk has its own task-name,
dependency-name and function tables, so a layer of a collection (one name,
one function, many coordinates) costs a few bytes per task.
"""

import struct
import sys
from array import array

__all__ = ["Chunk", "ColumnChunk", "Dep", "DepColumn", "Index", "IntTuple", "Nested", "Scalar", "ScalarColumn",
           "Slice", "write_blob"]

PROTOCOL_VERSION = 1
GRAMMAR_VERSION = 1

_U32 = struct.Struct("<I")
_I64 = struct.Struct("<q")
_F64 = struct.Struct("<d")


class Dep:
    """A reference to the task (name, *coord) of a dependency-name table."""

    __slots__ = ("name", "coord")

    def __init__(self, name, coord=()):
        self.name = name
        self.coord = tuple(coord)


class Index:
    """A tuple of integers and slices, such as a block index."""

    __slots__ = ("items",)

    def __init__(self, items):
        self.items = tuple(items)


class IntTuple:
    __slots__ = ("items",)

    def __init__(self, items):
        self.items = tuple(items)


class Nested:
    """A list of slots."""

    __slots__ = ("items",)

    def __init__(self, items):
        self.items = list(items)


class Scalar:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


Slice = slice


class Chunk:
    """One chunk: tasks given as (name, coord, func_index or None, slots).

    ``func_index`` indexes ``functions`` (pickled callables, bytes); None
    means the expander's default function (the identity).
    """

    def __init__(self, functions=(), tasks=()):
        self.functions = list(functions)
        self.tasks = list(tasks)


class DepColumn:
    """In a ColumnChunk: task i depends on (name, i)."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name


class ScalarColumn:
    """In a ColumnChunk: task i takes the integer ``values[i]``."""

    __slots__ = ("values",)

    def __init__(self, values):
        self.values = values


class ColumnChunk:
    """A chunk of ``n`` alike tasks: task i is (name, i), runs function 0 of
    ``functions`` and takes one argument per column. It is written as one
    record repeated n times with the varying fields filled in column by
    column, so a layer of many tasks costs no Python work per task."""

    def __init__(self, name, n, functions, columns):
        self.name = name
        self.n = n
        self.functions = list(functions)
        self.columns = list(columns)


def _column_bytes(values, code, width):
    col = array(code, values)
    if col.itemsize != width:
        raise ValueError("no array type of the needed width")
    if sys.byteorder != "little":
        col.byteswap()
    return col.tobytes()


def _fill(body, offset, size, col, width):
    # Byte b of every value into byte offset+b of every record.
    for b in range(width):
        body[offset + b::size] = col[b::width]


def _column_chunk(out, chunk):
    n = chunk.n
    deps = {}
    # name index, coord (1 value), compute tag 0, function 0, argument count
    template = bytearray(_U32.pack(0) + bytes([1]) + _U32.pack(0) + bytes([0]) + _U32.pack(0))
    if len(chunk.columns) > 255:
        raise ValueError("a task has at most 255 arguments")
    template.append(len(chunk.columns))
    fields = [(5, None, "I", 4)]  # the task's own coordinate value: i
    for column in chunk.columns:
        if isinstance(column, DepColumn):
            template.append(0)
            template += _U32.pack(_table(deps, column.name))
            template.append(1)
            fields.append((len(template), None, "I", 4))
            template += bytes(4)
        elif isinstance(column, ScalarColumn):
            if len(column.values) != n:
                raise ValueError("a scalar column holds one value per task")
            template += bytes([4, 0])
            fields.append((len(template), column.values, "q", 8))
            template += bytes(8)
        else:
            raise TypeError(f"cannot write {type(column).__name__} into a column chunk")
    size = len(template)
    body = bytearray(template) * n
    index = None
    for offset, values, code, width in fields:
        if values is None:
            if index is None:
                index = _column_bytes(range(n), "I", 4)
            col = index
        else:
            col = _column_bytes(values, code, width)
        _fill(body, offset, size, col, width)
    out.append(GRAMMAR_VERSION)
    _u32(out, 1)
    _string(out, chunk.name)
    _u32(out, len(deps))
    for name in deps:
        _string(out, name)
    _u32(out, len(chunk.functions))
    for f in chunk.functions:
        _u32(out, len(f))
        out += f
    _u32(out, n)
    out += body


def _u32(out, v):
    out += _U32.pack(v)


def _string(out, s):
    b = s.encode("utf-8")
    _u32(out, len(b))
    out += b


def _coord(out, coord):
    if len(coord) > 255:
        raise ValueError("a coordinate has at most 255 values")
    out.append(len(coord))
    for v in coord:
        _u32(out, v)


def _table(names, name):
    index = names.get(name)
    if index is None:
        index = names[name] = len(names)
    return index


def _slot(out, value, deps):
    if isinstance(value, Dep):
        out.append(0)
        _u32(out, _table(deps, value.name))
        _coord(out, value.coord)
    elif isinstance(value, Index):
        out.append(1)
        out.append(len(value.items))
        for item in value.items:
            if isinstance(item, slice):
                out.append(0)
                for part in (item.start, item.stop, item.step):
                    if part is None:
                        out.append(0)
                    else:
                        out.append(1)
                        out += _I64.pack(part)
            else:
                out.append(1)
                out += _I64.pack(item)
    elif isinstance(value, IntTuple):
        out.append(2)
        out.append(len(value.items))
        for item in value.items:
            out += _I64.pack(item)
    elif isinstance(value, Nested):
        out.append(3)
        _u32(out, len(value.items))
        for item in value.items:
            _slot(out, item, deps)
    elif isinstance(value, Scalar):
        out.append(4)
        if isinstance(value.value, float):
            out.append(1)
            out += _F64.pack(value.value)
        else:
            out.append(0)
            out += _I64.pack(value.value)
    else:
        raise TypeError(f"cannot write {type(value).__name__} into a records blob")


def _chunk(out, chunk):
    names = {}
    deps = {}
    body = bytearray()
    _u32(body, len(chunk.tasks))
    for name, coord, func_index, slots in chunk.tasks:
        _u32(body, _table(names, name))
        _coord(body, coord)
        if func_index is None:
            body.append(2)
        else:
            body.append(0)
            _u32(body, func_index)
        if len(slots) > 255:
            raise ValueError("a task has at most 255 arguments")
        body.append(len(slots))
        for slot in slots:
            _slot(body, slot, deps)
    out.append(GRAMMAR_VERSION)
    for table in (names, deps):
        _u32(out, len(table))
        for name in table:
            _string(out, name)
    _u32(out, len(chunk.functions))
    for f in chunk.functions:
        _u32(out, len(f))
        out += f
    out += body


def write_blob(chunks):
    """The blob of ``chunks`` (a list of Chunk or ColumnChunk), as bytes."""
    out = bytearray([PROTOCOL_VERSION])
    _u32(out, len(chunks))
    for chunk in chunks:
        if isinstance(chunk, ColumnChunk):
            _column_chunk(out, chunk)
        else:
            _chunk(out, chunk)
    return bytes(out)


def key_of(name, coord=()):
    """The task key the expander gives (name, *coord)."""
    return str((name, *coord))
