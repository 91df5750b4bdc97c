"""A task that never returns does not hang shutdown: Worker.close(), the
scheduler's close of its in-process workers and interpreter exit each wait at
most LORVIK_WORKER_CLOSE_TIMEOUT for running tasks, then name what still runs
and leave those threads to finish on their own. Each case runs in a process of
its own, whose leftover thread dies with it."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import lorvik

# Far beyond the bound each case sets, and beyond each case's own time-out.
HANG_SECONDS = 120
CLOSE_BOUND = "500ms"
# What a close may take at most here: the bound and a margin for a busy machine.
CLOSE_LIMIT = 8.0


def hang(marker):
    with open(marker, "w"):
        pass
    time.sleep(HANG_SECONDS)
    return "never"


PRELUDE = textwrap.dedent("""
    import os, sys, time
    sys.path[:0] = {paths!r}
    import lorvik
    from test_hung_task_close import hang

    def started(marker):
        deadline = time.monotonic() + 30
        while not os.path.exists(marker):
            if time.monotonic() > deadline:
                sys.exit("the task never started")
            time.sleep(0.02)
""")

CASES = {
    # A network worker's own close.
    "worker_close": """
        s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
        w = lorvik.Worker(s.address)
        c = lorvik.Client(s)
        f = c.submit(hang, {marker!r})
        started({marker!r})
        print("key", f.key, flush=True)
        t0 = time.monotonic()
        w.close()
        print("closed", time.monotonic() - t0, flush=True)
        c.close()
        s.close()
    """,
    # The scheduler's close of its in-process worker.
    "scheduler_close": """
        s = lorvik.Scheduler()
        w = lorvik.Worker(s)
        c = lorvik.Client(s)
        f = c.submit(hang, {marker!r})
        started({marker!r})
        print("key", f.key, flush=True)
        c.close()
        t0 = time.monotonic()
        s.close()
        print("closed", time.monotonic() - t0, flush=True)
    """,
    # Interpreter exit with the task still running, in-process and network
    # workers alike.
    "interpreter_exit": """
        s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
        w = lorvik.Worker(s.address)
        local = lorvik.Worker(s)
        s.wait_for_workers(2, timeout=20)
        c = lorvik.Client(s)
        f = c.submit(hang, {marker!r})
        started({marker!r})
        print("key", f.key, flush=True)
        print("exiting", flush=True)
    """,
}


def run_case(tmp_path, name):
    marker = str(tmp_path / "started")
    paths = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    script = PRELUDE.format(paths=paths) + textwrap.dedent(CASES[name]).format(marker=marker)
    env = dict(os.environ, LORVIK_WORKER_CLOSE_TIMEOUT=CLOSE_BOUND, LORVIK_LOG="warn")
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    return out, time.monotonic() - start


def lines_of(out):
    return dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)


def assert_names_the_task(err, key):
    assert "still running" in err and key in err, err


@pytest.mark.parametrize("name", ["worker_close", "scheduler_close"])
def test_close_returns_within_the_bound_and_names_the_hung_task(tmp_path, name):
    out, _ = run_case(tmp_path, name)
    assert out.returncode == 0, out.stderr
    got = lines_of(out)
    assert float(got["closed"]) < CLOSE_LIMIT, out.stdout
    assert_names_the_task(out.stderr, got["key"])
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


def test_interpreter_exit_returns_within_the_bound(tmp_path):
    out, took = run_case(tmp_path, "interpreter_exit")
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout.splitlines()
    # Start-up, the task's start and the exit together.
    assert took < 30, (took, out.stderr)
    assert_names_the_task(out.stderr, lines_of(out)["key"])
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


def test_a_worker_process_whose_scheduler_goes_ends_within_the_bound(tmp_path):
    marker = str(tmp_path / "started")
    paths = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    script = textwrap.dedent(f"""
        import sys, time
        sys.path[:0] = {paths!r}
        import lorvik
        w = lorvik.Worker({s.address!r})
        print("up", flush=True)
        w.wait_closed()
        print("closed", flush=True)
    """)
    env = dict(os.environ, LORVIK_WORKER_CLOSE_TIMEOUT=CLOSE_BOUND, LORVIK_LOG="warn")
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "up"
        s.wait_for_workers(1, timeout=20)
        c = lorvik.Client(s)
        f = c.submit(hang, marker)
        deadline = time.monotonic() + 30
        while not os.path.exists(marker):
            assert time.monotonic() < deadline, "the task never started"
            time.sleep(0.02)
        key = f.key
        c.close()
        s.close()  # the worker's connection drops and its run ends
        out, err = proc.communicate(timeout=CLOSE_LIMIT + 10)
        assert proc.returncode == 0, err
        assert out.strip() == "closed"
        assert_names_the_task(err, key)
    finally:
        proc.kill()
        s.close()
