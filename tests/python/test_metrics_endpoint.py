"""/metrics as a monitoring setup sees it: the text passes Prometheus's own
checker, and a real Prometheus server scrapes it and reads every label back,
odd task-prefix names included. Both tools come unpacked from Debian's
package (scripts/prometheus_tools.sh); nothing listens beyond 127.0.0.1."""

import json
import os
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

import lorvik

TIMEOUT = 30
TOOLS = os.environ.get(
    "LORVIK_PROMETHEUS_DIR",
    os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "lorvik", "prometheus"),
)
ODD_KEY = 'we"ird\\na\nme-1'


def tool(name):
    path = os.path.join(TOOLS, name)
    if not os.access(path, os.X_OK):
        if os.environ.get("CI"):
            pytest.fail(f"{path} is missing: scripts/setup.sh unpacks it")
        pytest.skip(f"{path} is missing: run scripts/prometheus_tools.sh")
    return path


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.headers.get("Content-Type"), reply.read()


def inc(x):
    return x + 1


def fail(x):
    raise ValueError(x)


def slow(x):
    time.sleep(0.05)
    return x


@pytest.fixture(scope="module")
def served():
    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
        s.wait_for_workers(2, timeout=TIMEOUT)
        c = lorvik.Client(s)
        done = c.map(inc, range(20), key="inc")
        assert c.gather(done) == list(range(1, 21))
        odd = c.submit(slow, 5, key=ODD_KEY)
        assert odd.result(timeout=TIMEOUT) == 5
        bad = c.submit(fail, 1, key="fail-1")
        with pytest.raises(ValueError):
            bad.result(timeout=TIMEOUT)
        yield s, [done, odd, bad]
        c.close()
        del workers


def prefix_names(url):
    report = json.loads(get(url + "/api/progress")[2])
    return {row["name"] for row in report["prefixes"]}


def test_promtool_accepts_the_text(served):
    s, _ = served
    status, content_type, body = get(s.dashboard_address + "/metrics")
    assert (status, content_type) == (200, "text/plain; version=0.0.4")
    checked = subprocess.run(
        [tool("promtool"), "check", "metrics"], input=body, capture_output=True, timeout=TIMEOUT
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
    text = body.decode()
    assert 'vovo_scheduler_workers{state="idle"} ' in text
    assert "vovo_scheduler_tasks{state=\"erred\"} 1\n" in text


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def query(base, expr):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    answer = json.loads(get(url)[2])
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def test_a_real_prometheus_scrapes_every_sample_intact(served, tmp_path):
    s, _ = served
    target = urllib.parse.urlsplit(s.dashboard_address).netloc
    assert target.startswith("127.0.0.1:")
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: lorvik\n    metrics_path: /metrics\n"
        f"    static_configs:\n      - targets: ['{target}']\n"
    )
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    server = subprocess.Popen(
        [
            tool("prometheus"),
            f"--config.file={config}",
            f"--storage.tsdb.path={tmp_path / 'data'}",
            f"--web.listen-address=127.0.0.1:{port}",
            "--log.level=warn",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + TIMEOUT
        up = []
        while time.monotonic() < deadline:
            try:
                up = query(base, 'up{job="lorvik"}')
            except OSError:
                up = []
            if up and up[0]["value"][1] == "1":
                break
            assert server.poll() is None, server.stderr.read().decode()
            time.sleep(0.2)
        assert up and up[0]["value"][1] == "1", up

        seconds = query(base, "vovo_scheduler_tasks_compute_seconds_total")
        scraped = {row["metric"]["task_prefix_name"] for row in seconds}
        assert scraped == prefix_names(s.dashboard_address)
        assert any('"' in name and "\\" in name and "\n" in name for name in scraped), scraped

        states = {row["metric"]["state"]: row["value"][1] for row in query(base, "vovo_scheduler_workers")}
        assert set(states) == {"idle", "partially_saturated", "saturated", "paused", "retiring"}
        assert int(states["idle"]) + int(states["partially_saturated"]) == 2
        erred = query(base, 'vovo_scheduler_tasks{state="erred"}')
        assert erred[0]["value"][1] == "1"
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)
