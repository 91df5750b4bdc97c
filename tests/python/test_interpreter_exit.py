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


# A script's own functions, submitted from module level: the function-pickle
# cache keeps each function and so the script's globals (the scheduler, the
# client, its futures); they must be gone before the extension shuts down.
MODULE_LEVEL_SCRIPT = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik

    def double(x):
        return 2 * x

    s = lorvik.Scheduler()
    w = lorvik.Worker(s, nthreads=1)
    c = lorvik.Client(s)
    futures = c.map(double, range(5))
    print(sum(c.gather(futures)), c.submit(lambda: 7).result(timeout=30), flush=True)
""")


def test_exit_with_a_cluster_held_by_module_globals_leaks_nothing():
    script = MODULE_LEVEL_SCRIPT.format(paths=[p for p in sys.path if p])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["20", "7"]
    assert "leaked" not in out.stderr, out.stderr
