"""The dashboard page of a real scheduler in a real browser: headless Chromium
(Debian's package) driven by Playwright, against lorvik.Scheduler with
in-process workers and a workload submitted through lorvik.Client.

Skips, saying why, only where Playwright or Chromium is missing or Chromium
cannot start on this machine.
"""

import json
import os
import shutil
import socket
import time

import pytest

import lorvik

WAIT_MS = 15000


def slow_inc(x):
    time.sleep(0.02)
    return x + 1


@pytest.fixture(scope="module")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        pytest.skip("Playwright is not installed (scripts/setup.sh installs it)")
    executable = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.path.exists(executable):
        pytest.skip("Chromium is not installed (scripts/setup.sh installs Debian's chromium)")
    playwright = sync_playwright().start()
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    try:
        chromium = playwright.chromium.launch(executable_path=executable, args=args, headless=True)
    except Exception as error:  # noqa: BLE001 - any launch failure means "cannot start here"
        playwright.stop()
        pytest.skip(f"Chromium cannot start on this machine: {error}")
    yield chromium
    chromium.close()
    playwright.stop()


@pytest.fixture
def page(browser):
    # Playwright's waits evaluate their expressions as strings, which the page's
    # security policy refuses; the policy has a test of its own.
    context = browser.new_context(bypass_csp=True)
    page = context.new_page()
    page.errors = []
    page.requests = []
    page.on("pageerror", lambda error: page.errors.append(str(error)))
    page.on("request", lambda request: page.requests.append(request.url))
    page.on("websocket", lambda ws: page.requests.append(ws.url))
    yield page
    context.close()


class Cluster:
    """A scheduler with its dashboard on `dashboard_address` and `n` in-process workers."""

    def __init__(self, n, dashboard_address="127.0.0.1:0", nthreads=1):
        self.scheduler = lorvik.Scheduler(dashboard=True, dashboard_address=dashboard_address)
        self.workers = [lorvik.Worker(self.scheduler, nthreads=nthreads) for _ in range(n)]
        self.scheduler.wait_for_workers(n, timeout=30)
        self.url = self.scheduler.dashboard_address
        assert self.url, "the dashboard did not start"
        self.url += "/"

    def close(self):
        self.scheduler.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def worker_addresses(page):
    return page.eval_on_selector_all("tr.worker-row", "rows => rows.map(r => r.dataset.address)")


def open_page(page, cluster):
    page.goto(cluster.url)
    page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
    n = len(cluster.workers)
    page.wait_for_function(f"document.querySelectorAll('tr.worker-row').length === {n}", timeout=WAIT_MS)
    assert sorted(worker_addresses(page)) == sorted(w.address for w in cluster.workers)


def check_same_origin(page, cluster):
    """Everything the page fetched came from the dashboard itself."""
    assert page.errors == []
    origin = cluster.url.removeprefix("http://")
    assert all(origin in url for url in page.requests), page.requests
    assert any(url.startswith(f"ws://{origin}ws") for url in page.requests)


def test_page_shows_a_row_per_worker_and_its_task_lists(page):
    cluster = Cluster(3)
    try:
        open_page(page, cluster)
        # One worker's task lists, from /api/workers/{address}.
        page.click("tr.worker-row")
        page.wait_for_selector("#worker-detail .lists", timeout=WAIT_MS)
        assert page.is_visible("#worker-detail")
        check_same_origin(page, cluster)
    finally:
        cluster.close()


def test_progress_moves_while_a_workload_runs(page):
    if not hasattr(lorvik, "Client"):
        pytest.skip("lorvik.Client is not part of this build: nothing can submit a workload")
    cluster = Cluster(3)
    try:
        open_page(page, cluster)
        n = 300
        row = "document.querySelector('.prefix-row[data-prefix=\"slow_inc\"]')"
        with lorvik.Client(cluster.scheduler) as client:
            futures = client.map(slow_inc, range(n))
            # Seen part-way: the row moves while the workload runs, not only at its end.
            page.wait_for_function(
                f"(() => {{ const r = {row}; return r && Number(r.dataset.done) > 0 && Number(r.dataset.done) < {n}; }})()",
                timeout=WAIT_MS,
            )
            assert client.gather(futures, timeout=60) == [x + 1 for x in range(n)]
            # Checked while the futures are held: once released, the tasks are forgotten.
            page.wait_for_function(f"(() => {{ const r = {row}; return r && Number(r.dataset.done) === {n}; }})()",
                                   timeout=WAIT_MS)
        # The task stream draws what ran (each task one phase at least); the cluster counters come with the updates.
        page.wait_for_function(f"Number(document.getElementById('task-stream').dataset.events) >= {n}", timeout=WAIT_MS)
        page.wait_for_function("document.getElementById('card-completed').textContent !== '–'", timeout=WAIT_MS)
        check_same_origin(page, cluster)
    finally:
        cluster.close()


def stream_update(*events):
    """A feed update carrying only task-stream events: (worker, thread, key, start_s, stop_s)."""
    task_stream = [
        {"key": key, "worker": worker, "thread_id": thread, "erred": False,
         "startstops": [{"action": "compute", "start_ns": int(start * 1e9), "stop_ns": int(stop * 1e9)}]}
        for worker, thread, key, start, stop in events
    ]
    return json.dumps({"status": {}, "workers": [], "task_stream": task_stream, "prefixes": []})


def open_with_played_feed(page, cluster):
    """Opens the page with its feed played by the test: the list's last item
    is the page's socket, to send updates on."""
    feed = []
    page.route_web_socket("**/ws", feed.append)
    page.goto(cluster.url)
    page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
    return feed


def test_task_stream_keeps_the_last_minute_per_lane(page):
    # The feed is played by the test, so the times and lanes are exact.
    cluster = Cluster(1)
    try:
        feed = open_with_played_feed(page, cluster)
        events = "Number(document.getElementById('task-stream').dataset.events)"

        def play(update, expected):
            feed[-1].send(update)
            page.wait_for_function(f"{events} === {expected}", timeout=WAIT_MS)

        narrow = [("tcp://w1", 1, f"inc-{i}", 1000 + i * 0.001, 1000 + i * 0.001 + 1e-5) for i in range(5)]
        wide = [("tcp://w2", 1, "a-1", 1000, 1010), ("tcp://w2", 1, "b-2", 1010, 1020), ("tcp://w2", 2, "a-3", 1005, 1006)]
        play(stream_update(*narrow, *wide), 8)
        # A minute later every earlier span has left the window, and its lanes with it.
        play(stream_update(("tcp://w2", 1, "a-4", 1100, 1101)), 1)
        # A lane that left comes back with its next event.
        play(stream_update(("tcp://w1", 1, "inc-5", 1101, 1101.5), ("tcp://w2", 2, "a-5", 1101, 1102)), 3)
        play(stream_update(("tcp://w1", 1, "inc-6", 1102, 1102.5)), 4)
        assert page.errors == []
    finally:
        cluster.close()


def set_hidden(page, hidden):
    """Tells the page it was hidden or shown, as switching tabs does."""
    page.evaluate(
        """(hidden) => {
            Object.defineProperty(document, "hidden", { value: hidden, configurable: true });
            Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
            document.dispatchEvent(new Event("visibilitychange"));
        }""",
        hidden,
    )


def test_hidden_page_shows_the_newest_update_when_shown(page):
    # A hidden page leaves the feed unread; shown again, it shows the newest
    # update at once rather than waiting for the next one.
    cluster = Cluster(1)
    try:
        feed = open_with_played_feed(page, cluster)

        def update(tasks, key, start):
            u = json.loads(stream_update(("tcp://w1", 1, key, start, start + 1)))
            u["status"] = {"tasks": tasks}
            return json.dumps(u)

        feed[-1].send(update(1, "a-1", 1000))
        page.wait_for_function("document.getElementById('card-tasks').textContent === '1'", timeout=WAIT_MS)
        set_hidden(page, True)
        feed[-1].send(update(2, "a-2", 1002))
        feed[-1].send(update(3, "a-3", 1004))
        set_hidden(page, False)
        page.wait_for_function("document.getElementById('card-tasks').textContent === '3'", timeout=WAIT_MS)
        page.wait_for_function("Number(document.getElementById('task-stream').dataset.events) >= 2", timeout=WAIT_MS)
        assert page.errors == []
    finally:
        cluster.close()


def full_update(tasks, completed, key, start, scheduler_stream=None, client_stream=None, timeseries=True,
                prefixes=()):
    """A feed update with every member, in the server's order and compact
    form; a span stream of None leaves its member out."""
    update = {"status": {"tasks": tasks}, "workers": []}
    update["task_stream"] = json.loads(stream_update(("tcp://w1", 1, key, start, start + 0.5)))["task_stream"]
    update["worker_activity"] = []
    if scheduler_stream is not None:
        update["scheduler_stream"] = scheduler_stream
    if client_stream is not None:
        update["client_stream"] = client_stream
    if timeseries:
        update["scheduler_timeseries"] = [{"timestamp_ns": 1, "tasks_completed": completed}]
    update.update({"client_timeseries": [], "latest_client_metric": None, "active_client_phases": [],
                   "prefixes": [prefix_row(name) for name in prefixes], "graph_generation": 1})
    return json.dumps(update, separators=(",", ":"))


def prefix_row(name):
    """A progress row of one task in memory."""
    return {"name": name, "state_counts": [0, 0, 0, 0, 0, 1, 0, 0], "duration_average": 0.5, "memory_bytes": 8,
            "cumulative_duration": 0.5, "cumulative_bytes": 8, "time_remaining": 0.0}


MARKERS = ',"scheduler_stream":[],"client_stream":[],"scheduler_timeseries":[{"tasks_completed":999}]'
BUSY_SPANS = [{"name": "tasks_finished", "start_ns": 1, "stop_ns": 2, "count": 1},
              {"name": "sender.flush_worker", "start_ns": 3, "stop_ns": 4}]
CLIENT_SPANS = [{"name": "gather", "start_ns": 1, "stop_ns": 2, "trace_id": 7, "keys": [MARKERS],
                 "metadata": [[MARKERS, "],\"scheduler_timeseries\":["]]}]

# (what the row covers, scheduler stream, client stream, task key, timeseries member present,
#  progress rows' prefixes)
FEED_TEXT_CASES = [
    ("busy span streams", BUSY_SPANS, CLIENT_SPANS, "a-1", True, ()),
    ("member names inside a span's name", [{"name": MARKERS, "start_ns": 1, "stop_ns": 2}], [], "a-2", True, ()),
    ("member names inside a task key", BUSY_SPANS, [], "scheduler_stream" + MARKERS, True, ()),
    ("empty span streams", [], [], "a-4", True, ()),
    ("no span stream members", None, None, "a-5", True, ()),
    ("span streams and no time series member", BUSY_SPANS, CLIENT_SPANS, "a-6", False, ()),
    # After the streams, where the end of the cut is looked for from the text's end.
    ("member names inside a prefix after the streams", BUSY_SPANS, [], "a-7", True, ("b" + MARKERS, "c")),
]


def test_feed_text_is_read_whatever_its_span_streams_hold(page):
    # Members on either side of the span streams reach the page: the status
    # and the task stream before them, the time series after them; texts
    # inside the streams or a task key that spell member names change nothing.
    cluster = Cluster(1)
    try:
        feed = open_with_played_feed(page, cluster)
        card = "document.getElementById('{}').textContent"
        completed = "–"
        for i, (name, scheduler_stream, client_stream, key, timeseries, prefixes) in enumerate(FEED_TEXT_CASES,
                                                                                             start=1):
            if timeseries:
                completed = str(100 + i)
            feed[-1].send(full_update(i, 100 + i, key, 1000 + i, scheduler_stream, client_stream, timeseries,
                                      prefixes))
            page.wait_for_function(f"{card.format('card-tasks')} === '{i}'", timeout=WAIT_MS)
            assert page.evaluate(card.format("card-completed")) == completed, name
            assert page.evaluate("Number(document.getElementById('task-stream').dataset.events)") == i, name
            shown = page.eval_on_selector_all(".prefix-row", "rows => rows.map(r => r.dataset.prefix)")
            assert shown == list(prefixes), name
        assert page.errors == []
    finally:
        cluster.close()


def test_themes_follow_the_stored_choice(page):
    cluster = Cluster(1)
    try:
        page.emulate_media(color_scheme="dark")
        page.goto(cluster.url)
        assert page.evaluate("document.documentElement.className") == "light"  # the default
        page.select_option("#theme", "dark")
        assert page.evaluate("document.documentElement.className") == "dark"
        page.reload()
        assert page.evaluate("document.documentElement.className") == "dark"  # chosen before the app starts
        page.select_option("#theme", "system")
        page.reload()
        assert page.evaluate("document.documentElement.className") == "dark"  # the browser prefers dark
        page.emulate_media(color_scheme="light")
        page.reload()
        assert page.evaluate("document.documentElement.className") == "light"
        assert page.errors == []
    finally:
        cluster.close()


def test_page_recovers_after_the_scheduler_restarts(page):
    address = f"127.0.0.1:{free_port()}"
    first = Cluster(2, address)
    try:
        open_page(page, first)
    finally:
        first.close()
    page.wait_for_selector('#connection[data-state="closed"]', timeout=WAIT_MS)
    second = Cluster(3, address)
    try:
        page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
        page.wait_for_function("document.querySelectorAll('tr.worker-row').length === 3", timeout=WAIT_MS)
        assert sorted(worker_addresses(page)) == sorted(w.address for w in second.workers)
        assert page.errors == []
    finally:
        second.close()
