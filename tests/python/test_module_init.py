"""What importing the module sets up: the exception class, the classes, and
console logging only when the log-filter variable asks for it."""

import os
import subprocess
import sys
import textwrap

import pytest

import lorvik


def test_cancelled_error_is_a_plain_exception_of_the_module():
    e = lorvik.CancelledError
    assert issubclass(e, Exception) and e.__bases__ == (Exception,)
    assert (e.__module__, e.__name__) == ("lorvik", "CancelledError")
    assert lorvik.INNER_MTLS_SNI == "lorvik-ws-mtls"
    assert lorvik.Scheduler.__name__ == "Scheduler" and lorvik.Worker.__name__ == "Worker"
    assert lorvik.Scheduler.__doc__ == "A unified scheduler that works with both in-process channels and TCP."


LOG_SCRIPT = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    with lorvik.Scheduler(dashboard=True) as s:
        pass
""")


@pytest.mark.parametrize(
    "env, shown",
    [
        ({}, False),
        ({"NO_COLOR": "1"}, False),
        ({"LORVIK_LOG": "warn"}, True),
        ({"LORVIK_LOG": "warn", "NO_COLOR": "1"}, True),
    ],
)
def test_console_logging_only_when_the_filter_variable_is_set(env, shown):
    base = {k: v for k, v in os.environ.items() if k not in ("LORVIK_LOG", "NO_COLOR")}
    script = LOG_SCRIPT.format(paths=[p for p in sys.path if p])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**base, **env})
    assert out.returncode == 0, out.stderr
    assert ("Failed to start dashboard on 127.0.0.1:8787" in out.stderr) == shown, out.stderr
    if shown:
        assert ("\x1b[" in out.stderr) == ("NO_COLOR" not in env)
    else:
        assert out.stderr == ""


SERVICE_LOG_SCRIPT = textwrap.dedent("""
    import socket, sys
    sys.path[:0] = {paths!r}
    import lorvik
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        lorvik.Scheduler("127.0.0.1:%d" % taken.getsockname()[1], dashboard=False)
    except RuntimeError:
        pass
    lorvik.Scheduler(dashboard=False).close()
""")


@pytest.mark.parametrize(
    "env, expected, absent",
    [
        ({}, ["Failed to bind scheduler: Io("], ["Pinned scheduler"]),
        ({"LORVIK_LOG": "info", "LORVIK_SCHEDULER_CORE": "0"},
         ["Failed to bind scheduler: Io(", "Pinned scheduler event loop to core 0 (of "], []),
        ({"LORVIK_SCHEDULER_CORE": "off"}, ["Failed to bind scheduler: "], ["Pinned scheduler"]),
    ],
)
def test_scheduler_thread_errors_reach_stderr_and_pinning_is_logged(env, expected, absent):
    base = {k: v for k, v in os.environ.items() if not k.startswith("LORVIK_")}
    script = SERVICE_LOG_SCRIPT.format(paths=[p for p in sys.path if p])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**base, **env})
    assert out.returncode == 0, out.stderr
    for text in expected:
        assert text in out.stderr, out.stderr
    for text in absent:
        assert text not in out.stderr, out.stderr
