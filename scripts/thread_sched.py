"""Where the service threads' time goes while a workload runs: per thread, the
processor time, the time spent runnable but waiting for a processor (the
run-queue delay), time slices and voluntary/involuntary switches; and how
many threads were runnable at once, machine-wide and ours.

    PYTHONPATH=build/python python3 scripts/thread_sched.py map|round_trip [--tcp] [--stacks FILE]

The workload (a no-op map of LORVIK_E2E_TASKS tasks, default 100000, or
2000 single round trips) runs in a child process on an in-process cluster,
or with --tcp on a TCP scheduler with 4 worker processes of 2 threads; only
the workload's own window is measured. --stacks writes every thread's stack
(gdb) at the window's end, to tell the threads apart: they share one name.
The sampler reads /proc every 2 ms, which takes a little processor time of
its own."""

import argparse
import collections
import os
import subprocess
import sys
import textwrap
import threading
import time

WORKLOAD = textwrap.dedent("""
    import os, statistics, subprocess, sys, time
    import lorvik

    mode, tcp = sys.argv[1], sys.argv[2] == "tcp"
    n = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))

    def noop(x):
        return x

    def say(line):
        print(line, flush=True)

    def run(client, label):
        say("BEGIN")
        if mode == "map":
            start = time.perf_counter()
            assert client.gather(client.map(noop, range(n)), timeout=600)[-1] == n - 1
            rate = n / (time.perf_counter() - start)
            say("END")
            say(f"RESULT {label}_map_noop: {rate:.0f} tasks/s")
        else:
            trips = []
            for i in range(2000):
                start = time.perf_counter()
                client.submit(noop, i, key=f"trip-{i}").result(timeout=60)
                trips.append(time.perf_counter() - start)
            say("END")
            trips.sort()
            say(f"RESULT {label}_round_trip median {statistics.median(trips) * 1e6:.0f} us, "
                f"p99 {trips[int(len(trips) * 0.99)] * 1e6:.0f} us")
        sys.stdin.readline()  # the sampler is done with us

    if tcp:
        s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
        worker = (f"import sys; sys.path[:0] = {[p for p in sys.path if p]!r}; import lorvik; "
                  f"lorvik.Worker({s.address!r}, nthreads=2).wait_closed()")
        env = dict(os.environ)
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            env.setdefault(name, "2")
        procs = [subprocess.Popen([sys.executable, "-c", worker], env=env) for _ in range(4)]
        try:
            s.wait_for_workers(4, timeout=60)
            say("PIDS " + " ".join(str(p.pid) for p in procs))
            with lorvik.Client(s.address) as c:
                run(c, "tcp")
        finally:
            s.close()
            for p in procs:
                p.wait(timeout=30)
    else:
        with lorvik.Scheduler() as s:
            workers = [lorvik.Worker(s, nthreads=8)]
            s.wait_for_workers(1, timeout=60)
            with lorvik.Client(s) as c:
                run(c, "inproc")
            del workers
""")


def threads(pids):
    """(pid, tid, /proc folder) of every thread of `pids` still alive."""
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except FileNotFoundError:
            continue
        for tid in tids:
            yield pid, int(tid), f"/proc/{pid}/task/{tid}"


def thread_counters(pids):
    """(pid, tid) -> (run ns, run-queue wait ns, slices, voluntary, involuntary)."""
    out = {}
    for pid, tid, base in threads(pids):
        try:
            with open(f"{base}/schedstat") as f:
                run, wait, slices = map(int, f.read().split())
            with open(f"{base}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[(pid, tid)] = (run, wait, slices, int(fields["voluntary_ctxt_switches"]),
                           int(fields["nonvoluntary_ctxt_switches"]))
    return out


def runnable_now(pids):
    """Machine-wide runnable count (/proc/stat), and how many of our threads are runnable."""
    with open("/proc/stat") as f:
        machine = next(int(line.split()[1]) for line in f if line.startswith("procs_running"))
    ours = 0
    for _, _, base in threads(pids):
        try:
            with open(f"{base}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        ours += stat[stat.rindex(")") + 2] == "R"
    return machine, ours


def histogram(counts):
    total = sum(counts.values()) or 1
    return " ".join(f"{k}:{v * 100 / total:.0f}%" for k, v in sorted(counts.items()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("mode", choices=["map", "round_trip"])
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--stacks", help="write every thread's stack here at the window's end")
    args = ap.parse_args()

    child = subprocess.Popen([sys.executable, "-c", WORKLOAD, args.mode, "tcp" if args.tcp else "inproc"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pids = [child.pid]
    results, before, after, window = [], {}, {}, 0.0
    machine, ours = collections.Counter(), collections.Counter()
    stop = threading.Event()

    def sample():
        while not stop.wait(0.002):
            m, o = runnable_now(pids)
            machine[m] += 1
            ours[o] += 1

    sampler = threading.Thread(target=sample)
    for line in child.stdout:
        line = line.strip()
        if line.startswith("PIDS "):
            pids += [int(p) for p in line.split()[1:]]
        elif line == "BEGIN":
            start = time.monotonic()
            before = thread_counters(pids)
            sampler.start()
        elif line == "END":
            stop.set()
            sampler.join(timeout=10)
            after = thread_counters(pids)
            window = time.monotonic() - start
            if args.stacks:
                stacks = subprocess.run(["gdb", "-p", str(child.pid), "-batch", "-ex", "thread apply all bt 12"],
                                        capture_output=True, text=True, timeout=120)
                with open(args.stacks, "w") as f:
                    f.write(stacks.stdout)
            child.stdin.write("\n")
            child.stdin.flush()
        elif line.startswith("RESULT "):
            results.append(line[len("RESULT "):])
    child.wait(timeout=120)
    if not after:
        sys.exit("the workload ended before its window closed")

    with open("/proc/loadavg") as f:
        print(f"window {window * 1e3:.0f} ms, {os.cpu_count()} processors, load {f.read().strip()}")
    for r in results:
        print(r)
    print(f"{'pid':>7} {'tid':>7} {'cpu%':>6} {'runq%':>6} {'runq/slice':>11} {'slices':>7} {'vol':>7} {'invol':>7}")
    for key in sorted(after):
        delta = [b - a for a, b in zip(before.get(key, (0,) * 5), after[key])]
        if delta[0] < window * 1e9 * 0.005:  # under half a percent of a processor
            continue
        run, wait, slices, vol, invol = delta
        print(f"{key[0]:>7} {key[1]:>7} {run / window / 1e7:6.1f} {wait / window / 1e7:6.1f} "
              f"{wait / max(slices, 1) / 1e3:8.1f} us {slices:7d} {vol:7d} {invol:7d}")
    print("runnable, machine-wide:", histogram(machine))
    print("runnable, ours:", histogram(ours))


if __name__ == "__main__":
    main()
