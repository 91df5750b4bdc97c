"""A cluster under faults (chaos_cluster.py): a few seeds of the seeded fault
schedule against a TCP scheduler and worker processes behind fault-injecting
proxies, each seed that once failed kept here; and the proxy's own faults.
scripts/chaos.sh sweeps many more seeds."""

import socket
import struct
import threading
import time

import pytest

import chaos_cluster as chaos
from fault_proxy import FrameTracker, ProxyHub

# Seeds a sweep once failed with, and what each found; they run in CI with
# the duration of faults they failed under.
KEPT_SEEDS = {
    # A worker deserialized a scattered array while a task imported numpy:
    # the value was stored as raw bytes (test_import_order.py).
    5: 8.0,
    # A value whose write had completed was cut off on its way: only the
    # transfer lease, shortened in these runs, retries it.
    2: 8.0,
    # Every worker went at once; the scatter was refused, and the tasks
    # given its keys waited for ever for data the scheduler never stored.
    41: 8.0,
    # Stalled once, with peer transfers leased out again and again after the
    # faults: the host was short of memory and every process on it, builds
    # included, crawled for over a minute; not seen since.
    92: 8.0,
}
# A further seed, with a short schedule.
FRESH_SEEDS = {11: 4.0}


@pytest.mark.parametrize("seed, duration", sorted({**KEPT_SEEDS, **FRESH_SEEDS}.items()))
def test_results_stay_exact_and_the_scheduler_recovers_under_faults(seed, duration):
    r = chaos.run_seed(seed, duration)
    assert r.ok, r.line() + "\n" + r.reason
    assert sum(r.faults.values()) > 0, r.line()


# ---- the host ---------------------------------------------------------------


def test_a_seed_line_names_the_host_memory_stall_it_ran_through(tmp_path):
    pressure, vmstat = tmp_path / "memory", tmp_path / "vmstat"
    pressure.write_text("some avg10=0.00 avg60=0.37 avg300=0.24 total=9000000\n"
                        "full avg10=0.00 avg60=0.01 avg300=0.04 total=2500000\n")
    vmstat.write_text("pgmajfault 12\noom_kill 1\noom_kill_other 7\n")
    before = chaos.host_memory_stall(str(pressure), str(vmstat))
    assert before == (2.5, 1)
    # A kernel without pressure figures or the counter: nothing to say.
    assert chaos.host_memory_stall(str(tmp_path / "none"), str(tmp_path / "none")) == (None, None)
    assert chaos.host_stall_during((None, None), (None, None)) == ""
    for after, text in [
        ((2.9, 1), ""),  # under a second of stall: a quiet host
        ((78.5, 1), " host_mem_stall=76.0s oom_kills=0"),
        ((2.5, 2), " host_mem_stall=0.0s oom_kills=1"),
    ]:
        assert chaos.host_stall_during(before, after) == text
    r = chaos.SeedResult(7)
    r.host = chaos.host_stall_during(before, (78.5, 2))
    assert r.line().endswith("leases=0 host_mem_stall=76.0s oom_kills=1 ::  (see None)")


# ---- the proxy -------------------------------------------------------------


def frame(kind, body):
    return bytes([kind]) + struct.pack(">I", len(body)) + body


class _Rng:
    """Takes the highest allowed cut, the edge a cut must not pass."""

    def randrange(self, a, b):
        return b - 1


@pytest.mark.parametrize(
    "before, chunk, cut",
    [
        # At a frame boundary: inside the first frame, never at its end.
        (b"", frame(0, b"x" * 10) + frame(0, b"y" * 10), 14),
        # Inside a body begun in an earlier chunk: before the body ends.
        (frame(2, b"z" * 20)[:9], b"z" * 16 + frame(0, b"w"), 15),
        # A header split between chunks: nothing more of the frame.
        (b"\x00\x00", b"\x00\x00\x05hello", 0),
        # After a self-delimiting transfer frame the boundaries are unknown.
        (b"\x01", b"anything", 7),
    ],
    ids=["boundary", "inside_body", "split_header", "unknown"],
)
def test_a_cut_ends_inside_a_frame(before, chunk, cut):
    t = FrameTracker()
    t.feed(before)
    assert t.cut_point(chunk, _Rng()) == cut


class Target:
    """A one-connection TCP server that records what it reads."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.received = bytearray()
        self.conn = None
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.conn, _ = self.listener.accept()
        self.accepted.set()
        while True:
            try:
                data = self.conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.received += data

    def close(self):
        self.listener.close()
        if self.conn is not None:
            self.conn.close()
        self.thread.join(5)


@pytest.fixture
def proxied():
    hub, target = ProxyHub(), Target()
    client = None
    try:
        proxy = hub.add("test", target.address)
        client = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
        assert target.accepted.wait(5)
        deadline = time.monotonic() + 5
        while not proxy.connections and time.monotonic() < deadline:
            time.sleep(0.01)
        yield hub, proxy, client, target
    finally:
        if client is not None:
            client.close()
        hub.close()
        target.close()


def wait_for(check, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.01)
    return check()


def test_one_direction_stops_while_the_other_flows(proxied):
    hub, proxy, client, target = proxied
    assert hub.fault(proxy, "stall", directions=("up",), duration=1.0) == 1
    client.sendall(b"ping")
    target.conn.sendall(b"pong")
    assert client.recv(4) == b"pong"
    assert target.received == b""
    assert wait_for(lambda: target.received == b"ping")


def test_a_reset_reaches_the_client(proxied):
    hub, proxy, client, target = proxied
    assert hub.fault(proxy, "reset") == 1
    with pytest.raises((ConnectionResetError, BrokenPipeError)):
        client.sendall(b"x")
        client.recv(1)


def test_a_cut_delivers_part_of_a_frame_then_resets(proxied):
    hub, proxy, client, target = proxied
    assert hub.fault(proxy, "cut", directions=("down",), duration=5.0) == 1
    target.conn.sendall(frame(0, b"b" * 1000))
    got = bytearray()
    with pytest.raises(ConnectionResetError):
        while True:
            data = client.recv(65536)
            if not data:
                break
            got += data
    assert 0 < len(got) < 1005


def test_a_cut_lapses_when_nothing_comes_in_time_and_calm_ends_a_stall(proxied):
    hub, proxy, client, target = proxied
    assert hub.fault(proxy, "cut", directions=("down",), duration=0.2) == 1
    time.sleep(0.4)
    target.conn.sendall(frame(0, b"c" * 100))
    got = bytearray()
    while len(got) < 105:
        got += client.recv(65536)
    assert got == frame(0, b"c" * 100)
    assert hub.fault(proxy, "stall", directions=("up",), duration=30.0) == 1
    client.sendall(b"ping")
    time.sleep(0.2)
    assert target.received == b""
    hub.calm()
    assert wait_for(lambda: target.received == b"ping", timeout=2.0)
