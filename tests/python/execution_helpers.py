"""Helpers shared by the execution tests: run specifications and outcomes."""

import os
import pickle
import subprocess
import sys
import textwrap

from lorvik import _lorvik as native


def run_spec(func, *args, args_pickle=None):
    """The run specification of ``func(*args)``, as a client builds it."""
    if args_pickle is None:
        args_pickle = pickle.dumps(args)
    return native._encode_run_spec(native._dumps_func(func), args_pickle)


def execute(func, *args, deps=None, key="task"):
    """Executes ``func(*args)`` through the execute callback; the outcome tuple."""
    held = {k: native._HeldValue.from_object(v) for k, v in (deps or {}).items()}
    return native._execute_task(run_spec(func, *args), held, key=key)


def result_of(outcome):
    assert outcome[0] == "ok", outcome
    return outcome[1].to_object()


def error_of(outcome):
    """(the exception the client would raise, the traceback text)."""
    assert outcome[0] == "error", outcome
    return native._loads_exception(outcome[1]), outcome[2]


def placeholder(key):
    from types import SimpleNamespace

    ns = SimpleNamespace()
    ns.__lorvik_future_key__ = key
    return ns


def run_fresh(script, *flags):
    """Runs `script` in a fresh interpreter (with `flags`) on this one's path;
    fails with its error text."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
