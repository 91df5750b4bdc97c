"""bench/run wakeups: what one round trip (and one task of a no-op map) costs
in sleeps and wake-ups, counts that do not move with the machine's load as
times do: every thread's voluntary context switches (from /proc), and where
`perf` may read the kernel's tracepoints, futex calls, wake-ups, context
switches and system calls. The thread pool's round trip is measured the same
way beside ours.

LORVIK_WAKEUPS_TRIPS sets the round trips per figure (default 3000),
LORVIK_WAKEUPS_TASKS the map's tasks (default 50000)."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import lorvik

TRIPS = int(os.environ.get("LORVIK_WAKEUPS_TRIPS", "3000"))
TASKS = int(os.environ.get("LORVIK_WAKEUPS_TASKS", "50000"))
EVENTS = {
    "futex_calls": "syscalls:sys_enter_futex",
    "wakeups": "sched:sched_wakeup",
    "context_switches": "context-switches",
    "syscalls": "raw_syscalls:sys_enter",
}


def noop(x):
    return x


def figure(name, value, unit):
    print(f"{name}: {value:.6g} {unit}", flush=True)


def voluntary_switches(pids):
    total = 0
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


class Counters:
    """perf stat over `pids`, enabled only around the measured part through
    its control pipe; None where perf is missing or may not read the
    tracepoints."""

    def __init__(self, pids):
        self.pids = pids
        self.proc = None
        if shutil.which("perf") is None:
            return
        self.dir = tempfile.mkdtemp(prefix="lorvik-wakeups-")
        ctl = os.path.join(self.dir, "ctl")
        os.mkfifo(ctl)
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-D", "-1", "--control", f"fifo:{ctl}", "-e", ",".join(EVENTS.values()),
             "-p", ",".join(map(str, pids))],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Opening the pipe waits for perf to open its end, which a perf that
        # failed at once never does: opened without blocking, retried.
        deadline = time.monotonic() + 10
        self.ctl = None
        while self.ctl is None and time.monotonic() < deadline and self.proc.poll() is None:
            try:
                self.ctl = open(os.open(ctl, os.O_WRONLY | os.O_NONBLOCK), "w")
            except OSError:
                time.sleep(0.01)
        if self.ctl is None:
            self.close()

    def enable(self):
        if self.proc:
            self.ctl.write("enable\n")
            self.ctl.flush()

    def read(self):
        """Disables and stops perf: {figure name: count}, or None."""
        if not self.proc:
            return None
        self.ctl.write("disable\n")
        self.ctl.flush()
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate(timeout=30)
            err = ""
        counts = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0][:1].isdigit():
                counts[fields[2]] = float(fields[0])
        self.close()
        names = {event: name for name, event in EVENTS.items()}
        found = {names[e]: v for e, v in counts.items() if e in names}
        return found if len(found) == len(EVENTS) else None

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(label, pids, run, count, per):
    """Runs `run` once with the counters on; prints each count per `per`."""
    counters = Counters(pids)
    time.sleep(0.2)
    before = voluntary_switches(pids)
    counters.enable()
    run()
    counts = counters.read()
    figure(f"{label}_voluntary_switches", (voluntary_switches(pids) - before) / count, f"per {per}")
    for name, value in (counts or {}).items():
        figure(f"{label}_{name}", value / count, f"per {per}")


def round_trips(client, label):
    for i in range(200):  # first-use costs outside the figures
        client.submit(noop, i, key=f"warm-{label}-{i}").result(timeout=60)

    def run():
        for i in range(TRIPS):
            client.submit(noop, i, key=f"wk-{label}-{i}").result(timeout=60)

    return run


def a_map(client):
    def run():
        assert client.gather(client.map(noop, range(TASKS)), timeout=600)[-1] == TASKS - 1

    return run


WORKER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    lorvik.Worker({address!r}, nthreads=2).wait_closed()
""")


def main():
    me = [os.getpid()]
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        for i in range(200):
            ex.submit(noop, i).result()
        measure("thread_pool_round_trip", me, lambda: [ex.submit(noop, i).result() for i in range(TRIPS)], TRIPS,
                "trip")
    with lorvik.Scheduler(dashboard=False) as s:
        worker = lorvik.Worker(s, nthreads=8)
        s.wait_for_workers(1, timeout=60)
        with lorvik.Client(s) as c:
            measure("inproc_round_trip", me, round_trips(c, "inproc"), TRIPS, "trip")
            measure("inproc_map", me, a_map(c), TASKS, "task")
        del worker
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    script = WORKER.format(paths=[p for p in sys.path if p], address=s.address)
    procs = [subprocess.Popen([sys.executable, "-c", script]) for _ in range(4)]
    try:
        s.wait_for_workers(4, timeout=60)
        pids = me + [p.pid for p in procs]
        with lorvik.Client(s.address) as c:
            measure("tcp_round_trip", pids, round_trips(c, "tcp"), TRIPS, "trip")
            measure("tcp_map", pids, a_map(c), TASKS, "task")
    finally:
        s.close()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
