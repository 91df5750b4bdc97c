"""bench/run client_timeline [map|graph] [runs]: where a 100k no-op map (or
e2e's 100k graph) spends its time, as the client sees it, on a fresh
in-process cluster per run (8 executor threads).

Prints when submission returned, when the scheduler first placed a task,
when the client received its first and last result and when gather returned,
then the CPU each thread group used in each phase between those marks. A
second process samples every thread's CPU time every 2 ms, so the sampling
takes neither the interpreter lock nor a processor from the run; phases
shorter than a few samples read as noise. Thread groups are told apart by
which threads each object's construction started. The last line is what
dropping the values and futures after the gather costs the calling thread:
e2e's map times it, its graph does not."""

import os
import pickle
import subprocess
import sys
import threading
import time

import lorvik
from lorvik import _lorvik as native

N = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))

SAMPLER = r"""
import os, sys, time
pid = int(sys.argv[1])
out = open(sys.argv[2], "w")
tasks = f"/proc/{pid}/task"
while os.path.exists(tasks):
    row = [str(time.time_ns())]
    try:
        for tid in os.listdir(tasks):
            try:
                row.append(tid + ":" + open(f"{tasks}/{tid}/schedstat").read().split()[0])
            except OSError:
                pass
    except OSError:
        break
    out.write(" ".join(row) + "\n")
    out.flush()
    time.sleep(0.002)
"""


def noop(x):
    return x


def threads():
    return set(os.listdir("/proc/self/task"))


def samples(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) > 1:
                rows.append((int(parts[0]), dict(p.split(":") for p in parts[1:])))
    return rows


def cpu_at(rows, t):
    """Each thread's CPU nanoseconds at the last sample at or before `t`."""
    seen = rows[0][1]
    for stamp, cpu in rows:
        if stamp > t:
            break
        seen = cpu
    return seen


def run(kind, path):
    before = threads()
    s = lorvik.Scheduler(dashboard=False)
    scheduler = threads() - before
    worker = lorvik.Worker(s, nthreads=8)
    s.wait_for_workers(1, timeout=60)
    workers = threads() - before - scheduler
    c = lorvik.Client(s)
    groups = {
        "main": {str(threading.get_native_id())},
        "client_conn": threads() - before - scheduler - workers,
        "scheduler": scheduler,
        "worker(all)": workers,
    }
    sampler = subprocess.Popen([sys.executable, "-c", SAMPLER, str(os.getpid()), path])
    time.sleep(0.2)
    if kind == "map":
        start = time.time_ns()
        futures = c.map(noop, range(N))
        submitted = time.time_ns()
        values = c.gather(futures, timeout=600)
        gathered = time.time_ns()
        assert values[-1] == N - 1
    else:
        spec = native._encode_run_spec(native._dumps_func(int), pickle.dumps((1,)))
        tasks = [(f"timeline-{i}", spec, [], 0) for i in range(N)]
        keys = [k for k, *_ in tasks]
        start = time.time_ns()
        futures = c.submit_graph(tasks, keys)
        submitted = time.time_ns()
        values = c.gather(futures, timeout=600)
        gathered = time.time_ns()
        assert sum(values) == N
    cpu, wall = time.thread_time(), time.perf_counter()
    del values, futures
    drop = ((time.thread_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3)
    stamps = c._delivery_stamps()
    first_assigned = native._first_progress_ns(s)
    time.sleep(0.05)
    c.close()
    s.close()
    sampler.kill()
    sampler.wait(timeout=30)
    del worker
    rows = samples(path)

    first, last = max(stamps["first_ns"], submitted), stamps["last_ns"]
    rate = N / ((gathered - start) / 1e9)
    print(f"--- {kind}: {(gathered - start) / 1e6:.0f} ms, {rate:.0f} tasks/s; "
          f"{stamps['batches']} delivered batches, {stamps['outcomes']} outcomes")
    for name, t in [("submission returned", submitted), ("scheduler first placed", first_assigned),
                    ("client first result", stamps["first_ns"]), ("client last result", last),
                    ("gather returned", gathered)]:
        print(f"  {name:24s} {(t - start) / 1e6:8.1f} ms")
    print(f"  {'CPU ms (busy %)':33s}" + "".join(f"{g:>18s}" for g in groups))
    for name, a, b in [("submission", start, submitted), ("until the first result", submitted, first),
                       ("first to last result", first, last), ("last result to gather", last, gathered)]:
        ca, cb = cpu_at(rows, a), cpu_at(rows, b)
        span = max((b - a) / 1e6, 1e-9)
        cells = []
        for tids in groups.values():
            used = sum(int(cb.get(t, 0)) - int(ca.get(t, 0)) for t in tids) / 1e6
            cells.append(f"{used:8.1f} ({100 * used / span:4.0f}%)")
        print(f"  {name:22s} [{span:6.1f} ms]" + "".join(f"{x:>18s}" for x in cells))
    print(f"  dropping values and futures: calling thread CPU {drop[0]:.1f} ms, wall {drop[1]:.1f} ms")


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "map"
    if kind not in ("map", "graph"):
        sys.exit("usage: client_timeline.py [map|graph] [runs]")
    path = f"/tmp/lorvik-client-timeline-{os.getpid()}.txt"
    try:
        for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 1):
            run(kind, path)
    finally:
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
