"""The dashboard's views in headless Chromium, against a real scheduler: texts
from clients and workers shown as text only under the page's security
policy, polls that never pile up or run while the page is hidden, the task
stream's colours, legend and pointer, and the views over the reports.

Screenshots of each view go to the pytest tmp folder (views-screenshots/)
for a person to look at.
"""

import json
import time
import urllib.error
import urllib.request

import pytest

import lorvik
from test_dashboard_browser import (  # noqa: F401 - fixtures are found by name
    WAIT_MS,
    Cluster,
    browser,
    free_port,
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


def boom(x):
    raise ValueError("boom: <b>not bold</b>")


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


def show(page, view):
    page.click(f"nav a[data-view='{view}']")
    page.wait_for_function(f"document.documentElement.dataset.view === '{view}'", timeout=WAIT_MS)


def test_erred_and_groups_views_over_a_failing_workload(page, shots):
    errors = console_errors(page)
    cluster = Cluster(2)
    try:
        open_page(page, cluster)
        with lorvik.Client(cluster.scheduler) as client:
            done = client.map(inc, range(10), key="inc")
            assert client.gather(done, timeout=60) == list(range(1, 11))
            bad = [client.submit(boom, i, key=f"boom-{i}") for i in range(2)]
            for f in bad:
                with pytest.raises(ValueError):
                    f.result(timeout=60)
            show(page, "erred")
            page.wait_for_selector("#erred-body td.signature", timeout=WAIT_MS)
            assert page.text_content("#erred-body td.signature") == "ValueError: boom: <b>not bold</b>"
            assert page.eval_on_selector("#erred-body", "b => b.dataset.total") == "2"
            # The sample traceback, collapsed until opened.
            page.click("#erred-body td.traceback summary")
            traceback = page.text_content("#erred-body td.traceback pre")
            assert "ValueError" in traceback and "boom" in traceback
            assert page.evaluate("document.querySelectorAll('#erred-body b').length") == 0
            page.screenshot(path=str(shots / "erred.png"), full_page=True)
            # A key anywhere opens the task's panel: its detail and story, or that they are not served.
            page.click("#erred-body td a.key")
            page.wait_for_selector("#task-panel:not([hidden])", timeout=WAIT_MS)
            assert page.eval_on_selector("#task-panel", "p => p.dataset.key").startswith("boom-")
            for part in ("#task-detail", "#task-story"):
                page.wait_for_selector(f"{part}[data-loaded], {part} [data-state='unavailable']", timeout=WAIT_MS)
            page.screenshot(path=str(shots / "task-panel.png"), full_page=True)
            page.click("#task-panel button.close")
            show(page, "groups")
            page.wait_for_selector("#groups-table tbody tr", timeout=WAIT_MS)
            names = page.eval_on_selector_all("#groups-table tbody a.key", "as => as.map(a => a.dataset.key)")
            assert any(k.startswith("inc") for k in names), names
            # Submitted one by one, the failing tasks joined no group, and the view says why.
            assert not any(k.startswith("boom") for k in names), names
            assert "belong to no group" in page.text_content("#groups-ungrouped")
            page.screenshot(path=str(shots / "groups.png"), full_page=True)
            # Back to the overview: the report views stop asking.
            show(page, "overview")
            assert page.is_visible("#task-stream") and not page.is_visible("#worker-detail")
            page.wait_for_timeout(500)
            page.requests.clear()
            page.wait_for_timeout(3000)
            assert not [u for u in page.requests if "/api/erred" in u or "/api/groups" in u]
            del done, bad
        assert page.errors == []
        assert [e for e in errors if "status of 503" not in e] == []
    finally:
        cluster.close()


# (view, the element that reports, the routes it asks)
UNAVAILABLE_CASES = [
    ("graph", "#graph-note", "/api/graph"),
    ("transfers", "#transfers-pending", "/api/transfers?"),
    ("transfers", "#transfers-prefixes", "/api/transfers/prefixes"),
    ("compression", "#compression-body", "/api/compression/prefixes"),
    ("spans", "#spans-body", "/api/spans"),
]


def test_views_say_when_a_report_is_not_served(page, shots):
    cluster = Cluster(1)
    try:
        page.route("**/api/**", lambda route: route.fulfill(status=503, body="")
                   if "/api/workers" not in route.request.url else route.continue_())
        open_page(page, cluster)
        for view, selector, route in UNAVAILABLE_CASES:
            show(page, view)
            page.wait_for_selector(f"{selector} [data-state='unavailable']", timeout=WAIT_MS)
            assert any(route in u for u in page.requests), (view, route)
            page.screenshot(path=str(shots / f"unavailable-{view}.png"), full_page=True)
        assert page.errors == []
    finally:
        cluster.close()


def fulfil_json(route, body):
    route.fulfill(status=200, content_type="application/json", body=json.dumps(body))


def span(span_id, name, start_s, end_s):
    return {"trace_id": 1, "span_id": span_id, "parent_span_id": 0, "name": name, "start_ns": int(start_s * 1e9),
            "end_ns": int(end_s * 1e9), "duration_ns": int((end_s - start_s) * 1e9), "count": None, "keys": [],
            "metadata": [], "worker": "tcp://w1"}


def test_spans_are_polled_by_time_window_and_kept_once(page):
    # A long span that began first has the smallest id yet ends last: polled by
    # window it still shows, and spans seen in two overlapping polls show once.
    cluster = Cluster(1)
    try:
        replies = [
            [span(2, "short-a", 1000, 1001), span(3, "short-b", 1001, 1002)],
            [span(3, "short-b", 1001, 1002), span(1, "long", 999, 1003), span(4, "short-c", 1002, 1003)],
            [span(1, "long", 999, 1003), span(4, "short-c", 1002, 1003)],
        ]
        asked = []

        def spans_route(route):
            asked.append(route.request.url)
            rows = replies[min(len(asked), len(replies)) - 1]
            fulfil_json(route, {"timestamp_ms": 1003000, "spans": rows, "total_in_buffer": 4,
                                "workers_queried": 1, "workers_responded": 1})

        page.route("**/api/spans?*", spans_route)
        open_page(page, cluster)
        show(page, "spans")
        page.wait_for_function("document.getElementById('spans-body').dataset.spans === '4'", timeout=WAIT_MS)
        while len(asked) < 3:
            page.wait_for_timeout(200)
        ids = page.eval_on_selector("#spans-body tbody", "b => b.dataset.ids").split(",")
        assert sorted(ids) == ["1", "2", "3", "4"]
        assert all("min_span_id" not in u for u in asked)
        # Every poll after the first asks for a window reaching back before the newest end seen.
        assert "start_ns=" not in asked[0]
        assert "start_ns=992000000000" in asked[1] and "end_ns=" in asked[1]
        assert page.errors == []
    finally:
        cluster.close()


def graph_snapshot(generation, keys, states, deps):
    indptr, indices = [0], []
    for i in range(len(keys)):
        indices += deps.get(i, [])
        indptr.append(len(indices))
    return {"generation": generation, "cursor": 10, "keys": keys, "prefix_names": ["a", "b"],
            "prefix": [0 if k.startswith("a") else 1 for k in keys], "state": states, "dep_indptr": indptr,
            "dep_indices": indices, "timestamp_ms": 1}


def test_graph_view_follows_transitions_and_reloads_on_dropped(page, shots):
    # The view against replies of the contract's form, played by the test.
    cluster = Cluster(1)
    try:
        keys = ["a-0", "a-1", "a-2", "b-3"]
        snapshots = [graph_snapshot(1, keys, [1, 1, 1, 1], {3: [0, 1, 2]}),
                     graph_snapshot(1, keys[:2], [5, 5], {})]
        transitions = [{"cursor": 12, "dropped": False, "keys": ["a-0", "a-1", "zz-9"], "states": [4, 5, 5]},
                       {"cursor": 13, "dropped": True, "keys": [], "states": []}]
        asked = {"graph": 0, "transitions": []}

        def graph_route(route):
            url = route.request.url
            if "/api/graph/transitions" in url:
                asked["transitions"].append(url)
                n = len(asked["transitions"])
                if n <= 2:
                    fulfil_json(route, transitions[0] if n == 1 else {"cursor": 12, "dropped": False,
                                                                      "keys": [], "states": []})
                elif n == 3:
                    fulfil_json(route, transitions[1])
                else:
                    fulfil_json(route, {"cursor": 10, "dropped": False, "keys": [], "states": []})
            else:
                asked["graph"] += 1
                fulfil_json(route, snapshots[min(asked["graph"], 2) - 1])

        page.route("**/api/graph**", graph_route)
        open_page(page, cluster)
        show(page, "graph")
        canvas = "document.getElementById('graph-canvas').dataset"
        page.wait_for_function(f"{canvas}.nodes === '4'", timeout=WAIT_MS)
        # After the first transitions: one processing, one in memory; the unknown key skipped.
        page.wait_for_function(f"{canvas}.processing === '1' && {canvas}.memory === '1'", timeout=WAIT_MS)
        # A new snapshot after the dropped reply; until then each poll asks from the last cursor.
        page.wait_for_function(f"{canvas}.nodes === '2' && {canvas}.memory === '2'", timeout=WAIT_MS)
        assert "since=10" in asked["transitions"][0] and "since=12" in asked["transitions"][1]
        assert asked["graph"] == 2
        page.screenshot(path=str(shots / "graph.png"), full_page=True)
        assert page.errors == []
    finally:
        cluster.close()


PIXEL_AT = """([x, y]) => [...document.getElementById('graph-canvas').getContext('2d').getImageData(x, y, 1, 1).data]"""
THEME_PIXEL = """(name) => {
  const c = document.createElement('canvas').getContext('2d');
  c.fillStyle = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  c.fillRect(0, 0, 1, 1);
  return [...c.getImageData(0, 0, 1, 1).data];
}"""


def wait_for_pixel(page, x, y, color):
    deadline = time.monotonic() + WAIT_MS / 1000
    while page.evaluate(PIXEL_AT, [x, y]) != color:
        assert time.monotonic() < deadline, (page.evaluate(PIXEL_AT, [x, y]), color)
        page.wait_for_timeout(100)


def test_large_graph_is_painted_and_each_transition_repaints_its_node(page):
    # Above a few thousand nodes the view paints pixels and repaints only the
    # nodes a poll changed; the counts follow changes, not repeats.
    cluster = Cluster(1)
    try:
        n = 5000
        keys = [f"a-{i}" for i in range(n)]
        snapshot = graph_snapshot(1, keys, [1] * n, {})
        replies = [{"cursor": 12, "dropped": False, "keys": ["a-0", "zz-9", "a-0", "a-1"], "states": [5, 5, 5, 4]},
                   {"cursor": 13, "dropped": False, "keys": ["a-1"], "states": [5]}]
        asked = []

        def graph_route(route):
            if "/api/graph/transitions" in route.request.url:
                asked.append(route.request.url)
                quiet = {"cursor": 13, "dropped": False, "keys": [], "states": []}
                fulfil_json(route, replies[len(asked) - 1] if len(asked) <= len(replies) else quiet)
            else:
                fulfil_json(route, snapshot)

        page.route("**/api/graph**", graph_route)
        open_page(page, cluster)
        show(page, "graph")
        canvas = "document.getElementById('graph-canvas').dataset"
        page.wait_for_function(f"{canvas}.nodes === '{n}' && {canvas}.memory === '2'", timeout=WAIT_MS)
        assert page.evaluate(f"[{canvas}.waiting, {canvas}.processing]") == [str(n - 2), "0"]
        done, waiting = page.evaluate(THEME_PIXEL, "--done"), page.evaluate(THEME_PIXEL, "--waiting")
        assert done != waiting
        wait_for_pixel(page, 0, 0, done)  # a-0, the first node of the only layer
        last_column_x = page.evaluate("document.getElementById('graph-canvas').width") - 1
        colors = {tuple(page.evaluate(PIXEL_AT, [x, 0])) for x in range(0, last_column_x, 7)}
        assert tuple(waiting) in colors  # the nodes that did not change
        assert page.errors == []
    finally:
        cluster.close()


def test_group_graph_of_a_huge_run_follows_group_states(page):
    # The feed counts the run above what the view draws task by task: the
    # view asks for the group graph alone, again every few seconds.
    cluster = Cluster(1)
    try:
        n = 250_001
        groups = {"timestamp_ms": 1, "names": ["a"], "prefixes": ["a"], "state": [1], "total": [n],
                  "metadata": [None], "dep_indptr": [0, 0], "dep_indices": []}
        asked = {"groups": 0, "graph": 0}

        def graph_route(route):
            asked["graph"] += 1
            fulfil_json(route, {"cursor": 10, "dropped": False, "keys": [], "states": []})

        def groups_route(route):
            asked["groups"] += 1
            fulfil_json(route, dict(groups, state=[1 if asked["groups"] == 1 else 5]))

        page.route("**/api/graph**", graph_route)
        page.route("**/api/groups/graph", groups_route)
        feed = open_with_played_feed(page, cluster)
        feed[-1].send(json.dumps({"status": {"tasks": n}, "graph_generation": 3, "workers": [], "task_stream": [],
                                  "prefixes": []}))
        page.wait_for_function("document.getElementById('card-tasks').textContent === '250,001'", timeout=WAIT_MS)
        show(page, "graph")
        page.wait_for_function("document.getElementById('graph-canvas').dataset.groups === '1'", timeout=WAIT_MS)
        assert "250,001 tasks: too many to draw" in page.text_content("#graph-note")
        assert page.eval_on_selector("#graph-canvas", "c => c.dataset.generation") == "3"
        wait_for_pixel(page, 2, 2, page.evaluate(THEME_PIXEL, "--waiting"))
        # The group's tasks finish: the group graph is asked for again and shows it.
        wait_for_pixel(page, 2, 2, page.evaluate(THEME_PIXEL, "--done"))
        assert asked["graph"] == 0  # neither the snapshot nor task transitions
        assert page.errors == []
    finally:
        cluster.close()


def test_group_graph_shown_for_a_snapshot_above_the_limit(page):
    # Before the feed has counted the tasks, the snapshot's length decides.
    cluster = Cluster(1)
    try:
        n = 250_001
        snapshot = graph_snapshot(1, [f"a-{i}" for i in range(n)], [1] * n, {})
        groups = {"timestamp_ms": 1, "names": ["a"], "prefixes": ["a"], "state": [5], "total": [n],
                  "metadata": [None], "dep_indptr": [0, 0], "dep_indices": []}
        page.route("**/api/graph", lambda route: fulfil_json(route, snapshot))
        page.route("**/api/groups/graph", lambda route: fulfil_json(route, groups))
        page.goto(cluster.url + "#graph")
        page.wait_for_function("document.getElementById('graph-canvas').dataset.groups === '1'", timeout=WAIT_MS)
        assert "too many to draw" in page.text_content("#graph-note")
        wait_for_pixel(page, 2, 2, page.evaluate(THEME_PIXEL, "--done"))
        assert page.errors == []
    finally:
        cluster.close()


def test_graph_view_matches_the_served_graph_end_to_end(page, shots):
    cluster = Cluster(3)
    try:
        if status_of(cluster.url + "api/graph") == 503:
            pytest.skip("this build does not serve /api/graph yet")
        open_page(page, cluster)
        show(page, "graph")
        with lorvik.Client(cluster.scheduler) as client:
            futures = client.map(inc, range(40), key="inc")
            assert client.gather(futures, timeout=60) == list(range(1, 41))
            with urllib.request.urlopen(cluster.url + "api/graph", timeout=10) as reply:
                served = json.loads(reply.read())
            n = len(served["keys"])
            assert n >= 40
            canvas = "document.getElementById('graph-canvas').dataset"
            page.wait_for_function(f"{canvas}.nodes === '{n}' && {canvas}.memory === '{n}'", timeout=WAIT_MS)
            page.screenshot(path=str(shots / "graph-served.png"), full_page=True)
            # Clicking a task opens its detail and story.
            page.click("#view-graph canvas", position={"x": 5, "y": 5})
            page.wait_for_selector("#task-panel:not([hidden])", timeout=WAIT_MS)
            page.wait_for_selector("#task-detail[data-loaded], #task-detail [data-state]", timeout=WAIT_MS)
            page.wait_for_selector("#task-story[data-loaded], #task-story [data-state]", timeout=WAIT_MS)
            page.screenshot(path=str(shots / "task-panel.png"), full_page=True)
            del futures
        assert page.errors == []
    finally:
        cluster.close()


def block(i):
    return bytes([i % 7]) * 300_000


def total_size(*blocks):
    return sum(len(b) for b in blocks)


def test_transfer_compression_log_and_span_views_end_to_end(page, shots):
    errors = console_errors(page)
    cluster = Cluster(3)
    try:
        if status_of(cluster.url + "api/transfers/prefixes") == 503:
            pytest.skip("this build does not serve the transfer reports yet")
        open_page(page, cluster)
        with lorvik.Client(cluster.scheduler) as client:
            # Blocks made on every worker and summed on one: most are copied between workers.
            parts = client.map(block, range(12), key="block")
            total = client.submit(total_size, *parts, key="total-1")
            assert total.result(timeout=60) == 12 * 300_000
            show(page, "transfers")
            page.wait_for_function("Number(document.getElementById('transfers-prefixes').dataset.sentBytes) > 0",
                                   timeout=WAIT_MS)
            page.wait_for_function("Number(document.getElementById('transfers-prefixes').dataset.receivedBytes) > 0",
                                   timeout=WAIT_MS)
            page.screenshot(path=str(shots / "transfers.png"), full_page=True)
            show(page, "compression")
            page.wait_for_function("Number(document.getElementById('compression-body').dataset.netBytes) > 0",
                                   timeout=WAIT_MS)
            page.screenshot(path=str(shots / "compression.png"), full_page=True)
            show(page, "spans")
            page.wait_for_function("Number(document.getElementById('spans-body').dataset.spans) > 0", timeout=WAIT_MS)
            page.screenshot(path=str(shots / "spans.png"), full_page=True)
            show(page, "logs")
            page.wait_for_selector("#logs-body table, #logs-body .empty", timeout=WAIT_MS)
            page.screenshot(path=str(shots / "logs.png"), full_page=True)
            del parts, total
        assert page.errors == [] and errors == []
    finally:
        cluster.close()


def test_graph_view_drops_the_old_run_after_a_restart(page):
    address = f"127.0.0.1:{free_port()}"
    first = Cluster(1, address)
    canvas = "document.getElementById('graph-canvas').dataset"
    try:
        if status_of(first.url + "api/graph") == 503:
            pytest.skip("this build does not serve /api/graph yet")
        open_page(page, first)
        show(page, "graph")
        with lorvik.Client(first.scheduler) as client:
            futures = client.map(inc, range(10), key="old")
            assert client.gather(futures, timeout=60) == list(range(1, 11))
            page.wait_for_function(f"{canvas}.nodes === '10'", timeout=WAIT_MS)
            del futures
    finally:
        first.close()
    second = Cluster(1, address)
    try:
        # Before anything is submitted to the new scheduler, the old run's tasks are gone.
        page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
        page.wait_for_function(f"{canvas}.nodes === '0'", timeout=WAIT_MS)
        with lorvik.Client(second.scheduler) as client:
            futures = client.map(inc, range(4), key="new")
            assert client.gather(futures, timeout=60) == list(range(1, 5))
            page.wait_for_function(f"{canvas}.nodes === '4' && {canvas}.memory === '4'", timeout=WAIT_MS)
            del futures
        assert page.errors == []
    finally:
        second.close()
