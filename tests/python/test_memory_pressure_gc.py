"""The worker's memory policy reaching the interpreter: under memory pressure,
with the collection switched on, the heartbeat runs Python's garbage
collector through the module's hook, at most once per interval."""

import json
import os
import subprocess
import sys
import textwrap

GC_SCRIPT = textwrap.dedent("""
    import gc, json, sys, time
    sys.path[:0] = {paths!r}
    import lorvik

    class Node:
        pass

    gc.disable()  # only the worker's collections run from here on
    for _ in range(500):
        n = Node()
        n.me = n
    del n
    full = []
    def seen(phase, info):
        if phase == "stop" and info["generation"] == 2:
            full.append((time.monotonic(), info["collected"]))
    gc.callbacks.append(seen)

    s = lorvik.Scheduler()
    # A limit far below the process's own memory: paused at the first heartbeat.
    w = lorvik.Worker(s, memory_limit=1000, spill_dir={spill!r})
    deadline = time.monotonic() + 20
    while len(full) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    paused = w.paused
    w.close()
    s.close()
    print(json.dumps({{"paused": paused, "full": full}}))
""")


def test_pressure_runs_the_collector_through_the_hook_once_per_interval(tmp_path):
    base = {k: v for k, v in os.environ.items() if not k.startswith("LORVIK_")}
    env = {**base, "LORVIK_PYTHON_GC_ON_PRESSURE": "1", "LORVIK_MALLOC_TRIM_INTERVAL_SECS": "1",
           "LORVIK_LOG": "info", "LORVIK_DEATH_DUMP_DIR": str(tmp_path / "dumps")}
    script = GC_SCRIPT.format(paths=[p for p in sys.path if p], spill=str(tmp_path / "spill"))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    full = seen["full"]  # (time, collected) of each full collection
    assert seen["paused"]
    assert len(full) >= 2, out.stderr
    # The first collection finds the cycles made before the worker started.
    assert full[0][1] >= 500
    # One interval (1 s) at least between two collections started by heartbeats.
    assert full[1][0] - full[0][0] >= 0.9
    assert "python_gc_on_pressure collected=" in out.stderr
    assert "python_gc_on_pressure failed" not in out.stderr
