"""The dashboard's views in headless Chromium, against a real scheduler: texts
from clients and workers shown as text only under the page's security
policy, polls that never pile up or run while the page is hidden, the task
stream's colours, legend and pointer, and the views over the reports.

Screenshots of each view go to the pytest tmp folder (views-screenshots/)
for a person to look at.
"""

import json
import time
import urllib.request

import pytest

import lorvik
from test_dashboard_browser import (  # noqa: F401 - fixtures are found by name
    WAIT_MS,
    Cluster,
    browser,
    open_page,
    open_with_played_feed,
    page,
    set_hidden,
    stream_update,
)



MARKUP_KEY = '<img src=x onerror="window.__pwned=1">'
SCRIPT_LINE = '<script>window.__pwned=1</script> and <img src=x onerror="window.__pwned=2">'


def inc(x):
    return x + 1


@pytest.fixture
def shots(tmp_path_factory):
    folder = tmp_path_factory.getbasetemp() / "views-screenshots"
    folder.mkdir(exist_ok=True)
    return folder


def console_errors(page):
    errors = []
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    return errors


def test_page_is_served_with_a_policy_that_refuses_inline_script(browser):
    cluster = Cluster(1)
    context = browser.new_context()  # the policy in force
    try:
        with urllib.request.urlopen(cluster.url, timeout=10) as reply:
            policy = reply.headers["Content-Security-Policy"]
        assert "script-src 'self' 'sha256-" in policy and "unsafe" not in policy
        page = context.new_page()
        errors = []
        page.on("pageerror", lambda error: errors.append(str(error)))
        page.goto(cluster.url)
        # The page's own scripts run (the inline theme script by its digest) ...
        deadline = time.monotonic() + WAIT_MS / 1000
        while page.evaluate("document.querySelectorAll('tr.worker-row').length") != 1:
            assert time.monotonic() < deadline, "the page's script did not run"
            page.wait_for_timeout(100)
        assert page.evaluate("document.documentElement.className") == "light"
        # ... while markup forced in later cannot run any.
        page.evaluate("""() => document.body.insertAdjacentHTML('beforeend',
                          '<img src=x onerror="window.__pwned=1">')""")
        page.wait_for_timeout(500)
        assert page.evaluate("window.__pwned") is None
        assert errors == []
    finally:
        context.close()
        cluster.close()


def test_keys_and_log_lines_holding_markup_render_as_text(page, shots):
    errors = console_errors(page)
    cluster = Cluster(1)
    try:
        open_page(page, cluster)
        with lorvik.Client(cluster.scheduler) as client:
            future = client.submit(inc, 1, key=MARKUP_KEY)
            assert future.result(timeout=30) == 2
            page.wait_for_function(
                "[...document.querySelectorAll('.prefix-row')].some(r => r.dataset.prefix === %s)"
                % json.dumps(MARKUP_KEY), timeout=WAIT_MS)
            names = page.eval_on_selector_all(".prefix-row .name", "ns => ns.map(n => n.textContent)")
            assert MARKUP_KEY in names
            # The log view, with a log line holding a script tag.
            page.route("**/api/logs?*", lambda route: route.fulfill(
                status=200, content_type="application/json",
                body=json.dumps({"timestamp_ms": 1, "total_in_buffer": 1, "workers_queried": 0,
                                 "workers_responded": 0,
                                 "logs": [{"timestamp_ns": 1, "level": "info", "target": MARKUP_KEY,
                                           "message": SCRIPT_LINE, "source": {}}]})))
            page.click("nav a[data-view='logs']")
            page.wait_for_selector("#view-logs tbody tr", timeout=WAIT_MS)
            shown = page.eval_on_selector_all("#view-logs tbody td", "cs => cs.map(c => c.textContent)")
            assert SCRIPT_LINE in shown and MARKUP_KEY in shown
            page.wait_for_timeout(500)
            assert page.evaluate("window.__pwned") is None
            assert page.evaluate("document.querySelectorAll('#root script, #root img:not(.logo)').length") == 0
            page.screenshot(path=str(shots / "logs-with-markup.png"), full_page=True)
        assert page.errors == [] and errors == []
    finally:
        cluster.close()


def test_hidden_page_makes_no_request(page):
    cluster = Cluster(1)
    try:
        open_page(page, cluster)
        page.click("tr.worker-row")  # starts the worker detail's poll
        page.wait_for_selector("#worker-detail .lists", timeout=WAIT_MS)
        set_hidden(page, True)
        page.wait_for_timeout(1500)  # a request already on its way may finish
        page.requests.clear()
        page.wait_for_timeout(10000)
        assert page.requests == []
        set_hidden(page, False)
        page.wait_for_function("() => true", timeout=WAIT_MS)
        deadline = time.monotonic() + 10
        while not any("/api/workers/" in url for url in page.requests) and time.monotonic() < deadline:
            page.wait_for_timeout(100)
        assert any("/api/workers/" in url for url in page.requests)
        assert page.errors == []
    finally:
        cluster.close()


def test_a_busy_report_is_asked_less_and_less_often(page):
    cluster = Cluster(1)
    try:
        open_page(page, cluster)
        asked = []

        def busy(route):
            asked.append(time.monotonic())
            route.fulfill(status=503, body="")

        page.route("**/api/workers/*", busy)
        page.click("tr.worker-row")
        page.wait_for_selector("#worker-detail .error", timeout=WAIT_MS)
        page.wait_for_timeout(7000)
        # Polled every second it would be 8 asks; backing off (2 s, 4 s, ...) it is at most 3.
        assert 1 <= len(asked) <= 3, asked
        assert "503" in page.text_content("#worker-detail .error")
    finally:
        cluster.close()


def test_task_stream_colours_by_prefix_with_a_legend_and_names_the_task_under_the_pointer(page, shots):
    cluster = Cluster(1)
    try:
        feed = open_with_played_feed(page, cluster)
        # Two tasks back to back on one lane, and a third prefix on another.
        feed[-1].send(stream_update(("tcp://w1", 1, "load-1", 1000, 1010), ("tcp://w1", 1, "sum-2", 1010, 1020),
                                    ("tcp://w1", 2, "clean-3", 1005, 1015)))
        page.wait_for_function("Number(document.getElementById('task-stream').dataset.events) === 3",
                               timeout=WAIT_MS)
        legend = page.eval_on_selector_all("#stream-legend span", "ss => ss.map(s => s.dataset.prefix)")
        assert legend == ["clean", "load", "sum"]
        colours = page.eval_on_selector_all("#stream-legend i", "is => is.map(i => i.style.background)")
        assert len(set(colours)) == 3
        box = page.eval_on_selector("#task-stream", "c => { const b = c.getBoundingClientRect(); "
                                    "return {x: b.left, y: b.top, w: b.width, h: b.height}; }")
        # The window ends at 1020 and spans a minute: load-1 covers 40 s to 50 s of it.
        x_of = lambda t: box["x"] + (t - 960) / 60 * box["w"]  # noqa: E731
        lane_y = box["y"] + 4
        page.mouse.move(x_of(1005), lane_y)
        page.wait_for_function("document.getElementById('task-stream').dataset.hover === 'load-1'", timeout=WAIT_MS)
        assert "load-1" in page.text_content("#stream-tip")
        page.mouse.move(x_of(1015), lane_y)
        page.wait_for_function("document.getElementById('task-stream').dataset.hover === 'sum-2'", timeout=WAIT_MS)
        # Where sum-2 follows load-1 at once, a gap shows between the two bars.
        alphas = page.evaluate(
            """([x, y]) => { const c = document.getElementById('task-stream');
                const r = window.devicePixelRatio || 1;
                const d = c.getContext('2d').getImageData(Math.floor((x - 3) * r), Math.floor(y * r), Math.ceil(6 * r), 1).data;
                const a = []; for (let i = 3; i < d.length; i += 4) a.push(d[i]); return a; }""",
            [x_of(1010) - box["x"], 4])
        assert min(alphas) < 128 and max(alphas) == 255, alphas
        page.screenshot(path=str(shots / "task-stream.png"), full_page=True)
        assert page.errors == []
    finally:
        cluster.close()
