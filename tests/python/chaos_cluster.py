"""A cluster under faults: a TCP scheduler in a process of its own, worker
processes that reach it and each other only through fault-injecting proxies,
and a client in this process running a mixed workload while a seeded
schedule kills, freezes and cuts them off.

One seed is one run (`run_seed`): the cluster comes up, a warm-up round fixes
the scheduler's descriptors and threads, the faults run while the workload
repeats, then one last round runs without faults. Every result must be
exact, every round finish within its bound, and afterwards the scheduler must
be back where it was: no task processing, a stall snapshot with nothing in
it, the same descriptors and threads.

Run as a script it sweeps seeds and prints one line per seed:

    python3 tests/python/chaos_cluster.py [--seeds N] [--first F] [--duration S]
"""

import argparse
import collections
import json
import os
import random
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
# Run as a script: the package of the development build, as the tests use it.
if not os.environ.get("LORVIK_TEST_INSTALLED"):
    _build = os.path.abspath(os.path.join(HERE, "..", "..", os.environ.get("LORVIK_BUILD_DIR", "build"), "python"))
    if _build not in sys.path:
        sys.path.insert(0, _build)

from fault_proxy import ProxyHub  # noqa: E402

NWORKERS = 4
NTHREADS = 2
# Small enough that the tree reduction's blocks spill: with the fractions
# below a worker spills once it manages about 8 MiB.
MEMORY_LIMIT = 192 << 20
WORKER_ENV = {"LORVIK_SPILL_FRACTION": "0.04", "LORVIK_SPILL_TARGET_FRACTION": "0.02"}
# A value whose write completed before its connection was cut is lost without
# a report from either side (no acknowledgement between peers): the transfer
# lease is what fails and retries it, after this long.
# Its log keeps warnings and the worker removals the scattered data may be
# lost with.
SCHEDULER_ENV = {"LORVIK_TRANSFER_TIMEOUT": "10s", "NO_COLOR": "1",
                 "LORVIK_LOG": "warn,lorvik_core::scheduler::state=info"}
if os.environ.get("CHAOS_WORKER_LOG"):
    WORKER_ENV["LORVIK_LOG"] = os.environ["CHAOS_WORKER_LOG"]
BLOCK = 1 << 18  # int64 items per tree leaf: 2 MiB
LEAVES = 32
MAP_SIZE = 200
SCATTERED = 6
# Bounds. A round under faults may be slow (a frozen worker holds its tasks
# until it is removed or thawed) but never this slow; the last round, with
# every fault over, gets less.
ROUND_TIMEOUT = 90.0
FINAL_TIMEOUT = 60.0
SETTLE_TIMEOUT = 30.0
START_TIMEOUT = 30.0
# Worker departures the scattered data may be lost to before a round gives up
# re-scattering it.
RESCATTER_LIMIT = 8


class ChaosFailure(AssertionError):
    pass


class ChaosLoss(ChaosFailure):
    """A result that is wrong, or erred where it should not have."""


# ---- the task functions (imported by the workers from this module) -----------


def offset_square(x, offset):
    return x * x + offset


def make_block(i, n, offset):
    import numpy as np

    return np.arange(n, dtype=np.int64) * (i + 1) + offset


def add_blocks(a, b):
    return a + b


def block_total(a):
    return int(a.sum())


def scaled_total(a, factor):
    return int(a.sum()) * factor


def add(*xs):
    return sum(xs)


class FlakyError(ValueError):
    pass


def flaky(x, attempt, label):
    if attempt == 0:
        raise FlakyError(f"{label} failed on attempt 0")
    return x * 10 + attempt


# ---- processes ---------------------------------------------------------------


def _child_env(extra=None):
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra or {})
    return env


SCHEDULER_MAIN = """
import json, sys, lorvik
s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
print(json.dumps({"address": s.address}), flush=True)
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "stall":
        print(json.dumps({"stall": lorvik._lorvik._stall_snapshot(s, 10.0)}), flush=True)
    elif cmd == "quit":
        break
s.close()
print(json.dumps({"closed": True}), flush=True)
"""

WORKER_MAIN = """
import sys, lorvik
scheduler, listen, contact, limit, nthreads, spill = sys.argv[1:]
w = lorvik._lorvik._worker_behind(scheduler, contact, nthreads=int(nthreads), listen_address=listen,
                                  memory_limit=int(limit) or None, connect_timeout=10, spill_dir=spill)
print(w.address, flush=True)
w.wait_closed()
"""


def read_line(proc, timeout):
    """One line of the process's output within `timeout`, else None."""
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    try:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if sel.select(min(0.2, max(0.0, deadline - time.monotonic()))):
                return proc.stdout.readline()
            if proc.poll() is not None:
                return None
        return None
    finally:
        sel.close()


def kill_process(proc):
    if proc is None:
        return
    try:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.kill()
        proc.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    for f in (proc.stdin, proc.stdout):
        if f is not None:
            try:
                f.close()
            except OSError:
                pass


def proc_counts(pid):
    """(open descriptors, threads) of a live process."""
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SchedulerProcess:
    def __init__(self, workdir, env=None):
        self.log = open(os.path.join(workdir, "scheduler.log"), "w")
        self.proc = subprocess.Popen([sys.executable, "-c", SCHEDULER_MAIN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     env=_child_env(SCHEDULER_ENV if env is None else env))
        self.lock = threading.Lock()
        reply = self.read_reply(START_TIMEOUT)
        if reply is None:
            raise ChaosFailure("scheduler did not start")
        self.address = reply["address"]

    def read_reply(self, timeout):
        """The process's next reply (a JSON line; other output is passed over)."""
        deadline = time.monotonic() + timeout
        while True:
            line = read_line(self.proc, max(0.1, deadline - time.monotonic()))
            if not line:
                return None
            if line.startswith("{"):
                return json.loads(line)

    def stall_snapshot(self):
        with self.lock:
            self.proc.stdin.write("stall\n")
            self.proc.stdin.flush()
            reply = self.read_reply(15.0)
        if reply is None:
            raise ChaosFailure("scheduler did not answer for its stall snapshot")
        text = reply["stall"]
        if text is None:
            raise ChaosFailure("scheduler thread did not build its stall snapshot in time")
        return text

    def counts(self):
        return proc_counts(self.proc.pid)

    def close(self):
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.read_reply(15.0)
                self.proc.wait(timeout=10)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            pass
        kill_process(self.proc)
        self.log.close()


class WorkerSlot:
    """One place in the cluster; each incarnation is a fresh process with
    fresh proxies in front of its scheduler link and its peer port."""

    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.proc = None
        self.sched_proxy = None
        self.peer_proxy = None
        self.address = None  # set once the incarnation printed it
        self.started_at = 0.0
        self.incarnation = 0
        self.frozen_until = 0.0
        self.log = None

    def start(self):
        c = self.cluster
        self.incarnation += 1
        port = free_port()
        listen = f"127.0.0.1:{port}"
        self.sched_proxy = c.hub.add(f"w{self.index}.{self.incarnation}-sched", c.scheduler.address)
        self.peer_proxy = c.hub.add(f"w{self.index}.{self.incarnation}-peer", listen)
        self.log = open(os.path.join(c.workdir, f"worker{self.index}.{self.incarnation}.log"), "w")
        args = [self.sched_proxy.address, listen, self.peer_proxy.address, str(MEMORY_LIMIT), str(NTHREADS),
                c.spill_dir]
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER_MAIN, *args], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, env=_child_env(WORKER_ENV))
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.address = None
        self.started_at = time.monotonic()
        self.frozen_until = 0.0

    def poll_started(self):
        """Whether the incarnation is up; reads its address when it is."""
        if self.address is not None:
            return True
        try:
            line = self.proc.stdout.readline()
        except (OSError, ValueError):
            line = ""
        if line:
            self.address = line.strip()
            return True
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def retire(self):
        """Kills the incarnation and takes its proxies away."""
        kill_process(self.proc)
        for p in (self.sched_proxy, self.peer_proxy):
            if p is not None:
                try:
                    self.cluster.hub.remove(p)
                except Exception:  # the hub may be closing
                    pass
        self.sched_proxy = self.peer_proxy = None
        if self.log is not None:
            self.log.close()
            self.log = None
        self.proc = None
        self.address = None


class Cluster:
    def __init__(self, seed, workdir):
        self.seed = seed
        self.workdir = workdir
        self.spill_dir = os.path.join(workdir, "spill")
        os.makedirs(self.spill_dir, exist_ok=True)
        self.hub = ProxyHub(seed)
        self.scheduler = None
        self.slots = []
        self.lock = threading.Lock()
        # Worker incarnations that ended (killed, cut off or closed), with the
        # time each was noticed: scattered data may be lost to them.
        self.departures = []
        self.replacements = 0

    def start(self):
        self.scheduler = SchedulerProcess(self.workdir)
        self.slots = [WorkerSlot(self, i) for i in range(NWORKERS)]
        for s in self.slots:
            s.start()
        deadline = time.monotonic() + START_TIMEOUT
        while not all(s.poll_started() for s in self.slots):
            if time.monotonic() > deadline:
                raise ChaosFailure("workers did not start")
            for s in self.slots:
                if not s.alive():
                    s.retire()
                    s.start()
            time.sleep(0.05)

    def supervise(self):
        """Replaces ended incarnations and ones that never came up."""
        with self.lock:
            now = time.monotonic()
            for s in self.slots:
                if s.frozen_until and now >= s.frozen_until:
                    self.thaw(s)
                if s.alive():
                    if s.address is None and not s.poll_started() and now - s.started_at > START_TIMEOUT:
                        s.retire()
                        s.start()
                    continue
                if s.address is not None:
                    self.departures.append(now)
                s.retire()
                s.start()
                self.replacements += 1

    def thaw(self, slot):
        slot.frozen_until = 0.0
        if slot.alive():
            slot.proc.send_signal(signal.SIGCONT)

    def thaw_all(self):
        with self.lock:
            for s in self.slots:
                if s.frozen_until:
                    self.thaw(s)

    def all_up(self):
        with self.lock:
            return all(s.alive() and s.poll_started() for s in self.slots)

    def any_up(self):
        with self.lock:
            return any(s.alive() and s.poll_started() for s in self.slots)

    def departures_since(self, t):
        """Workers gone since monotonic time `t`: ended processes, and
        workers the scheduler removed (cut off or frozen too long)."""
        with self.lock:
            ended = sum(1 for d in self.departures if d >= t)
        since = time.time() - (time.monotonic() - t)
        removed = 0
        with open(os.path.join(self.workdir, "scheduler.log"), errors="replace") as f:
            for line in f:
                if "Removing worker" in line and log_time(line) >= since:
                    removed += 1
        return ended + removed

    def close(self):
        for s in self.slots:
            try:
                s.retire()
            except Exception:
                pass
        if self.scheduler is not None:
            self.scheduler.close()
        self.hub.close()


# ---- the fault schedule --------------------------------------------------------

# kind -> weight
FAULT_KINDS = {
    "kill": 2.0,
    "freeze": 1.5,
    "delay": 2.0,
    "stall": 1.5,
    "oneway": 1.5,
    "peer_reset": 1.5,
    "peer_cut": 1.5,
    "sched_reset": 1.0,
    "sched_cut": 1.0,
}


def fault_schedule(seed, duration, rate=1.2):
    """[(offset seconds, kind, slot index, parameters)] for one seed."""
    rng = random.Random(seed)
    kinds, weights = zip(*FAULT_KINDS.items())
    events = []
    t = rng.uniform(0.2, 1.0)
    while t < duration:
        kind = rng.choices(kinds, weights)[0]
        params = {
            "link": rng.choice(("sched", "peer")),
            "direction": rng.choice(("up", "down")),
            "seconds": round(rng.uniform(0.02, 0.2), 3),
            "duration": round(rng.uniform(0.5, 3.0), 2),
        }
        events.append((round(t, 2), kind, rng.randrange(NWORKERS), params))
        t += rng.expovariate(rate)
    return events


class FaultRunner(threading.Thread):
    """Runs the schedule and keeps the cluster supervised until stopped."""

    def __init__(self, cluster, schedule):
        super().__init__(name="chaos-faults", daemon=True)
        self.cluster = cluster
        self.schedule = schedule
        self.counts = collections.Counter()
        self.faults_over = threading.Event()
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            start = time.monotonic()
            pending = list(self.schedule)
            while not self.stop.is_set():
                now = time.monotonic() - start
                while pending and pending[0][0] <= now:
                    _, kind, index, params = pending.pop(0)
                    self.inject(kind, self.cluster.slots[index], params)
                if not pending and not self.faults_over.is_set():
                    # Faults still under way end with the schedule.
                    self.cluster.thaw_all()
                    self.cluster.hub.calm()
                    self.faults_over.set()
                self.cluster.supervise()
                self.stop.wait(0.05)
        except Exception as e:  # reported by the run
            self.error = e
            self.faults_over.set()

    def inject(self, kind, slot, p):
        c = self.cluster
        with c.lock:
            if not slot.alive() or slot.address is None:
                return  # not up yet: the fault would hit nothing
            if kind == "kill":
                slot.proc.send_signal(signal.SIGKILL)
                self.counts[kind] += 1
                return
            if kind == "freeze":
                if slot.frozen_until:
                    return
                slot.proc.send_signal(signal.SIGSTOP)
                slot.frozen_until = time.monotonic() + p["duration"] + 1.0
                self.counts[kind] += 1
                return
            proxy = slot.sched_proxy if p["link"] == "sched" else slot.peer_proxy
            if kind.startswith("sched_"):
                proxy = slot.sched_proxy
            elif kind.startswith("peer_"):
                proxy = slot.peer_proxy
        hub = c.hub
        if kind == "delay":
            hit = hub.fault(proxy, "delay", seconds=p["seconds"], duration=p["duration"])
        elif kind == "stall":
            hit = hub.fault(proxy, "stall", duration=p["duration"])
        elif kind == "oneway":
            hit = hub.fault(proxy, "stall", directions=(p["direction"],), duration=p["duration"])
        elif kind.endswith("_reset"):
            hit = hub.fault(proxy, "reset")
        else:
            hit = hub.fault(proxy, "cut", directions=(p["direction"],), duration=p["duration"])
        if hit:
            self.counts[kind] += 1


# ---- the workload ------------------------------------------------------------


def placeholder(key):
    from types import SimpleNamespace

    ns = SimpleNamespace()
    ns.__lorvik_future_key__ = key
    return ns


def run_spec(func, *args):
    import pickle

    from lorvik import _lorvik as native

    return native._encode_run_spec(native._dumps_func(func), pickle.dumps(args))


def tree_graph(prefix, offset, leaves=LEAVES, block=BLOCK):
    """A pairwise reduction of `leaves` blocks ending in their total."""
    tasks = []
    level = []
    for i in range(leaves):
        k = f"{prefix}-leaf-{i}"
        tasks.append((k, run_spec(make_block, i, block, offset), [], 0))
        level.append(k)
    depth = 0
    while len(level) > 1:
        depth += 1
        nxt = []
        for i in range(0, len(level) - 1, 2):
            k = f"{prefix}-sum-{depth}-{i // 2}"
            a, b = level[i], level[i + 1]
            tasks.append((k, run_spec(add_blocks, placeholder(a), placeholder(b)), [a, b], depth))
            nxt.append(k)
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    root = f"{prefix}-total"
    tasks.append((root, run_spec(block_total, placeholder(level[0])), [level[0]], depth + 1))
    return tasks, root


def tree_expected(offset, leaves=LEAVES, block=BLOCK):
    base = block * (block - 1) // 2
    return sum(base * (i + 1) + offset * block for i in range(leaves))


def flaky_graph(prefix, attempt):
    a, b, c = f"{prefix}-a{attempt}", f"{prefix}-b{attempt}", f"{prefix}-c{attempt}"
    tasks = [
        (a, run_spec(add, 1, 2), [], 0),
        (b, run_spec(flaky, placeholder(a), attempt, prefix), [a], 1),
        (c, run_spec(add, placeholder(b), 5), [b], 2),
    ]
    return tasks, c


class Workload:
    def __init__(self, client, cluster):
        self.client = client
        self.cluster = cluster
        self.rounds = 0
        self.rescatters = 0

    def round(self, timeout):
        import numpy as np

        c = self.client
        r = self.rounds = self.rounds + 1
        deadline = time.monotonic() + timeout

        def left():
            return max(0.1, deadline - time.monotonic())

        prefix = f"s{self.cluster.seed}-r{r}"
        squares = c.map(offset_square, range(MAP_SIZE), [r] * MAP_SIZE)
        tasks, root = tree_graph(prefix + "-tree", r)
        [total] = c.submit_graph(tasks, [root])
        flaky_tasks, flaky_out = flaky_graph(prefix + "-flaky", 0)
        [flaky0] = c.submit_graph(flaky_tasks, [flaky_out])
        scattered_total = self.scattered(prefix, r, left)

        got = fetch(r, "the map", lambda: c.gather(squares, timeout=left()))
        want = [x * x + r for x in range(MAP_SIZE)]
        if got != want:
            raise ChaosLoss(f"round {r}: map results differ at {first_difference(got, want)}")
        got = fetch(r, "the tree", lambda: total.result(timeout=left()))
        if got != tree_expected(r):
            raise ChaosLoss(f"round {r}: tree total {got} != {tree_expected(r)}")
        try:
            got = flaky0.result(timeout=left())
            raise ChaosLoss(f"round {r}: the failing graph gave {got!r}")
        except FlakyError as e:
            if str(e) != f"{prefix}-flaky failed on attempt 0":
                raise ChaosLoss(f"round {r}: the failing graph raised {e!r}") from e
        except (TimeoutError, ChaosFailure):
            raise
        except Exception as e:
            raise ChaosLoss(f"round {r}: the failing graph raised {e!r}") from e
        flaky_tasks, flaky_out = flaky_graph(prefix + "-flaky", 1)
        [flaky1] = c.submit_graph(flaky_tasks, [flaky_out])
        got = fetch(r, "the retried graph", lambda: flaky1.result(timeout=left()))
        if got != 36:
            raise ChaosLoss(f"round {r}: the retried graph gave {got!r}")
        if scattered_total != sum(int(np.full(1000, i + r).sum()) * 3 for i in range(SCATTERED)):
            raise ChaosLoss(f"round {r}: scattered total {scattered_total}")
        del squares, total, flaky0, flaky1

    def scattered(self, prefix, r, left):
        """Scatters arrays and sums them through tasks. Scattered data cannot
        be recomputed: when its holder went, it is scattered again, and only
        then."""
        import numpy as np

        c = self.client
        for attempt in range(RESCATTER_LIMIT + 1):
            since = time.monotonic()
            data = c.scatter({f"{prefix}-data{attempt}-{i}": np.full(1000, i + r) for i in range(SCATTERED)})
            parts = total = None
            try:
                # A scatter the scheduler refused (no worker registered at
                # that moment) stores nothing, and a task given its keys
                # waits for them for ever: the values are seen stored first.
                for d in data.values():
                    d.result(timeout=left())
                parts = [c.submit(scaled_total, d, 3) for d in data.values()]
                total = c.submit(add, *parts)
                return total.result(timeout=left())
            except (TimeoutError, ChaosFailure):
                raise
            except Exception as e:
                if not re.search(r"Scattered data .* was lost (before reaching a worker|after worker receipt)"
                                 r"|No workers available for scatter", str(e)):
                    raise ChaosLoss(f"round {r}: the scattered sum raised {e!r}") from e
                # Lost with its holder only, or refused with every worker
                # gone: some worker must have gone.
                time.sleep(0.5)
                if self.cluster.departures_since(since - 1.0) == 0:
                    raise ChaosLoss(f"round {r}: scattered data lost with no worker gone: {e}") from e
                self.rescatters += 1
                if "No workers available" in str(e):
                    wait_until(lambda: [] if self.cluster.any_up() else ["none"], min(left(), START_TIMEOUT))
            finally:
                del data, parts, total
        raise ChaosFailure(f"round {r}: scattered data lost {RESCATTER_LIMIT + 1} times")


def fetch(r, what, get):
    """A result; an error other than a time-out is a lost result."""
    try:
        return get()
    except (TimeoutError, ChaosFailure):
        raise
    except Exception as e:
        raise ChaosLoss(f"round {r}: {what} raised {e!r}") from e


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"{i}: {g!r} != {w!r}"
    return f"length {len(got)} != {len(want)}"


# ---- checks after the faults ---------------------------------------------------

# Sections of the stall snapshot that name something stuck.
STUCK_SECTIONS = ("validation_error", "pending_transfer_invariants", "pending_transfer_orphans",
                  "pending_transfer_started_samples", "suspect_workers", "pending_transfer_groups",
                  "processing_missing_transfers", "processing_with_remote_deps", "ready_waiting_samples")


def snapshot_problems(text, idle):
    """What the snapshot shows stuck; with `idle`, also any task or transfer
    left at all."""
    problems = [line for line in text.splitlines() if line.split(":", 1)[0] in STUCK_SECTIONS]
    state = re.search(r"^state: (.*)$", text, re.M)
    if not state:
        return problems + ["no state line"]
    fields = dict(kv.split("=") for kv in state.group(1).split())
    busy = ["queued", "pending_transfers", "pending_bytes", "total_pending_bytes", "pending_incoming_count",
            "outbound_queued", "outbound_bytes"] + (["tasks"] if idle else [])
    problems += [f"{k}={fields[k]}" for k in busy if fields.get(k) != "0"]
    if fields.get("workers") != str(NWORKERS):
        problems.append(f"workers={fields.get('workers')}")
    in_table = False
    for line in text.splitlines():
        if line.startswith("workers: addr"):
            in_table = True
            continue
        if in_table and line.startswith("  ") and not line.startswith("  ..."):
            cols = line.split()
            if cols[1] != "0":
                problems.append(f"{cols[0]} sched_proc={cols[1]}")
        else:
            in_table = False
    return problems


def wait_until(check, timeout, interval=0.25):
    """Polls `check` (returns a list of problems) until it returns none;
    the last problems when the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        problems = check()
        if not problems or time.monotonic() > deadline:
            return problems
        time.sleep(interval)


def processing_tasks(client):
    state = client.get_scheduler_state()
    return [t for t in state["tasks"] if t["state"].lower() == "processing"]


# ---- the host -----------------------------------------------------------------


def host_memory_stall(pressure="/proc/pressure/memory", vmstat="/proc/vmstat"):
    """(seconds in which every running task of the host waited for memory, OOM
    kills), both since boot; None for what the kernel does not tell. A host
    short of memory stops every process of a seed at once for as long as it
    reclaims: the scheduler's tick and the workers' sends included."""
    stalled = kills = None
    try:
        with open(pressure) as f:
            for line in f:
                if line.startswith("full "):
                    fields = dict(kv.split("=", 1) for kv in line.split()[1:])
                    stalled = int(fields["total"]) / 1e6
    except (OSError, KeyError, ValueError):
        pass
    try:
        with open(vmstat) as f:
            for line in f:
                name, _, value = line.partition(" ")
                if name == "oom_kill":
                    kills = int(value)
    except (OSError, ValueError):
        pass
    return stalled, kills


def host_stall_during(before, after):
    """What the host went through between two host_memory_stall() readings:
    " host_mem_stall=..s oom_kills=.." for a line, empty when nothing."""
    (s0, k0), (s1, k1) = before, after
    stalled = s1 - s0 if s0 is not None and s1 is not None else 0.0
    kills = k1 - k0 if k0 is not None and k1 is not None else 0
    if stalled < HOST_STALL_NOTED and kills == 0:
        return ""
    return f" host_mem_stall={stalled:.1f}s oom_kills={kills}"


# A seed that saw this much host memory stall says so on its line: a stuck seed
# then shows the host, not the cluster, stopped.
HOST_STALL_NOTED = 1.0


# ---- one seed ----------------------------------------------------------------


class SeedResult:
    def __init__(self, seed):
        self.seed = seed
        self.ok = False
        self.stuck = False
        self.lost = 0
        self.reason = ""
        self.faults = collections.Counter()
        self.rounds = 0
        self.rescatters = 0
        self.replacements = 0
        self.elapsed = 0.0
        self.phases = {}  # phase -> seconds
        self.lease_expiries = 0  # transfers failed by their lease, not by a report
        self.host = ""  # host memory stall during the seed, as host_stall_during() gives it
        self.workdir = None

    def line(self):
        faults = " ".join(f"{k}={v}" for k, v in sorted(self.faults.items()))
        head = "ok" if self.ok else ("STUCK" if self.stuck else "FAIL")
        phases = " ".join(f"{k}={v:.1f}s" for k, v in self.phases.items())
        text = (f"seed {self.seed} {head} {self.elapsed:.1f}s ({phases}) rounds={self.rounds}"
                f" faults={sum(self.faults.values())} [{faults}] replaced={self.replacements}"
                f" rescattered={self.rescatters} leases={self.lease_expiries}{self.host}")
        if not self.ok:
            text += f" :: {self.reason.splitlines()[0] if self.reason else ''} (see {self.workdir})"
        return text


def run_seed(seed, duration=6.0, keep_workdir=False):
    import lorvik

    result = SeedResult(seed)
    workdir = tempfile.mkdtemp(prefix=f"lorvik-chaos-{seed}-")
    result.workdir = workdir
    os.environ.setdefault("LORVIK_DEATH_DUMP_DIR", os.path.join(workdir, "dumps"))
    host_before = host_memory_stall()
    start = time.monotonic()
    cluster = Cluster(seed, workdir)
    faults = None
    client = None
    try:
        cluster.start()
        client = lorvik.Client(cluster.scheduler.address, connect_timeout=10)
        workload = Workload(client, cluster)
        workload.round(ROUND_TIMEOUT)  # warm-up: every lazily made thread exists now
        problems = wait_until(lambda: snapshot_problems(cluster.scheduler.stall_snapshot(), idle=True),
                              SETTLE_TIMEOUT)
        if problems:
            raise ChaosFailure(f"warm-up left {problems}")
        baseline = cluster.scheduler.counts()

        phase = start

        def lap(name):
            nonlocal phase
            now = time.monotonic()
            result.phases[name] = now - phase
            phase = now

        lap("start")
        faults = FaultRunner(cluster, fault_schedule(seed, duration))
        faults.start()
        while not faults.faults_over.is_set():
            workload.round(ROUND_TIMEOUT)
        if faults.error:
            raise faults.error
        lap("faults")
        # Every fault is over: the cluster heals, then one more round.
        if wait_until(lambda: [] if cluster.all_up() else ["down"], START_TIMEOUT):
            raise ChaosFailure("workers did not come back after the faults")
        lap("heal")
        workload.round(FINAL_TIMEOUT)
        lap("last")
        leftover = processing_tasks(client)
        if leftover:
            raise ChaosFailure(f"tasks left processing: {[t.get('key') for t in leftover][:10]}")
        problems = wait_until(lambda: snapshot_problems(cluster.scheduler.stall_snapshot(), idle=True),
                              SETTLE_TIMEOUT)
        if problems:
            raise ChaosFailure(f"stall snapshot not empty: {problems}")
        counts = None

        def counts_back():
            nonlocal counts
            counts = cluster.scheduler.counts()
            return [] if counts == baseline else [counts]

        if wait_until(counts_back, SETTLE_TIMEOUT):
            raise ChaosFailure(f"scheduler descriptors and threads {counts} != {baseline} before the faults")
        lap("settle")
        result.ok = True
    except TimeoutError as e:
        result.stuck = True
        result.reason = f"timed out: {e}"
        result.reason += "\n" + diagnose(cluster, client)
    except ChaosFailure as e:
        result.reason = str(e)
        result.lost += isinstance(e, ChaosLoss)
        result.reason += "\n" + diagnose(cluster, client)
    except Exception as e:
        result.reason = "".join(traceback.format_exception(e)).strip()
        result.reason += "\n" + diagnose(cluster, client)
    finally:
        if faults is not None:
            faults.stop.set()
            faults.join(10)
            result.faults = faults.counts
        result.replacements = cluster.replacements
        result.lease_expiries = count_lines(os.path.join(workdir, "scheduler.log"), "transfer timed out after")
        if client is not None:
            result.rounds = workload.rounds
            result.rescatters = workload.rescatters
            try:
                client.close()
            except Exception:
                pass
        cluster.close()
        result.elapsed = time.monotonic() - start
        result.host = host_stall_during(host_before, host_memory_stall())
        if result.ok and not keep_workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        if not result.ok or keep_workdir:
            with open(os.path.join(workdir, "diagnosis.txt"), "w") as f:
                f.write(result.line() + "\n" + result.reason + "\n")
            with open(os.path.join(workdir, "proxy.log"), "w") as f:
                f.write("\n".join(cluster.hub.events) + "\n")
    return result


def log_time(line):
    """The time of a log line ("2026-01-02T03:04:05.678901Z ..."), 0 if none."""
    import datetime

    try:
        stamp = line.split(" ", 1)[0].rstrip("Z")
        return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return 0.0


def count_lines(path, text):
    try:
        with open(path, errors="replace") as f:
            return sum(text in line for line in f)
    except OSError:
        return 0


def diagnose(cluster, client):
    """What the scheduler and the logs say, for a failed seed."""
    parts = []
    try:
        if cluster.scheduler is not None and cluster.scheduler.proc.poll() is None:
            parts.append("stall snapshot:\n" + cluster.scheduler.stall_snapshot())
    except Exception as e:
        parts.append(f"no stall snapshot: {e!r}")
    try:
        if client is not None:
            parts.append(client.dump_state()[:4000])
    except Exception as e:
        parts.append(f"no state dump: {e!r}")
    parts.append(f"logs in {cluster.workdir}")
    return "\n".join(parts)


def seed_in_child(seed, duration, keep, timeout):
    """Runs one seed in a process of its own; its line and figures, as a SeedResult."""
    cmd = [sys.executable, os.path.abspath(__file__), "--seeds", "1", "--first", str(seed),
           "--duration", str(duration), "--report"] + (["--keep"] if keep else [])
    r = SeedResult(seed)
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        # The child's own bounds failed to end it: the run counts as stuck.
        r.stuck = True
        r.reason = f"seed's process ran past {timeout:.0f}s"
        tail = (e.stdout or b"")[-2000:]
        r.workdir = tail.decode(errors="replace") if isinstance(tail, bytes) else tail
        return r, ""
    report = None
    for text in out.stdout.splitlines():
        if text.startswith("{") and '"report"' in text:
            report = json.loads(text)["report"]
    if report is None:
        r.reason = f"seed's process ended ({out.returncode}) without its report: {out.stdout[-2000:]}"
        return r, ""
    r.ok, r.stuck, r.lost = report["ok"], report["stuck"], report["lost"]
    r.lease_expiries = report["lease_expiries"]
    r.host = report.get("host", "")
    r.faults.update(report["faults"])
    return r, report["line"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--duration", type=float, default=8.0, help="seconds of faults per seed")
    ap.add_argument("--keep", action="store_true", help="keep every seed's folder (logs, proxy events)")
    ap.add_argument("--jobs", type=int, default=1, help="seeds run at once, each in a process of its own (1..8)")
    ap.add_argument("--report", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if not 1 <= args.jobs <= 8:
        ap.error("--jobs must be from 1 to 8")
    totals = collections.Counter()
    failed = stuck = lost = leases = host_stalled = 0

    def count(r, line):
        nonlocal failed, stuck, lost, leases, host_stalled
        print(line or r.line(), flush=True)
        totals.update(r.faults)
        failed += not r.ok
        host_stalled += not r.ok and bool(r.host)
        stuck += r.stuck
        lost += r.lost
        leases += r.lease_expiries

    seeds = range(args.first, args.first + args.seeds)
    if args.jobs == 1:
        for seed in seeds:
            r = run_seed(seed, args.duration, keep_workdir=args.keep)
            if args.report:
                print(json.dumps({"report": {"line": r.line(), "ok": r.ok, "stuck": r.stuck, "lost": r.lost,
                                             "lease_expiries": r.lease_expiries, "host": r.host,
                                             "faults": dict(r.faults)}}),
                      flush=True)
                continue
            count(r, None)
    else:
        import concurrent.futures

        # A seed's own bounds end it well within this; past it the seed is stuck.
        timeout = 10 * args.duration + 600
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = [pool.submit(seed_in_child, seed, args.duration, args.keep, timeout) for seed in seeds]
            for run in concurrent.futures.as_completed(runs):
                count(*run.result())
    if args.report:
        return 0
    faults = " ".join(f"{k}={v}" for k, v in sorted(totals.items()))
    print(f"seeds={args.seeds} failed={failed} stuck={stuck} lost={lost} faults={sum(totals.values())} [{faults}]"
          f" lease_expiries={leases} failed_in_host_memory_stall={host_stalled}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    # The task functions must be this module's, not __main__'s, for the
    # workers to import them (and for FlakyError to be the class raised).
    import chaos_cluster

    sys.exit(chaos_cluster.main())
