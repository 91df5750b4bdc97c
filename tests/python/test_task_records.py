"""Task records submitted with Client.submit_tasks: functions pickled once per
(func, kwargs) pair, dependency references lowered to placeholders at any
depth, priorities from the ordering, and the records refused before anything
is sent."""
import functools
import operator

import pytest

import lorvik
from lorvik._vovo_standin._task_spec import TaskRef

from test_client import TIMEOUT, client, cluster, inc  # noqa: F401 (fixtures)


def scaled(x, factor=1, offset=0):
    return x * factor + offset


def echo(*args):
    return args


PICKLES = []


class Counted:
    """A callable whose every pickling is counted."""

    def __init__(self, name):
        self.name = name

    def __call__(self, x):
        return x + 1

    def __reduce__(self):
        PICKLES.append(self.name)
        return (Counted, (self.name,))


def test_layers_with_kwargs_futures_and_task_refs(client):
    [seed] = client.submit_tasks([("rec-seed", inc, (1,), None, [])], ["rec-seed"])
    assert seed.result(timeout=TIMEOUT) == 2
    kw = {"factor": 10, "offset": 1}
    tasks = [(f"rec-a-{i}", scaled, (i,), kw, []) for i in range(4)]
    tasks.append(("rec-sum", echo, (
        "plain",
        [seed, {"k": TaskRef("rec-a-3")}],
        (TaskRef("rec-a-0"), [[TaskRef("rec-a-1")]]),
    ), {}, ["rec-seed", "rec-a-3", "rec-a-0", "rec-a-1"]))
    futures = client.submit_tasks(tasks, ["rec-a-2", "rec-sum"])
    assert [f.key for f in futures] == ["rec-a-2", "rec-sum"]
    a2, total = futures
    assert a2.result(timeout=TIMEOUT) == 21
    assert total.result(timeout=TIMEOUT) == ("plain", [2, {"k": 31}], (1, [[11]]))


def test_one_pickle_per_func_and_kwargs_objects(client):
    PICKLES.clear()
    f, g = Counted("f"), Counted("g")
    shared = {}
    records = [(f"cnt-{i}", f, (i,), shared, []) for i in range(5)]
    records += [(f"cnt-none-{i}", f, (i,), None, []) for i in range(3)]
    # Equal but distinct dicts are distinct pairs: identity counts.
    records += [(f"cnt-eq-{i}", g, (i,), {}, []) for i in range(2)]
    futures = client.submit_tasks(records, [r[0] for r in records])
    assert sorted(PICKLES) == ["f", "f", "g", "g"]
    assert client.gather(futures, timeout=TIMEOUT) == [1, 2, 3, 4, 5, 1, 2, 3, 1, 2]


def test_dependencies_outside_the_batch(client):
    [base] = client.submit_tasks([("ext-base", inc, (0,), None, [])], ["ext-base"])
    assert base.result(timeout=TIMEOUT) == 1
    # A dependency outside the batch is an external key for the ordering.
    records = [
        ("ext-use", inc, (TaskRef("ext-base"),), None, ["ext-base"]),
        ("ext-top", operator.mul, (TaskRef("ext-use"), 3), None, ["ext-use"]),
    ]
    [top] = client.submit_tasks(records, ["ext-top"])
    assert top.result(timeout=TIMEOUT) == 6


def self_containing():
    a = []
    a.append(a)
    return a


def deep(n):
    v = 0
    for _ in range(n):
        v = [v]
    return v


@pytest.mark.parametrize(
    "records, error, text",
    [
        ([("c-a", inc, (1,), None, ["c-b"]), ("c-b", inc, (1,), None, ["c-a"])], RuntimeError, "Cycle detected"),
        ([("dup", inc, (1,), None, []), ("dup", inc, (2,), None, [])], ValueError, "duplicate task key dup"),
        ([("rec-self", echo, (self_containing(),), None, [])], RecursionError, "maximum recursion depth"),
        ([("rec-deep", echo, (deep(100000),), None, [])], RecursionError, "maximum recursion depth"),
        (["not a tuple"], TypeError, "argument 'tasks': 'str' object cannot be converted to 'PyTuple'"),
        ([("k", inc, (1,), None)], ValueError, "expected tuple of length 5, but got tuple of length 4"),
        ([(1, inc, (1,), None, [])], TypeError, "cannot be converted to 'PyString'"),
        ([("k", inc, (1,), None, "dep")], TypeError, "Can't extract `str` to `Vec`"),
        ([("k", inc, (1,), [("a", 1)], [])], TypeError, "'list' object cannot be converted to 'PyDict'"),
        ("abc", TypeError, "Can't extract `str` to `Vec`"),
    ],
    ids=["cycle", "duplicate-key", "self-containing", "deep", "not-tuple", "length", "key-type", "deps-str",
         "kwargs-type", "tasks-str"],
)
def test_refused_records_send_nothing(client, records, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        client.submit_tasks(records, [])
    # The client still works.
    [f] = client.submit_tasks([("after-refusal", inc, (41,), None, [])], ["after-refusal"])
    assert f.result(timeout=TIMEOUT) == 42


def test_arguments_errors_name_the_argument(client):
    with pytest.raises(TypeError, match="argument 'output_keys'"):
        client.submit_tasks([], "abc")
    with pytest.raises((TypeError, OverflowError)):
        client.submit_tasks([], [], trace_id=-1)
    assert client.submit_tasks([], []) == []
