"""Interpreter exit while C++ threads are still executing tasks: the threads
are refused at the gate, exit waits for those inside, and the process ends
cleanly."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import pickle, sys, time
    sys.path[:0] = {paths!r}
    from lorvik import _lorvik as native
    import task_module
    spec = native._encode_run_spec(native._dumps_func(task_module.{func}), pickle.dumps(({arg!r},)))
    native._spawn_detached_executors(spec, threads=6)
    time.sleep(0.3)
    print("exiting", flush=True)
""")

TASKS = textwrap.dedent("""
    import time

    def quick(x):
        return [x] * 10

    def slow(x):
        time.sleep(x)
        return x
""")


@pytest.mark.parametrize("func, arg", [("quick", 3), ("slow", 0.05)])
def test_exit_with_executors_running_is_clean(tmp_path, func, arg):
    (tmp_path / "task_module.py").write_text(TASKS)
    paths = [str(tmp_path)] + [p for p in sys.path if p]
    script = SCRIPT.format(paths=paths, func=func, arg=arg)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr
