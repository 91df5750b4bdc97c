"""The dashboard a Python Scheduler starts: where it listens, what it answers,
when it is on, and what a taken address does."""

import json
import socket
import urllib.error
import urllib.request

import pytest

import lorvik


def get(url, path):
    try:
        with urllib.request.urlopen(url + path, timeout=10) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read()


def port_of(url):
    return int(url.rsplit(":", 1)[1])


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def test_dashboard_answers_health_and_api_on_the_published_address():
    import numpy  # noqa: F401 - an imported package shows in the versions report

    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        url = s.dashboard_address
        assert url.startswith("http://127.0.0.1:") and port_of(url) > 0
        assert get(url, "/health")[0::2] == (200, b'{"status":"ok"}')

        worker = lorvik.Worker(s)
        s.wait_for_workers(1, timeout=10)
        status, content_type, body = get(url, "/api/workers")
        assert (status, content_type) == (200, "application/json")
        assert [w["address"] for w in json.loads(body)["workers"]] == [worker.address]

        versions = json.loads(get(url, "/api/versions")[2])["versions"]
        assert versions["python"].count(".") == 2
        assert versions["numpy"] == numpy.__version__
        assert "sys" not in versions and not any(name.startswith("_") for name in versions)

        status, content_type, body = get(url, "/api/no-such-report")
        assert (status, content_type) == (404, "application/json")
        assert json.loads(body)
        page = get(url, "/")
        assert page[0] == 200 and page[1].startswith("text/html")
        assert s.last_active_seconds is not None  # dashboard requests count as activity
    # The last published address stays readable; nothing listens there now.
    assert s.dashboard_address == url
    assert not listening(port_of(url))


@pytest.mark.parametrize(
    "kwargs, served",
    [
        (dict(), False),  # in process: off unless asked for
        (dict(dashboard=True), True),
        (dict(address="127.0.0.1:0"), True),  # on an address: on unless refused
        (dict(address="127.0.0.1:0", dashboard=False), False),
    ],
)
def test_dashboard_is_on_by_default_exactly_on_an_address(kwargs, served):
    with lorvik.Scheduler(**kwargs) as s:
        url = s.dashboard_address
        if not served:
            assert url is None
            return
        # The default address, or a free loopback port when another process
        # holds it.
        assert url.startswith("http://127.0.0.1:")
        assert get(url, "/health")[0] == 200


def test_default_address_taken_falls_back_to_a_free_loopback_port():
    with socket.socket() as taken:
        # Earlier tests may leave 8787 in TIME_WAIT; a listener holds it anyway.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            taken.bind(("127.0.0.1", 8787))
            taken.listen()
        except OSError:
            pass  # another process listens there already: the same case
        with lorvik.Scheduler(dashboard=True) as s:
            url = s.dashboard_address
            assert url is not None and port_of(url) != 8787
            assert get(url, "/health")[0] == 200


def test_given_address_taken_gives_no_dashboard_but_a_working_scheduler():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        with lorvik.Scheduler("127.0.0.1:0", dashboard_address=f"127.0.0.1:{busy}") as s:
            assert s.dashboard_address is None
            lorvik.Worker(s)
            s.wait_for_workers(1, timeout=10)


def test_many_threads_waiting_for_the_address_all_read_it():
    from concurrent.futures import ThreadPoolExecutor

    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        with ThreadPoolExecutor(8) as pool:
            seen = set(pool.map(lambda _: s.dashboard_address, range(8)))
        assert len(seen) == 1 and seen.pop().startswith("http://127.0.0.1:")
