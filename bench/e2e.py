"""bench/run e2e: the whole system through the client, beside the standard
library's pools on the same machine in the same run.

Prints `figure: value unit` lines. LORVIK_E2E_TASKS scales the no-op map
(default 100000). LORVIK_E2E_PARTS, a comma-separated list, runs only those
parts (for alternating before/after runs of one figure): peers, inproc_map,
inproc_round_trip, inproc_tree, inproc_array, inproc_graph, graph_1m, tcp_map,
tcp_round_trip, tcp_tree, tcp_array, tcp_graph, client_memory; unset runs them all.

The figures run in two blocks: first on the machine as it is, then again
beside four busy neighbour processes that the benchmark starts (each spins on
a processor for at most LORVIK_E2E_BUSY_SECONDS, default 900, and is killed
when the block ends, even on error); the second block's figures carry the
prefix `busy_` and, unless parts are named, are those with a goal (the peers,
the no-op maps, round trips and graphs). The parts `quiet` and `busy` select
blocks; naming neither runs both. Each map runs five times: its figure is the
median, printed with the slowest and fastest runs and their spread (max/min).
Each block ends with our figures as ratios to their peers, beside the goals."""

import concurrent.futures
import multiprocessing
import ctypes
import os
import pickle
import socket
import threading
import statistics
import subprocess
import sys
import textwrap
import time

import numpy as np

import lorvik
from lorvik import _lorvik as native

N = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))
BUSY_SECONDS = float(os.environ.get("LORVIK_E2E_BUSY_SECONDS", "900"))
PARTS = {p.strip() for p in os.environ.get("LORVIK_E2E_PARTS", "").split(",") if p.strip()}
BLOCKS = PARTS & {"quiet", "busy"} or {"quiet", "busy"}
FIGURE_PARTS = PARTS - {"quiet", "busy"}
# What the busy block runs when no part is named: the figures with a goal.
BUSY_DEFAULT = {"peers", "inproc_map", "inproc_round_trip", "inproc_graph", "graph_1m", "tcp_map",
                "tcp_round_trip", "tcp_graph"}
MAP_RUNS = 5
# The block being run: "" on the machine as it is, "busy_" beside the neighbours.
PREFIX = ""
FIGURES = {}


def want(*parts):
    if FIGURE_PARTS:
        return any(p in FIGURE_PARTS for p in parts)
    return not PREFIX or any(p in BUSY_DEFAULT for p in parts)


def noop(x):
    return x


def add(a, b):
    return a + b


def make(i, n):
    return np.full(n, float(i))


def figure(name, value, unit):
    name = PREFIX + name
    FIGURES[name] = value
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

    rates = sorted(rate(go, N) for _ in range(MAP_RUNS))
    figure(f"{label}_map_noop", statistics.median(rates), f"tasks/s (median of {MAP_RUNS})")
    figure(f"{label}_map_noop_slowest", rates[0], "tasks/s")
    figure(f"{label}_map_noop_fastest", rates[-1], "tasks/s")
    figure(f"{label}_map_noop_spread", rates[-1] / rates[0], "max/min (goal <= 1.5)")


def tree_reduction(client, label, count=1024, n=1 << 17):
    """Pairwise sums of `count` arrays of n doubles down to one. The first run
    carries one-time costs (each worker process's first numpy import and
    first large frames); the figure is the median of a few more."""

    def once():
        start = time.perf_counter()
        level = client.map(make, range(count), [n] * count)
        while len(level) > 1:
            level = [client.submit(add, level[i], level[i + 1]) for i in range(0, len(level), 2)]
        level[0].result(timeout=600)
        return count * n * 8 / (time.perf_counter() - start) / 1e9

    figure(f"{label}_tree_reduction_first", once(), "GB/s")
    figure(f"{label}_tree_reduction", statistics.median([once() for _ in range(REPEATS)]), "GB/s (goal >= 2)")


ARRAY_BYTES = 100_000_000


REPEATS = 3


def array_out_and_back(client, label, workers=1):
    """A 100 MB array sent to a task and returned, beside one memcpy of it and
    (for TCP) the raw loopback socket moving the same bytes there and back.
    The first out-and-back carries one-time costs (a worker's first numpy
    import, each process's first large frame); the repeat figure is the median
    of a few more of the same array once every worker has had it. Idle workers
    take the array in turn, so without that the repeats of a cluster of
    several worker processes were each some worker's first."""
    a = np.ones(ARRAY_BYTES // 8)
    client.submit(noop, 0).result(timeout=60)

    def out_and_back():
        start = time.perf_counter()
        back = client.submit(noop, a).result(timeout=600)
        took = time.perf_counter() - start
        assert back.nbytes == a.nbytes
        return took

    figure(f"{label}_array_100mb_out_and_back", out_and_back() * 1e3, "ms")
    for _ in range(workers - 1):
        out_and_back()
    repeats = [out_and_back() for _ in range(REPEATS)]
    median = statistics.median(repeats)
    figure(f"{label}_array_100mb_out_and_back_repeat_median", median * 1e3, "ms")
    dst = np.empty_like(a)
    dst.fill(0)  # pages touched first: the figure is the copy, not page faults
    start = time.perf_counter()
    np.copyto(dst, a)
    figure("memcpy_100mb", (time.perf_counter() - start) * 1e3, "ms")
    return median


def raw_socket_out_and_back():
    """The same bytes there and back over a loopback TCP connection set up as
    our transport sets its own (no Nagle delay), echoed by a thread: the first
    run, then the median of a few more."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        left = socket.create_connection(listener.getsockname(), timeout=60)
        right, _ = listener.accept()
    data = memoryview(bytearray(ARRAY_BYTES))
    with left, right:
        for s in (left, right):
            s.settimeout(60)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def echo():
            buf = bytearray(ARRAY_BYTES)
            view, got = memoryview(buf), 0
            while got < ARRAY_BYTES:
                n = right.recv_into(view[got:])
                if n == 0:
                    return
                got += n
            right.sendall(buf)

        def once():
            t = threading.Thread(target=echo)
            start = time.perf_counter()
            t.start()
            left.sendall(data)
            got = 0
            while got < ARRAY_BYTES:
                n = left.recv_into(data[got:])
                assert n, "the echo closed early"
                got += n
            t.join(timeout=60)
            return time.perf_counter() - start

        figure("raw_socket_100mb_out_and_back", once() * 1e3, "ms")
        repeats = [once() for _ in range(REPEATS)]
        median = statistics.median(repeats)
        figure("raw_socket_100mb_out_and_back_repeat_median", median * 1e3, "ms")
        return median


def graph_100k(client, label, n=100_000):
    spec = native._encode_run_spec(native._dumps_func(int), pickle.dumps((1,)))
    tasks = [(f"g100k-{label}-{i}", spec, [], 0) for i in range(n)]
    keys = [k for k, *_ in tasks]
    start = time.perf_counter()
    futures = client.submit_graph(tasks, keys)
    assert sum(client.gather(futures, timeout=600)) == n
    figure(f"{label}_graph_100k_to_all_results", time.perf_counter() - start, "s")


def graph_1m_to_first_assignment(n=1_000_000):
    """A fresh in-process cluster: from the call to submit_graph to the moment
    the scheduler first placed a task (its own wall-clock stamp)."""
    spec = native._encode_run_spec(native._dumps_func(int), pickle.dumps((1,)))
    tasks = [(f"g1m-{i}", spec, [], 0) for i in range(n)]
    keys = [k for k, *_ in tasks]
    with lorvik.Scheduler() as s:
        worker = lorvik.Worker(s, nthreads=8)
        s.wait_for_workers(1, timeout=60)
        with lorvik.Client(s) as c:
            start = time.time_ns()
            futures = c.submit_graph(tasks, keys)
            deadline = time.monotonic() + 600
            while not native._first_progress_ns(s) and time.monotonic() < deadline:
                time.sleep(0.001)
            first = native._first_progress_ns(s)
            assert first, "no task placed within the time-out"
            figure("inproc_graph_1m_to_first_assignment", (first - start) / 1e9, "s (goal under 2)")
            del futures
        del worker


SCHEDULER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    print(s.address, flush=True)
    sys.stdin.read()
""")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def trim():
    ctypes.CDLL(None).malloc_trim(0)


def client_memory_per_pending_future(n=100_000):
    """Futures that cannot run (no workers), the scheduler in another process so
    only the client's memory is counted."""
    proc = subprocess.Popen([sys.executable, "-c", SCHEDULER.format(paths=[p for p in sys.path if p])],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address = proc.stdout.readline().strip()
        with lorvik.Client(address) as c:
            args = list(range(n))
            c.submit(noop, -1)  # connection and first-use costs outside the figure
            trim()
            before = rss_bytes()
            futures = c.map(noop, args)
            at_return = rss_bytes()
            # Until the scheduler has read them, the map's messages also sit in
            # the client's send queue; a query answered on the same ordered
            # stream shows they have left, and malloc_trim hands the queue's
            # freed pages back, so what remains is what a pending future holds.
            c.get_scheduler_state(keys=[futures[-1].key])
            trim()
            after = rss_bytes()
            figure("client_memory_at_map_return", (at_return - before) / len(futures), "bytes per future, send queue included")
            figure("client_memory_per_pending_future", (after - before) / len(futures), "bytes (goal under 1024)")
            del futures
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


TCP_WORKERS, TCP_WORKER_THREADS = 4, 2
WORKER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    lorvik.Worker({address!r}, nthreads={nthreads}).wait_closed()
""")


def worker_environment():
    """The environment of a worker process. Several workers share the machine,
    so each one's numeric libraries get its own thread count, as one sets them
    for worker processes sharing a host; otherwise each process's first numpy
    import starts a thread per core, all of them spinning at once. A value the
    caller set is kept."""
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env.setdefault(name, str(TCP_WORKER_THREADS))
    return env


def tcp_array_out_and_back(client, label):
    ours = array_out_and_back(client, label, workers=TCP_WORKERS)
    raw = raw_socket_out_and_back()
    # The rate against the raw socket's for the same bytes there and back.
    figure(f"{label}_array_100mb_out_and_back_vs_raw_socket (goal >= 0.5)", raw / ours, "ratio")


# Each cluster's parts in the order they run: (part name, figure function).
INPROC_PARTS = [("inproc_map", run_map), ("inproc_round_trip", round_trips), ("inproc_tree", tree_reduction),
                ("inproc_array", array_out_and_back), ("inproc_graph", graph_100k)]
TCP_PARTS = [("tcp_map", run_map), ("tcp_round_trip", round_trips), ("tcp_tree", tree_reduction),
             ("tcp_array", tcp_array_out_and_back), ("tcp_graph", graph_100k)]


def run_parts(client, label, parts):
    for name, run in parts:
        if want(name):
            run(client, label)


BUSY = textwrap.dedent("""
    import os, time
    parent, end = os.getppid(), time.monotonic() + {seconds}
    while time.monotonic() < end and os.getppid() == parent:
        for _ in range(100000):
            pass
""")


def start_neighbours(count=4):
    """Processes that keep a processor each busy, as other programs on a shared
    machine do; each stops by itself after BUSY_SECONDS or when this process
    is gone."""
    script = BUSY.format(seconds=BUSY_SECONDS)
    return [subprocess.Popen([sys.executable, "-c", script]) for _ in range(count)]


def stop(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait(timeout=30)


# Each goal: its name, our figure, its peer, how the goal compares them, the goal.
GOALS = [("inproc_map_vs_thread_pool", "inproc_map_noop", "thread_pool_map", ">=", 2.0),
         ("inproc_round_trip_vs_thread_pool", "inproc_round_trip_median", "thread_pool_round_trip_median", "<=", 2.0),
         ("tcp_map_vs_process_pool", "tcp_map_noop", "process_pool_map", ">=", 10.0),
         ("tcp_round_trip_vs_thread_pool", "tcp_round_trip_median", "thread_pool_round_trip_median", "<=", 4.0)]


def goal_ratios():
    for name, ours, peer, cmp, goal in GOALS:
        ours, peer = FIGURES.get(PREFIX + ours), FIGURES.get(PREFIX + peer)
        if ours is not None and peer is not None:
            ratio = ours / peer
            met = ratio >= goal if cmp == ">=" else ratio <= goal
            print(f"{PREFIX}{name}: {ratio:.3g} ratio (goal {cmp} {goal:g}: {'met' if met else 'missed'})", flush=True)


def main():
    global PREFIX
    known = {"peers", "graph_1m", "client_memory"} | {name for name, _ in INPROC_PARTS + TCP_PARTS}
    if FIGURE_PARTS - known:
        sys.exit(f"LORVIK_E2E_PARTS: unknown part(s) {sorted(FIGURE_PARTS - known)}; "
                 f"known: {sorted(known | {'quiet', 'busy'})}")
    if "quiet" in BLOCKS:
        run_block()
    if "busy" in BLOCKS:
        PREFIX = "busy_"
        neighbours = start_neighbours()
        try:
            run_block()
        finally:
            stop(neighbours)


def run_block():
    if want("peers"):
        peers()
    if want(*(name for name, _ in INPROC_PARTS)):
        with lorvik.Scheduler() as s:
            workers = [lorvik.Worker(s, nthreads=8)]
            s.wait_for_workers(1, timeout=60)
            with lorvik.Client(s) as c:
                run_parts(c, "inproc", INPROC_PARTS)
            del workers
    if want("graph_1m"):
        graph_1m_to_first_assignment()
    if want(*(name for name, _ in TCP_PARTS)):
        s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
        script = WORKER.format(paths=[p for p in sys.path if p], address=s.address, nthreads=TCP_WORKER_THREADS)
        env = worker_environment()
        procs = [subprocess.Popen([sys.executable, "-c", script], env=env) for _ in range(TCP_WORKERS)]
        try:
            s.wait_for_workers(TCP_WORKERS, timeout=60)
            with lorvik.Client(s.address) as c:
                run_parts(c, "tcp", TCP_PARTS)
        finally:
            s.close()
            for p in procs:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
    if want("client_memory") and not PREFIX:
        # A fresh process: memory freed by the runs above would be reused unseen.
        subprocess.run([sys.executable, __file__, "--client-memory"], check=True, timeout=300)
    goal_ratios()


if __name__ == "__main__":
    if sys.argv[1:] == ["--client-memory"]:
        client_memory_per_pending_future()
    else:
        main()
