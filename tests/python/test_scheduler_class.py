"""The Scheduler class: construction in process and on TCP, its argument
checks, counters and waits, and closing."""

import math
import socket
import threading
import time

import pytest

import lorvik


def test_in_process_scheduler_defaults():
    with lorvik.Scheduler() as s:
        assert s.address == "inproc://0"
        assert s.dashboard_address is None
        assert s.ws_listen_address is None
        assert s.last_active_seconds is None
        assert (s.n_tasks, s.total_tasks_seen, s.n_workers) == (0, 0, 0)
        s.wait_for_workers(0)


def test_two_in_process_schedulers_each_have_their_own_transport():
    with lorvik.Scheduler() as a, lorvik.Scheduler() as b:
        assert a.address == b.address == "inproc://0"


def test_tcp_scheduler_reports_its_real_port_and_frees_it_on_close():
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    host, port = s.address.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    s.close()
    s.close()  # idempotent
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", int(port)))


def test_address_in_use_raises_runtime_error():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        # The comm error in its debug form: the operating system's text in Io(...).
        with pytest.raises(RuntimeError, match=r"^Io\(.*[Aa]ddress already in use"):
            lorvik.Scheduler(f"127.0.0.1:{port}", dashboard=False)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(tls_cert="c.pem"), ValueError, "tls_cert/tls_key/tls_ca_file require a tls:// address"),
        (dict(address="127.0.0.1:0", tls_ca_file="ca.pem"), ValueError,
         "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        (dict(address="tls://127.0.0.1:0"), ValueError, "tls:// address requires at least one of"),
        (dict(dashboard_address="localhost:8787"), ValueError, "Invalid dashboard address: "),
        (dict(address="127.0.0.1:0", dashboard=False, dashboard_address="1.2.3.4"), ValueError,
         "Invalid dashboard address: "),
        (dict(ws_tls_cert="c.pem"), ValueError, "ws_tls_* requires ws_listen_address"),
        (dict(ws_listen_address="http://127.0.0.1:0"), ValueError,
         "ws_listen_address must start with ws:// (or wss://)"),
        (dict(ws_listen_address="ws://127.0.0.1:0", ws_tls_cert="missing.pem"), ValueError, "inner TLS: "),
        (dict(address=5), TypeError, "address"),
        (dict(dashboard=1), TypeError, "dashboard"),
        (dict(ws_tls_key=b"k"), TypeError, "ws_tls_key"),
    ],
)
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        lorvik.Scheduler(**kwargs)
    assert text in str(info.value)


@pytest.fixture
def cert_only(tmp_path):
    cert, _key = lorvik.generate_tls_material(["127.0.0.1"])
    path = tmp_path / "cert.pem"
    path.write_text(cert)
    return str(path)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(address="tls://127.0.0.1:0", tls_cert="{cert}"),
         "TlsTransport: io error: TlsConfig.cert and .key must be set together"),
        (dict(ws_listen_address="ws://127.0.0.1:0", ws_tls_cert="{cert}"),
         "ws mTLS: io error: inner TLS cert and key must be set together"),
    ],
)
def test_certificate_without_its_key_is_refused(cert_only, kwargs, text):
    kwargs = {k: v.format(cert=cert_only) for k, v in kwargs.items()}
    with pytest.raises(ValueError) as info:
        lorvik.Scheduler(**kwargs)
    assert str(info.value) == text


def test_main_transport_is_checked_before_the_websocket_options():
    with pytest.raises(ValueError, match="tls:// address requires"):
        lorvik.Scheduler("tls://127.0.0.1:0", ws_tls_cert="c.pem")


@pytest.mark.parametrize("dashboard_address", ["127.0.0.1:0", "[::1]:8787"])
def test_literal_dashboard_addresses_are_accepted(dashboard_address):
    with lorvik.Scheduler(dashboard=False, dashboard_address=dashboard_address) as s:
        assert s.dashboard_address is None


def test_websocket_listener_reports_its_bound_address():
    with lorvik.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0") as s:
        assert s.ws_listen_address.startswith("ws://127.0.0.1:")
        assert not s.ws_listen_address.endswith(":0")


def test_unusable_websocket_listener_fails_the_start_and_frees_the_main_port():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            main_port = free.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            lorvik.Scheduler(f"127.0.0.1:{main_port}", dashboard=False, ws_listen_address=f"ws://127.0.0.1:{busy}")
        assert str(info.value).startswith(f'ws_listen_address "ws://127.0.0.1:{busy}": ')
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", main_port))


@pytest.mark.parametrize(
    "count, timeout, error, text",
    [
        (-1, None, OverflowError, "count"),
        (2**64, None, OverflowError, "count"),
        (1.0, None, TypeError, "count"),
        (1, "x", TypeError, "timeout"),
        (1, math.nan, ValueError, "timeout must be a non-negative finite number"),
        (1, math.inf, ValueError, "timeout must be a non-negative finite number"),
        (1, -0.5, ValueError, "timeout must be a non-negative finite number"),
    ],
)
def test_wait_for_workers_argument_errors(count, timeout, error, text):
    with lorvik.Scheduler() as s:
        with pytest.raises(error, match=text.replace("*", r"\*")):
            s.wait_for_workers(count, timeout)


@pytest.mark.parametrize("timeout, shown", [(0.5, "0.5"), (-0.0, "0"), (0, "0")])
def test_wait_for_workers_times_out_with_the_count(timeout, shown):
    with lorvik.Scheduler() as s:
        lorvik.Worker(s)
        s.wait_for_workers(1, timeout=10)
        start = time.monotonic()
        with pytest.raises(TimeoutError) as info:
            s.wait_for_workers(2, timeout=timeout)
        assert time.monotonic() - start < 5
        assert str(info.value) == f"Only 1 of 2 workers registered within {shown}s"


def test_wait_for_workers_wakes_when_a_worker_registers():
    with lorvik.Scheduler() as s:
        threading.Timer(0.2, lambda: lorvik.Worker(s)).start()
        s.wait_for_workers(1, timeout=10)
        assert s.n_workers == 1
        assert s.last_active_seconds is None or s.last_active_seconds >= 0


def test_first_progress_stamp_is_the_first_placement_and_stays():
    native = lorvik._lorvik
    with lorvik.Scheduler() as s:
        assert native._first_progress_ns(s) == 0
        worker = lorvik.Worker(s)
        s.wait_for_workers(1, timeout=10)
        with lorvik.Client(s) as c:
            assert native._first_progress_ns(s) == 0
            before = time.time_ns()
            assert c.submit(abs, -1).result(timeout=30) == 1
            first = native._first_progress_ns(s)
            assert before <= first <= time.time_ns()
            assert c.submit(abs, -2).result(timeout=30) == 2
            assert native._first_progress_ns(s) == first
        del worker


def test_exit_of_a_with_block_closes_and_lets_exceptions_through():
    with pytest.raises(KeyError):
        with lorvik.Scheduler("127.0.0.1:0", dashboard=False) as s:
            port = int(s.address.rsplit(":", 1)[1])
            raise KeyError("inside")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", port))
    with pytest.raises(TypeError, match="_exc_type"):
        lorvik.Scheduler().__exit__(5, None, None)


def test_releasing_an_unclosed_scheduler_does_not_block():
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    lorvik.Worker(s)
    s.wait_for_workers(1, timeout=10)
    start = time.monotonic()
    del s
    assert time.monotonic() - start < 1.0



def test_stall_snapshot_on_demand():
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    text = lorvik._lorvik._stall_snapshot(s)
    assert text.startswith("state: tasks=0 workers=0 clients=0 queued=0 pending_transfers=0 "), text
    s.close()
    assert lorvik._lorvik._stall_snapshot(s) is None
