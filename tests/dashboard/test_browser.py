"""The dashboard page in a real browser: headless Chromium (Debian's package)
driven by Playwright, against the C++ dashboard test server (a scheduler
state with fake workers and a made-up workload behind the real dashboard).

Skips, saying why, only where Chromium or Playwright is missing or Chromium
cannot start on this machine.
"""

import os
import shutil
import subprocess
import threading

import pytest

SERVER = os.environ.get("LORVIK_DASHBOARD_TEST_SERVER")
WAIT_MS = 15000


class ServerProcess:
    """One run of the test server; its port is read from its first line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [SERVER, *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(10)
        if not line or not line[0].startswith("PORT "):
            self.stop()
            raise RuntimeError(f"the dashboard test server did not start: {line!r}")
        self.port = int(line[0].split()[1])
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


@pytest.fixture(scope="module")
def browser():
    if not SERVER:
        pytest.skip("LORVIK_DASHBOARD_TEST_SERVER is not set (run through ctest)")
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
    context = browser.new_context()
    page = context.new_page()
    page.errors = []
    page.requests = []
    page.on("pageerror", lambda error: page.errors.append(str(error)))
    page.on("request", lambda request: page.requests.append(request.url))
    page.on("websocket", lambda ws: page.requests.append(ws.url))
    yield page
    context.close()


def worker_addresses(page):
    return page.eval_on_selector_all("tr.worker-row", "rows => rows.map(r => r.dataset.address)")


def test_page_shows_a_row_per_worker_and_progress_moves(page):
    server = ServerProcess("--workers", 3, "--tasks", 200, "--name", "alpha")
    try:
        page.goto(server.url)
        page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
        page.wait_for_function("document.querySelectorAll('tr.worker-row').length === 3", timeout=WAIT_MS)
        assert sorted(worker_addresses(page)) == [
            f"tcp://127.0.0.1:{41000 + i}/alpha-{i}" for i in range(3)
        ]
        page.wait_for_selector('.prefix-row[data-prefix="inc"]', timeout=WAIT_MS)
        done = int(page.get_attribute('.prefix-row[data-prefix="inc"]', "data-done"))
        page.wait_for_function(
            f"(() => {{ const r = document.querySelector('.prefix-row[data-prefix=\"inc\"]');"
            f" return r && Number(r.dataset.done) !== {done}; }})()",
            timeout=WAIT_MS,
        )
        # The task stream draws what ran; the cluster counters come from /api/progress.
        page.wait_for_function("Number(document.getElementById('task-stream').dataset.events) > 0", timeout=WAIT_MS)
        page.wait_for_function("document.getElementById('card-completed').textContent !== '–'", timeout=WAIT_MS)
        # One worker's task lists, from /api/workers/{address}.
        page.click("tr.worker-row")
        page.wait_for_selector("#worker-detail .lists", timeout=WAIT_MS)
        assert page.is_visible("#worker-detail")
        assert page.errors == []
        origin = f"127.0.0.1:{server.port}/"
        assert all(origin in url for url in page.requests), page.requests
        assert any(url.startswith(f"ws://{origin}ws") for url in page.requests)
    finally:
        server.stop()


def test_themes_follow_the_stored_choice(page):
    server = ServerProcess("--workers", 1)
    try:
        page.emulate_media(color_scheme="dark")
        page.goto(server.url)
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
        server.stop()


def test_page_recovers_after_the_scheduler_restarts(page):
    first = ServerProcess("--workers", 2, "--name", "before")
    port = first.port
    try:
        page.goto(first.url)
        page.wait_for_function("document.querySelectorAll('tr.worker-row').length === 2", timeout=WAIT_MS)
    finally:
        first.stop()
    page.wait_for_selector('#connection[data-state="closed"]', timeout=WAIT_MS)
    second = ServerProcess("--workers", 3, "--name", "after", "--port", port)
    try:
        page.wait_for_selector('#connection[data-state="open"]', timeout=WAIT_MS)
        page.wait_for_function(
            "[...document.querySelectorAll('tr.worker-row')].map(r => r.dataset.address)"
            ".filter(a => a.includes('/after-')).length === 3",
            timeout=WAIT_MS,
        )
        assert all("/after-" in address for address in worker_addresses(page))
        assert page.errors == []
    finally:
        second.stop()
