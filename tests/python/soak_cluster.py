"""A long run of a quiet cluster: a TCP scheduler and four worker processes,
and a client that submits and releases maps, graphs and scattered arrays in a
loop. Once a minute, between two rounds and with the cluster idle, it prints
the resident memory, open descriptors and threads of the scheduler and of
each worker; at the end, the growth of each since the first minute and the
error lines the processes wrote. Goals: resident memory grows by less than 5%,
descriptors and threads not at all, no error line.

    python3 tests/python/soak_cluster.py [--minutes M] [--allocator-default]

Exit status 0 when every goal is met.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import chaos_cluster as cc  # noqa: E402  (also puts the build's package on the path)

NWORKERS = 4
NTHREADS = 2
MEMORY_LIMIT = 1 << 30
MAP_SIZE = 2000
LEAVES = 16
BLOCK = 1 << 17  # int64 items per leaf: 1 MiB
SCATTERED = 4
ROUND_TIMEOUT = 120.0
IDLE_TIMEOUT = 60.0
RSS_GOAL = 0.05
TRIM_THRESHOLD = 128 << 10

WORKER_MAIN = """
import sys, lorvik
w = lorvik.Worker(sys.argv[1], nthreads=int(sys.argv[2]), memory_limit=int(sys.argv[3]), spill_dir=sys.argv[4])
print(w.address, flush=True)
w.wait_closed()
"""


def inc(x):
    return x + 1


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def sample(pid):
    fds, threads = cc.proc_counts(pid)
    return {"rss": rss_bytes(pid), "fds": fds, "threads": threads}


def error_lines(paths):
    count, first = 0, []
    for p in paths:
        with open(p, errors="replace") as f:
            for line in f:
                if " ERROR " in line or line.startswith("Traceback"):
                    count += 1
                    if len(first) < 5:
                        first.append(f"{os.path.basename(p)}: {line.rstrip()[:200]}")
    return count, first


class Soak:
    def __init__(self, workdir, allocator_default=False):
        self.workdir = workdir
        self.allocator_default = allocator_default
        self.scheduler = None
        self.workers = []
        self.logs = []
        self.client = None
        self.rounds = 0
        self.tasks = 0

    def start(self):
        import lorvik

        env = {"NO_COLOR": "1"}
        # glibc raises its mmap threshold to the largest block freed, so once
        # the first 1 MiB arrays are freed later ones come from the heap, which
        # keeps tens of MB per process through the first minutes (bounded:
        # the figures level off after about ten). Any trim threshold set turns
        # that off; set one (unless the caller did) so that growth here is
        # ours and not the allocator's warming. --allocator-default measures
        # the untuned allocator instead.
        if not self.allocator_default and "LORVIK_MALLOC_TRIM_THRESHOLD_BYTES" not in os.environ:
            env["LORVIK_MALLOC_TRIM_THRESHOLD_BYTES"] = str(TRIM_THRESHOLD)
        self.scheduler = cc.SchedulerProcess(self.workdir, env)
        self.logs.append(os.path.join(self.workdir, "scheduler.log"))
        spill = os.path.join(self.workdir, "spill")
        os.makedirs(spill, exist_ok=True)
        for i in range(NWORKERS):
            path = os.path.join(self.workdir, f"worker{i}.log")
            log = open(path, "w")
            self.logs.append(path)
            proc = subprocess.Popen([sys.executable, "-c", WORKER_MAIN, self.scheduler.address, str(NTHREADS),
                                     str(MEMORY_LIMIT), spill], stdout=subprocess.PIPE, stderr=log, text=True,
                                    env=cc._child_env(env))
            log.close()
            self.workers.append(proc)
        for proc in self.workers:
            if not cc.read_line(proc, cc.START_TIMEOUT):
                raise RuntimeError("a worker did not start")
        self.client = lorvik.Client(self.scheduler.address, connect_timeout=10)

    def round(self):
        import numpy as np

        c = self.client
        r = self.rounds = self.rounds + 1
        squares = c.map(inc, range(MAP_SIZE))
        tasks, root = cc.tree_graph(f"soak-r{r}", r, LEAVES, BLOCK)
        [total] = c.submit_graph(tasks, [root])
        data = c.scatter({f"soak-r{r}-data{i}": np.full(BLOCK, i + r) for i in range(SCATTERED)})
        parts = [c.submit(cc.scaled_total, d, 2) for d in data.values()]
        summed = c.submit(cc.add, *parts)
        if c.gather(squares, timeout=ROUND_TIMEOUT) != list(range(1, MAP_SIZE + 1)):
            raise RuntimeError(f"round {r}: map results differ")
        if total.result(timeout=ROUND_TIMEOUT) != cc.tree_expected(r, LEAVES, BLOCK):
            raise RuntimeError(f"round {r}: tree total differs")
        want = sum(BLOCK * (i + r) * 2 for i in range(SCATTERED))
        if summed.result(timeout=ROUND_TIMEOUT) != want:
            raise RuntimeError(f"round {r}: scattered sum differs")
        self.tasks += MAP_SIZE + len(tasks) + SCATTERED + 1
        del squares, total, data, parts, summed

    def wait_idle(self):
        deadline = time.monotonic() + IDLE_TIMEOUT
        while time.monotonic() < deadline:
            text = self.scheduler.stall_snapshot()
            if text.startswith("state: tasks=0 "):
                return
            time.sleep(0.2)
        raise RuntimeError("the cluster did not go idle: " + text.splitlines()[0])

    def samples(self):
        out = {"scheduler": sample(self.scheduler.proc.pid)}
        for i, proc in enumerate(self.workers):
            if proc.poll() is not None:
                raise RuntimeError(f"worker {i} ended with {proc.returncode}")
            out[f"w{i}"] = sample(proc.pid)
        return out

    def close(self):
        if self.client is not None:
            try:
                self.client.close()
            except Exception:
                pass
        if self.scheduler is not None:
            self.scheduler.close()
        for proc in self.workers:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
            cc.kill_process(proc)


def line(minute, s, soak):
    parts = [f"minute {minute:>3}: rounds={soak.rounds} tasks={soak.tasks}"]
    for name, v in s.items():
        parts.append(f"{name} rss={v['rss'] / 1e6:.1f}MB fds={v['fds']} threads={v['threads']}")
    return " | ".join(parts)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--allocator-default", action="store_true",
                    help="leave the allocator's trim threshold unset (its warm-up then shows as growth)")
    args = ap.parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="lorvik-soak-")
    soak = Soak(workdir, args.allocator_default)
    ok = False
    try:
        soak.start()
        start = time.monotonic()
        history = []
        minute = 0
        while True:
            soak.round()
            elapsed = time.monotonic() - start
            if elapsed >= (minute + 1) * 60 or elapsed >= args.minutes * 60:
                soak.wait_idle()
                minute += 1
                s = soak.samples()
                history.append(s)
                print(line(minute, s, soak), flush=True)
                if elapsed >= args.minutes * 60:
                    break
        first, last = history[0], history[-1]
        ok = True
        print(f"growth from minute 1 to minute {minute}:", flush=True)
        for name in last:
            a, b = first[name], last[name]
            growth = (b["rss"] - a["rss"]) / a["rss"]
            flat = b["fds"] == a["fds"] and b["threads"] == a["threads"]
            met = growth < RSS_GOAL and flat
            ok = ok and met
            print(f"  {name}: rss {a['rss'] / 1e6:.1f}MB -> {b['rss'] / 1e6:.1f}MB ({growth * 100:+.2f}%), "
                  f"fds {a['fds']} -> {b['fds']}, threads {a['threads']} -> {b['threads']}"
                  f"{'' if met else '  (goal missed)'}", flush=True)
    finally:
        soak.close()
        count, first_errors = error_lines(soak.logs)
        print(f"error lines: {count}", flush=True)
        for e in first_errors:
            print(f"  {e}", flush=True)
        ok = ok and count == 0
        print(f"soak {'met its goals' if ok else 'missed a goal'}; logs in {workdir}", flush=True)
        if ok:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
