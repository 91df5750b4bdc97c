"""bench/run execution: what running a task through the worker's execute
callback costs, beside a bare Python call loop and a ThreadPoolExecutor on the
same function; and serializing a 100 MB array beside a memcpy of it.

The execute figure is the whole callback per task on one thread (run
specification from the per-thread function cache, argument unpickling, the
call, result classification and size estimate, interpreter lock taken and let
go each time); our own work under the lock is that minus the bare call.
"""

import ctypes
import os
import pickle
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from lorvik import _lorvik as native


def noop():
    return None


def ones(n):
    return np.ones(n)


def per_task_ns(fn, n):
    start = time.perf_counter_ns()
    fn(n)
    return (time.perf_counter_ns() - start) / n


def bare_loop(n):
    f = noop
    for _ in range(n):
        f()


def thread_pool(n):
    with ThreadPoolExecutor(max_workers=1) as pool:
        futures = [pool.submit(noop) for _ in range(n)]
        for f in futures:
            f.result()


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


def main():
    n = int(os.environ.get("LORVIK_BENCH_TASKS", "200000"))
    spec = native._encode_run_spec(native._dumps_func(noop), pickle.dumps(()))
    native._execute_concurrently(spec, {}, threads=1, per_thread=1000)  # warm the caches

    bare = best_of(5, lambda: per_task_ns(bare_loop, n))
    pool = best_of(3, lambda: per_task_ns(thread_pool, n // 4))

    def ours(threads):
        ok, failed, first, elapsed = native._execute_concurrently(spec, {}, threads=threads, per_thread=n // threads)
        assert failed == 0, first
        return elapsed / ok

    native._reset_execution_counters()
    one = best_of(5, lambda: ours(1))
    c = native._execution_counters()
    phases = {name: c[f"{name}_ns"] / max(c[f"{name}_count"], 1) for name in ("acquire_gil", "deserialize", "call")}
    eight = best_of(3, lambda: ours(8))
    print(f"bare_python_call: {bare / 1000:.3f} us/task")
    print(f"threadpool_executor: {pool / 1000:.3f} us/task")
    print(f"execute_callback_1_thread: {one / 1000:.3f} us/task")
    print(f"execute_callback_8_threads: {eight / 1000:.3f} us/task")
    print(f"own_work_under_lock: {(one - bare) / 1000:.3f} us/task (goal < 5)")
    for name, ns in phases.items():
        print(f"phase_{name}: {ns / 1000:.3f} us/task")

    nbytes = 100 * 1000 * 1000
    outcome = native._execute_task(native._encode_run_spec(native._dumps_func(ones), pickle.dumps((nbytes // 8,))), {})
    held = outcome[1]
    assert held.kind == "live_array"
    ns, borrowed, copied = best_of(5, lambda: held.time_serialize(20))
    src = held.to_object()
    dst = np.empty_like(src)
    memcpy_ns = best_of(5, lambda: per_task_ns(lambda k: [ctypes.memmove(dst.ctypes.data, src.ctypes.data, nbytes) for _ in range(k)], 3))
    print(f"serialize_100mb_array: {ns / 1000:.3f} us (borrowed {borrowed} bytes, copied {copied} bytes)")
    print(f"memcpy_100mb: {memcpy_ns / 1000:.3f} us")

    wrapped = native._HeldValue.from_object({"array": src})
    ns, borrowed, copied = best_of(5, lambda: wrapped.time_serialize(20))
    print(f"serialize_100mb_array_in_a_dict: {ns / 1000:.3f} us (borrowed {borrowed} bytes, copied {copied} bytes)")


if __name__ == "__main__":
    main()
