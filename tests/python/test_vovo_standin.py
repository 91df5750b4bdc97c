"""The stand-in for the task-graph library's modules: explicit import path,
never shadowing an installed library, and what lorvik expects of it."""

import subprocess
import sys
import textwrap

import pytest

from lorvik import _lorvik as native
from lorvik._vovo_standin import sizeof as standin_sizeof
from lorvik._vovo_standin._task_spec import TaskRef

np = pytest.importorskip("numpy")


def test_the_standin_is_not_importable_as_vovo():
    assert "vovo" not in sys.modules
    with pytest.raises(ImportError):
        import vovo  # noqa: F401


def test_sizeof_counts_contents_not_headers():
    arr = np.zeros(1000)
    assert standin_sizeof.sizeof(arr) == 8000
    assert standin_sizeof.sizeof([arr, arr]) >= 16000
    assert standin_sizeof.sizeof({"a": arr}) >= 8000
    big = [b"x" * 100] * 10000
    assert standin_sizeof.sizeof(big) >= 100 * 10000
    assert standin_sizeof.sizeof(5) == sys.getsizeof(5)
    assert native._get_sizeof(arr) == 8000


@pytest.mark.parametrize(
    "value",
    [None, True, 0, 5, -(2**70), 1.5, 1j, "", "é" * 10, "日本", b"x" * 100, bytearray(b"abc"),
     [1, 2, 3], (1, "a"), {"k": b"v"}, {1, 2}, object()],
    ids=lambda v: type(v).__name__,
)
def test_the_size_estimate_is_the_standins(value):
    assert native._get_sizeof(value) == standin_sizeof.sizeof(value)


def test_the_size_estimate_follows_a_replaced_getsizeof(monkeypatch):
    native._get_sizeof(5)  # the thread's lookups made first
    monkeypatch.setattr(sys, "getsizeof", lambda obj: 4242)
    assert native._get_sizeof(5) == 4242
    assert native._get_sizeof("text") == 4242


def test_task_ref_carries_its_key():
    ref = TaskRef("x-1")
    assert ref.key == "x-1" and ref == TaskRef("x-1") and hash(ref) == hash(TaskRef("x-1"))
    import pickle

    assert pickle.loads(pickle.dumps(ref)) == ref


def test_an_installed_library_is_preferred(tmp_path):
    pkg = tmp_path / "vovo"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "sizeof.py").write_text("def sizeof(obj):\n    return 4242\n")
    script = textwrap.dedent("""
        import lorvik
        from lorvik import _lorvik as native
        print(native._get_sizeof([1, 2, 3]))
    """)
    env = {"PYTHONPATH": f"{tmp_path}:{':'.join(p for p in sys.path if p)}"}
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "4242"
