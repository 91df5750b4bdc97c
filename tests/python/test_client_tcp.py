"""The client over TCP against workers in separate processes: data crossing
between worker processes, and a worker killed mid-run."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import lorvik

TIMEOUT = 60

WORKER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    w = lorvik.Worker({address!r}, nthreads=2)
    print(w.address, flush=True)
    w.wait_closed()
""")


def start_worker(address):
    script = WORKER.format(paths=[p for p in sys.path if p], address=address)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


@pytest.fixture
def tcp_cluster():
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    procs = []
    try:
        for _ in range(2):
            procs.append(start_worker(s.address))
        s.wait_for_workers(2, timeout=TIMEOUT)
        yield s, procs
    finally:
        s.close()
        for p, _ in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)


def where(x):
    return os.getpid(), x


def pid_and_square(x):
    time.sleep(0.002)
    return os.getpid(), x * x


def total(pairs):
    return sum(v for _, v in pairs), {p for p, _ in pairs}


def fail(text):
    raise KeyError(text)


def test_tcp_cluster_runs_maps_graphs_and_moves_data_between_processes(tcp_cluster):
    s, _ = tcp_cluster
    with lorvik.Client(s.address) as c:
        assert c.scheduler_address == s.address
        squares = c.map(pid_and_square, range(400))
        value, pids = c.submit(total, squares).result(timeout=TIMEOUT)
        assert value == sum(x * x for x in range(400))
        # Both worker processes computed squares, so inputs crossed between them.
        producers = {p for p, _ in c.gather(squares, timeout=TIMEOUT)}
        assert len(producers) == 2 and producers == pids
        assert os.getpid() not in producers
        with pytest.raises(KeyError, match="remote"):
            c.submit(fail, "remote").result(timeout=TIMEOUT)
        [one] = c.scatter([41])
        assert c.submit(lambda v: v + 1, one).result(timeout=TIMEOUT) == 42


def slow_double(x):
    time.sleep(0.05)
    return x * 2


def test_a_worker_killed_mid_run_is_recomputed_elsewhere(tcp_cluster):
    s, procs = tcp_cluster
    with lorvik.Client(s.address) as c:
        futures = c.map(slow_double, range(200))
        deadline = time.monotonic() + 10
        while sum(f.done for f in futures) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        victim, _ = procs[0]
        os.kill(victim.pid, signal.SIGKILL)
        victim.wait(timeout=TIMEOUT)
        assert c.gather(futures, timeout=TIMEOUT) == [2 * x for x in range(200)]


def identity(x):
    return x


def test_large_arrays_cross_to_worker_processes_and_back_bit_for_bit(tcp_cluster):
    np = pytest.importorskip("numpy")
    s, _ = tcp_cluster
    rng = np.random.default_rng(3)
    values = [
        rng.random(1 << 20),  # 8 MB of incompressible doubles
        np.ones(1 << 20),  # 8 MB that compresses to almost nothing
        np.asfortranarray(np.arange(1 << 16, dtype=np.int64).reshape(256, -1)),
        np.arange(1 << 16, dtype=">i4"),  # not an array payload: pickled both ways
    ]
    with lorvik.Client(s.address) as c:
        backs = c.gather([c.submit(identity, v) for v in values], timeout=TIMEOUT)
    for v, back in zip(values, backs):
        v = pickle.loads(pickle.dumps(v))  # what the worker received (numpy unpickles in native order)
        assert back.dtype == v.dtype and back.shape == v.shape and back.tobytes() == v.tobytes()


SCHEDULER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    w = lorvik.Worker(s, nthreads=1)
    s.wait_for_workers(1, timeout=30)
    print(s.address, flush=True)
    sys.stdin.read()
""")


def test_a_killed_scheduler_process_wakes_blocked_waits():
    script = SCHEDULER.format(paths=[p for p in sys.path if p])
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address = proc.stdout.readline().strip()
        c = lorvik.Client(address)
        f = c.submit(time.sleep, 30)
        start = time.monotonic()
        threading.Timer(0.3, lambda: os.kill(proc.pid, signal.SIGKILL)).start()
        with pytest.raises(ConnectionError, match="was delivered"):
            f.result(timeout=TIMEOUT)
        with pytest.raises(ConnectionError, match="before gather completed"):
            c.gather([f], timeout=TIMEOUT)
        lorvik.wait([f], timeout=TIMEOUT)  # every slot was marked done
        assert time.monotonic() - start < 10
        c.close()
    finally:
        proc.kill()
        proc.wait(timeout=20)
