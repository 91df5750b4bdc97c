"""Unpickling on a worker thread while another thread is still importing the
package the pickle names. The unpickler used to import "pkg.sub" at once,
under the half-run "pkg": the sub-module's own imports from "pkg" then failed,
or the two threads' import locks crossed and the other thread's import failed
(half-imported, numpy cannot be imported again in that process). A worker
deserializing a received array while a task ran `import numpy` lost the value
(stored as raw bytes) or every later numpy task of the process."""

import pytest

from execution_helpers import run_fresh

SCRIPT = """
    import importlib, importlib._bootstrap as boot, os, sys, tempfile, textwrap, threading, time

    root = tempfile.mkdtemp()
    os.mkdir(os.path.join(root, "slowpkg"))
    with open(os.path.join(root, "slowpkg", "__init__.py"), "w") as f:
        f.write(textwrap.dedent('''
            import importlib._bootstrap as boot, sys, threading, time
            sys._slowpkg_started.set()
            # Until the unpickling thread has either imported the sub-module
            # under this half-run package or waits for the package.
            me, deadline = threading.get_ident(), time.monotonic() + 10
            while time.monotonic() < deadline:
                if "slowpkg.sub" in sys.modules or any(t != me for t in getattr(boot, "_blocking_on", {})):
                    break
                time.sleep(0.01)
            READY = True
            from .sub import Thing as _Thing
        '''))
    with open(os.path.join(root, "slowpkg", "sub.py"), "w") as f:
        f.write("from slowpkg import READY\\nclass Thing:\\n    pass\\n")
    sys.path.insert(0, root)

    from lorvik import _lorvik as native

    # slowpkg.sub.Thing by module and name (pickle.dumps would import it here).
    THING = b"\\x80\\x04\\x8c\\x0bslowpkg.sub\\x94\\x8c\\x05Thing\\x94\\x93\\x94"
    CASES = {
        "value": lambda: native._HeldValue.from_serialized(THING + b".", []).to_object(),
        "args": lambda: native._execute_task(
            native._encode_run_spec(native._dumps_func(repr), THING + b"\\x85\\x94."), {}),
        "function": lambda: native._execute_task(native._encode_run_spec(THING + b".", b"\\x80\\x04)."), {}),
    }

    sys._slowpkg_started = threading.Event()
    errors = []

    def importer():
        try:
            importlib.import_module("slowpkg")
        except BaseException as e:
            errors.append(repr(e))

    t = threading.Thread(target=importer)
    t.start()
    assert sys._slowpkg_started.wait(10)
    got = CASES[THE_CASE]()
    t.join(20)
    assert not errors, errors
    if THE_CASE == "value":
        assert got is sys.modules["slowpkg.sub"].Thing, got
    else:
        assert got[0] == "ok", got
        value = got[1].to_object()
        want = sys.modules["slowpkg.sub"].Thing
        assert value == repr(want) if THE_CASE == "args" else type(value) is want, value
"""


@pytest.mark.parametrize("case", ["value", "args", "function"])
def test_unpickling_waits_for_another_threads_import_of_the_package(case):
    run_fresh(SCRIPT.replace("THE_CASE", repr(case)))
