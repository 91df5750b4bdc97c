import time

import lorvik


def test_module_exposes_clock_and_debug_flag():
    assert isinstance(lorvik.DEBUG_MODE, bool)
    before = time.time_ns()
    now = lorvik.now_ns()
    assert isinstance(now, int)
    assert abs(now - before) < 5_000_000_000


def test_export_list_is_what_a_star_import_gives_and_all_of_it_exists():
    names = {}
    exec("from lorvik import *", names)
    names.pop("__builtins__")
    assert sorted(names) == sorted(lorvik.__all__)
    for name in lorvik.__all__:
        assert getattr(lorvik, name) is getattr(lorvik._lorvik, name)
    before = lorvik._gather_futures_scanned()
    assert isinstance(before, int) and before >= 0


def test_type_stubs_cover_the_module_and_what_the_package_adds():
    import ast
    import pathlib

    package = pathlib.Path(lorvik.__file__).parent
    stub = package / "_lorvik.pyi"
    if not stub.exists():
        import pytest

        pytest.skip("the stubs are made by the full build (target _lorvik_stub)")
    assert (package / "py.typed").exists()
    tree = ast.parse(stub.read_text())
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    missing = [n for n in dir(lorvik._lorvik) if not n.startswith("__") and n not in top]
    assert missing == []
    members = {c: {f.name for f in top[c].body if isinstance(f, ast.FunctionDef)} for c in ("Client", "Future")}
    assert {"get_scheduler_state", "_repr_html_", "gather", "submit", "map", "scatter"} <= members["Client"]
    assert {"_repr_html_", "result", "wait_for_result", "release"} <= members["Future"]
    assert [b.id for b in top["CancelledError"].bases] == ["Exception"]
