"""The Worker class: in-process and network workers, their argument checks,
getters, closing and waiting, a worker in another process, Ctrl-C during the
blocking calls, and interpreter exit with a running cluster."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import lorvik


@pytest.fixture
def scheduler():
    s = lorvik.Scheduler()
    yield s
    s.close()


@pytest.fixture
def tcp_scheduler():
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    yield s
    s.close()


def test_in_process_worker_registers_and_reports_a_fresh_state(scheduler):
    w = lorvik.Worker(scheduler, listen_address="ignored", connect_timeout=0.1)
    assert w.address.startswith("inproc://") and w.address != scheduler.address
    scheduler.wait_for_workers(1, timeout=10)
    assert w.data_keys == [] and w.spilled_keys == []
    assert (w.memory_used, w.memory_limit, w.paused, w.pause_count) == (0, None, False, 0)
    assert (w.waiting_on_disk_count, w.ready_count, w.executing_count) == (0, 0, 0)
    assert w.spill_directory is None
    assert w.spill_metrics == dict.fromkeys(
        ["spill_count", "spill_bytes", "serialize_ns", "compress_ns", "write_ns", "fsync_ns", "unspill_count",
         "unspill_bytes", "read_ns", "decompress_ns", "deserialize_ns"], 0)
    assert w.transfer_metrics == {"recv_count": 0, "recv_bytes": 0, "recv_ns": 0, "deserialize_ns": 0}


def test_in_process_worker_ends_with_its_scheduler():
    s = lorvik.Scheduler()
    w = lorvik.Worker(s)
    w.close()  # no shutdown of its own: returns at once, the worker runs on
    s.wait_for_workers(1, timeout=10)
    s.close()
    w.join()
    w.wait_closed()
    assert w.address.startswith("inproc://")  # getters answer after the end
    assert w.data_keys == []


def test_memory_limit_gives_a_spill_directory(scheduler, tmp_path):
    w = lorvik.Worker(scheduler, memory_limit=1 << 30, spill_dir=str(tmp_path))
    assert w.memory_limit == 1 << 30
    assert w.spill_directory is not None and w.spill_directory.startswith(str(tmp_path))
    w0 = lorvik.Worker(scheduler, memory_limit=0)
    assert w0.memory_limit is None and w0.spill_directory is None


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((42,), {}, TypeError, "scheduler must be a Scheduler object or a string address"),
        (("tls://127.0.0.1:1",), {}, ValueError,
         "scheduler (tls://) and listen_address (tcp) must use the same scheme"),
        (("127.0.0.1:1",), dict(listen_address="tls://127.0.0.1:0"), ValueError,
         "scheduler (tcp) and listen_address (tls://) must use the same scheme"),
        (("127.0.0.1:1",), dict(tls_ca_file="ca.pem"), ValueError,
         "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        (("ws://127.0.0.1:1",), dict(tls_server_name_override="x"), ValueError,
         "tls_server_name_override requires a tls:// address"),
        (("127.0.0.1:1",), dict(nthreads=-1), OverflowError, "nthreads"),
        (("127.0.0.1:1",), dict(nthreads=0), ValueError, "nthreads must be at least 1"),
        (("127.0.0.1:1",), dict(memory_limit=-5), OverflowError, "memory_limit"),
        (("127.0.0.1:1",), dict(nthreads="2"), TypeError, "nthreads"),
        (("127.0.0.1:1",), dict(connect_timeout=None), TypeError, "connect_timeout"),
        (("127.0.0.1:1",), dict(connect_timeout=float("nan")), ValueError, "connect_timeout"),
        (("127.0.0.1:1",), dict(connect_timeout=-1), ValueError, "connect_timeout"),
        (("127.0.0.1:1",), dict(spill_dir=3), TypeError, "spill_dir"),
        # The contact address is a test hook, not one of the Worker's parameters.
        (("127.0.0.1:1",), dict(contact_address="127.0.0.1:2"), TypeError, "incompatible function arguments"),
    ],
)
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error) as info:
        lorvik.Worker(*args, **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize(
    "contact, error, text",
    [
        (3, TypeError, "contact_address"),
        ("tls://127.0.0.1:2", ValueError,
         "listen_address (tcp) and contact_address (tls://) must use the same scheme"),
    ],
)
def test_contact_address_refusals(contact, error, text):
    with pytest.raises(error) as info:
        lorvik._lorvik._worker_behind("127.0.0.1:1", contact)
    assert text in str(info.value)


@pytest.mark.parametrize("option", ["tls_cert", "tls_key", "tls_ca_file", "tls_server_name_override"])
def test_tls_options_refused_for_in_process_workers(scheduler, option):
    with pytest.raises(ValueError, match="TLS args have no effect for in-process workers"):
        lorvik.Worker(scheduler, **{option: "x"})


def test_unreachable_scheduler_fails_to_start():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, not listening: the dial is refused
        with pytest.raises(RuntimeError, match="^Failed to start worker$"):
            lorvik.Worker(f"127.0.0.1:{port}", connect_timeout=2)


def test_taken_listen_address_fails_to_start(tcp_scheduler):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match="^Failed to start worker$"):
            lorvik.Worker(tcp_scheduler.address, listen_address=f"127.0.0.1:{port}")


def test_network_worker_lifecycle(tcp_scheduler):
    with lorvik.Worker(tcp_scheduler.address, nthreads=2) as w:
        host, port = w.address.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        tcp_scheduler.wait_for_workers(1, timeout=10)
        with socket.create_connection(("127.0.0.1", int(port)), timeout=5):
            pass  # the worker's peer listener is up
    w.close()  # second close returns at once
    w.join()
    deadline = time.monotonic() + 10
    while tcp_scheduler.n_workers and time.monotonic() < deadline:
        time.sleep(0.02)
    assert tcp_scheduler.n_workers == 0


def make_bytes(n):
    return b"x" * n


def test_peers_reach_a_worker_at_its_contact_address(tcp_scheduler):
    # A worker behind a proxy registers under the proxy's address: the data a
    # peer sends it crosses the proxy.
    from fault_proxy import ProxyHub

    hub = ProxyHub()
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proxy = hub.add("peer", f"127.0.0.1:{port}")
        behind = lorvik._lorvik._worker_behind(tcp_scheduler.address, proxy.address,
                                               listen_address=f"127.0.0.1:{port}")
        direct = lorvik.Worker(tcp_scheduler.address)
        assert behind.address == proxy.address
        tcp_scheduler.wait_for_workers(2, timeout=10)
        with lorvik.Client(tcp_scheduler.address) as c:
            workers = c.get_scheduler_state(workers=True)["workers"]
            assert sorted(w["address"] for w in workers) == sorted([proxy.address, direct.address])
            data = c.submit(make_bytes, 1 << 20, workers=[direct.address])
            size = c.submit(len, data, workers=[behind.address])
            assert size.result(timeout=30) == 1 << 20
        assert proxy.accepted >= 1 and behind.transfer_metrics["recv_count"] == 1
        behind.close()
        direct.close()
    finally:
        hub.close()


def test_worker_from_a_tcp_scheduler_object_binds_a_real_address(tcp_scheduler):
    w = lorvik.Worker(tcp_scheduler)
    assert not w.address.endswith(":0")
    tcp_scheduler.wait_for_workers(1, timeout=10)


def test_worker_in_another_process_over_tcp(tcp_scheduler):
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[p for p in sys.path if p]!r}
        import lorvik
        w = lorvik.Worker({tcp_scheduler.address!r})
        print("up", flush=True)
        w.wait_closed()
        print("closed", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "up"
        tcp_scheduler.wait_for_workers(1, timeout=20)
        tcp_scheduler.close()  # the worker's connection drops and its run ends
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert out.strip() == "closed"
    finally:
        proc.kill()


CTRL_C = textwrap.dedent("""
    import signal, sys, time
    # A child inherits an ignored SIGINT (as in a job started in the
    # background), and Python then installs no KeyboardInterrupt for it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {paths!r}
    import lorvik
    s = lorvik.Scheduler()
    {setup}
    print("waiting", flush=True)
    start = time.monotonic()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - start, 3), flush=True)
""")


@pytest.mark.parametrize(
    "setup, call",
    [
        ("", "s.wait_for_workers(3)"),
        ("w = lorvik.Worker(s)", "w.wait_closed()"),
        ("w = lorvik.Worker(s)", "w.join()"),
    ],
)
def test_ctrl_c_ends_a_blocking_wait(setup, call):
    script = CTRL_C.format(paths=[p for p in sys.path if p], setup=setup, call=call)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        assert out.startswith("interrupted"), err
        assert time.monotonic() - sent < 10
        assert proc.returncode == 0, err
    finally:
        proc.kill()


EXIT_WITH_CLUSTER = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    local = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
    remote = lorvik.Worker(s.address, memory_limit=1 << 30, spill_dir={spill!r})
    s.wait_for_workers(3, timeout=20)
    inproc = lorvik.Scheduler()
    inproc_worker = lorvik.Worker(inproc)
    print("running", flush=True)
""")


def test_interpreter_exit_with_a_running_cluster(tmp_path):
    script = EXIT_WITH_CLUSTER.format(paths=[p for p in sys.path if p], spill=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "running"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


@pytest.fixture
def tls_files(tmp_path):
    cert, key = lorvik.generate_tls_material(["127.0.0.1"])
    (tmp_path / "cert.pem").write_text(cert)
    (tmp_path / "key.pem").write_text(key)
    return dict(tls_cert=str(tmp_path / "cert.pem"), tls_key=str(tmp_path / "key.pem"),
                tls_ca_file=str(tmp_path / "cert.pem"))


@pytest.mark.parametrize(
    "scheduler_address, scheduler_tls, ws_listen, worker_listen, worker_tls, via_ws",
    [
        ("tls://127.0.0.1:0", True, None, "tls://127.0.0.1:0", True, False),
        ("ws://127.0.0.1:0", False, None, "ws://127.0.0.1:0", False, False),
        ("127.0.0.1:0", False, "ws://127.0.0.1:0", "ws://127.0.0.1:0", False, True),
    ],
    ids=["tls", "ws", "ws-listener-beside-tcp"],
)
def test_workers_register_over_secure_and_web_transports(tls_files, scheduler_address, scheduler_tls, ws_listen,
                                                         worker_listen, worker_tls, via_ws):
    s = lorvik.Scheduler(scheduler_address, dashboard=False, ws_listen_address=ws_listen,
                         **(tls_files if scheduler_tls else {}))
    try:
        target = s.ws_listen_address if via_ws else s.address
        scheme = worker_listen.split("://")[0]
        assert target.startswith(scheme + "://")
        with lorvik.Worker(target, listen_address=worker_listen, **(tls_files if worker_tls else {})) as w:
            assert w.address.startswith(scheme + "://")
            s.wait_for_workers(1, timeout=10)
    finally:
        s.close()


def test_tls_worker_without_its_own_certificate_fails_to_start(tls_files):
    with lorvik.Scheduler("tls://127.0.0.1:0", dashboard=False, **tls_files) as s:
        with pytest.raises(RuntimeError, match="^Failed to start worker$"):
            lorvik.Worker(s.address, listen_address="tls://127.0.0.1:0", tls_ca_file=tls_files["tls_ca_file"])


def test_many_workers_started_from_several_threads_at_once():
    import concurrent.futures

    with lorvik.Scheduler("127.0.0.1:0", dashboard=False) as s:
        def start(i):
            return lorvik.Worker(s if i % 2 else s.address, nthreads=2)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            workers = list(pool.map(start, range(8)))
        s.wait_for_workers(8, timeout=20)
        assert len({w.address for w in workers}) == 8
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda w: (w.data_keys, w.close()), workers))
    for w in workers:
        w.join()
