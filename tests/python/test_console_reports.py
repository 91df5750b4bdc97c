"""What a scheduler process writes on standard error: the periodic summary
and the report when a run completes; and that a standard-error
pipe nobody reads does not hold up scheduling."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 90

CLUSTER = """
import sys, time
sys.path.insert(0, %r)
import conftest, lorvik
s = lorvik.Scheduler()
w = lorvik.Worker(s, nthreads=2)
s.wait_for_workers(1, timeout=30)
c = lorvik.Client(s)
""" % HERE


def run(script, timeout=TIMEOUT, **env):
    full_env = dict(os.environ, **env)
    for name, value in env.items():
        if value is None:
            full_env.pop(name)
    out = subprocess.run([sys.executable, "-c", CLUSTER + textwrap.dedent(script)], capture_output=True,
                         timeout=timeout, env=full_env, cwd=HERE)
    err = out.stderr.decode(errors="replace")
    assert out.returncode == 0, err
    return err


WORKLOAD = """
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    c.gather(c.map(lambda x: x + 1, range(20)))
c.close(); s.close()
"""


def test_summary_blocks_at_the_period_and_none_when_off():
    err = run(WORKLOAD, LORVIK_SUMMARY="250ms")
    blocks = [line for line in err.splitlines() if line.startswith("=== Lorvik Summary [")]
    assert 2 <= len(blocks) <= 8, err
    assert "  tasks:   " in err and " finished=" in err
    assert "tcp://" in blocks[0] or "inproc://" in blocks[0]

    err = run(WORKLOAD, LORVIK_SUMMARY="off")
    assert "=== Lorvik Summary" not in err and "=== Lorvik Complete" not in err


def test_zero_period_is_raised_to_the_minimum_with_a_warning():
    err = run(WORKLOAD, LORVIK_SUMMARY="0ms")
    assert "Warning: LORVIK_SUMMARY value '0ms' is below the minimum, using 100ms" in err
    blocks = [line for line in err.splitlines() if line.startswith("=== Lorvik Summary [")]
    assert 1 <= len(blocks) <= 20, err


def test_run_complete_reports_are_folded_in_a_result_loop():
    # One idle cluster per task: without folding, one report each.
    err = run("""
        for i in range(200):
            assert c.submit(lambda x: x, i, key=f"k{i}").result(timeout=30) == i
        time.sleep(1.5)
        c.close(); s.close()
    """, LORVIK_SUMMARY=None)
    reports = [line for line in err.splitlines() if line.startswith("=== Lorvik Complete [")]
    assert 1 <= len(reports) <= 6, err
    assert "  tasks:   memory=" in err


def test_unread_stderr_pipe_does_not_stall_scheduling():
    # Standard error is a pipe nobody reads: the console's writes block, the
    # scheduler must not.
    script = CLUSTER + textwrap.dedent("""
        import fcntl, os
        flags = fcntl.fcntl(2, fcntl.F_GETFL)
        fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            while True:
                os.write(2, b"x" * 65536)
        except BlockingIOError:
            pass
        fcntl.fcntl(2, fcntl.F_SETFL, flags)
        t0 = time.monotonic()
        for i in range(300):
            assert c.submit(lambda x: x, i, key=f"p{i}").result(timeout=30) == i
        print("done", time.monotonic() - t0, flush=True)
        os._exit(0)
    """)
    env = dict(os.environ, LORVIK_SUMMARY="100ms")
    r, w = os.pipe()
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=w, env=env, cwd=HERE)
    os.close(w)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    finally:
        os.close(r)
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert out.decode().startswith("done"), out


def test_a_blocked_task_is_reported_once_and_not_after_progress(tmp_path):
    # A task blocks until told: the detector reports the stall; once the task
    # is let go and the cluster is idle, nothing more is reported.
    gate = str(tmp_path / "gate")
    script = CLUSTER + textwrap.dedent("""
        import os
        def blocked(path):
            deadline = time.monotonic() + 60
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.02)
            return 1
        assert c.submit(lambda: 0, key="warm").result(timeout=30) == 0
        f = c.submit(blocked, %r, key="blocked")
        sys.stdin.readline()
        open(%r, "w").close()
        assert f.result(timeout=30) == 1
        assert c.submit(lambda: 2, key="after").result(timeout=30) == 2
        time.sleep(0.3)
        os.write(2, b"=== RELEASED ===\\n")
        time.sleep(8)
        c.close(); s.close()
    """ % (gate, gate))
    env = dict(os.environ, LORVIK_STALL_TIMEOUT="1s", LORVIK_SUMMARY="off")
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=HERE)
    lines = []
    released = False
    deadline = time.monotonic() + TIMEOUT

    def read_all():
        for raw in proc.stderr:
            lines.append(raw.decode(errors="replace"))

    import threading
    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            if not released and any(line.startswith("=== STALL DETECTED [") for line in list(lines)):
                proc.stdin.write(b"go\n")
                proc.stdin.flush()
                released = True
            time.sleep(0.05)
        assert proc.wait(timeout=max(1.0, deadline - time.monotonic())) == 0, "".join(lines)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    reader.join(timeout=10)
    err = "".join(lines)
    assert released, err
    before, _, after = err.partition("=== RELEASED ===\n")
    reports = [line for line in before.splitlines() if line.startswith("=== STALL DETECTED [")]
    assert 1 <= len(reports) <= 2, err
    assert "No progress for " in reports[0] and "  tasks: waiting=" in before
    assert "processing=1" in before and "=== END STALL DUMP ===" in before
    assert "STALL DETECTED" not in after, err
