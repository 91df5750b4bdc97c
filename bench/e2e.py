"""bench/run e2e: the whole system through the client, beside the standard
library's pools on the same machine in the same run.

Prints `figure: value unit` lines. LORVIK_E2E_TASKS scales the no-op map
(default 100000)."""

import concurrent.futures
import multiprocessing
import os
import statistics
import subprocess
import sys
import textwrap
import time

import numpy as np

import lorvik

N = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))


def noop(x):
    return x


def add(a, b):
    return a + b


def make(i, n):
    return np.full(n, float(i))


def figure(name, value, unit):
    print(f"{name}: {value:.6g} {unit}", flush=True)


def rate(fn, n):
    start = time.perf_counter()
    fn()
    return n / (time.perf_counter() - start)


def peers():
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        figure("thread_pool_map", rate(lambda: list(ex.map(noop, range(N))), N), "tasks/s")
    n = min(N, 20000)
    with concurrent.futures.ProcessPoolExecutor(8) as ex:
        figure("process_pool_map", rate(lambda: list(ex.map(noop, range(n), chunksize=1)), n), "tasks/s")
    with multiprocessing.Pool(8) as pool:
        figure("mp_pool_imap", rate(lambda: list(pool.imap(noop, range(n), chunksize=1)), n), "tasks/s")
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        trips = []
        for i in range(2000):
            t = time.perf_counter()
            ex.submit(noop, i).result()
            trips.append(time.perf_counter() - t)
        figure("thread_pool_round_trip_median", statistics.median(trips) * 1e6, "us")


def round_trips(client, label, count=2000):
    trips = []
    for i in range(count):
        t = time.perf_counter()
        client.submit(noop, i, key=f"rt-{label}-{i}").result(timeout=60)
        trips.append(time.perf_counter() - t)
    trips.sort()
    figure(f"{label}_round_trip_median", statistics.median(trips) * 1e6, "us")
    figure(f"{label}_round_trip_p99", trips[int(len(trips) * 0.99)] * 1e6, "us")


def run_map(client, label):
    def go():
        assert client.gather(client.map(noop, range(N)), timeout=600)[-1] == N - 1

    figure(f"{label}_map_noop", rate(go, N), "tasks/s")


def tree_reduction(client, label, count=1024, n=1 << 17):
    start = time.perf_counter()
    level = client.map(make, range(count), [n] * count)
    while len(level) > 1:
        level = [client.submit(add, level[i], level[i + 1]) for i in range(0, len(level), 2)]
    level[0].result(timeout=600)
    figure(f"{label}_tree_reduction", count * n * 8 / (time.perf_counter() - start) / 1e9, "GB/s")


WORKER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    lorvik.Worker({address!r}, nthreads=2).wait_closed()
""")


def main():
    peers()
    with lorvik.Scheduler() as s:
        workers = [lorvik.Worker(s, nthreads=8)]
        s.wait_for_workers(1, timeout=60)
        with lorvik.Client(s) as c:
            run_map(c, "inproc")
            round_trips(c, "inproc")
            tree_reduction(c, "inproc")
        del workers
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    script = WORKER.format(paths=[p for p in sys.path if p], address=s.address)
    procs = [subprocess.Popen([sys.executable, "-c", script]) for _ in range(4)]
    try:
        s.wait_for_workers(4, timeout=60)
        with lorvik.Client(s.address) as c:
            run_map(c, "tcp")
            round_trips(c, "tcp")
    finally:
        s.close()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
