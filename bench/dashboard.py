"""bench/run dashboard (the part through Python): tasks per second of the
in-process no-op map of bench/run e2e with the dashboard page open in
headless Chromium, beside the same map without a dashboard, in one run.

The page is open three ways, each with its own lines:
- `..._unattached`: Chromium started on its own with a remote-debugging port,
  as a user's browser would be, the page opened through the port's HTTP
  endpoint; Playwright attaches over that port only to check the page
  (connected before the map, showing the whole map done after it) and is
  detached while the map runs.
- `..._graph_view_open_unattached`: as the first, with the page opened on
  its graph view (#graph), which loads /api/graph and polls the transitions
  while the map runs.
- the lines without a suffix: the page opened and held by Playwright for the
  whole round. Playwright's DevTools instrumentation copies every WebSocket
  message through the renderer, the browser process and its driver, so these
  lines include that harness cost as well as the page's own.
Beside each, the CPU the browser's processes (and Playwright's driver) used
while the map ran, in cores. Both browsers run in a session of their own;
Playwright's driver runs in this one.

After the rounds, one more map with the dashboard enabled has its updates
read by a bare WebSocket client in this process, for their size:
`dashboard_update_bytes_during_map` is the median size of the updates sent
while the round's maps ran (the untimed one too), beside the parts of it the
task stream and the span streams take. Meanwhile a bare client polls the
graph transitions as the graph view does: `graph_transitions_*_during_maps`
are the bytes and key/state pairs of its replies, beside the events the
replies' cursors moved over.

A fourth kind of round has the dashboard enabled and no page open: its
`e2e_throughput_dashboard_no_page` lines separate the scheduler's own cost of
serving a dashboard (recording spans and the task stream, building updates)
from the page's.

Every round runs its cluster in a fresh child process, which maps once
untimed (the same number of tasks) before the timed map: starting a dashboard
switches span recording on for the rest of its process, so rounds sharing one
process would all record spans after the first round with a dashboard,
whatever their kind. The browsers and Playwright stay in this process.

Each round runs every kind with a dashboard once, each in a pair with a map
without a dashboard run just before or after it (the order inside the pairs
alternating, and the kinds' order reversed from one round to the next), so
drift in the machine's load falls on all alike and each kind's ratio compares
two maps a few seconds apart rather than up to a whole round apart. The
tasks/s lines and `e2e_throughput_with_page_open*` are medians of the rounds
(the ratio is that of the two medians, the runs without a dashboard taken all
together); `*_rounds_median` and `*_rounds_mean` are the median and mean of
each pair's ratio, and `*_rounds_min`/`*_rounds_max` their range.
`cluster_cpu_per_task_*` give the round process's processor time per
task over the timed map (the dashboard thread's apart, in
`dashboard_thread_cpu_per_task_*`), medians of the rounds, which a loaded
machine sways less than tasks/s.
`machine_load_1min_*` give the load average before and after the rounds: on a
shared machine the spread of single rounds follows it. LORVIK_E2E_TASKS sets
the map's size (default 100000), LORVIK_DASHBOARD_ROUNDS the rounds of each
(default 8).
Chromium is Debian's (`chromium` on PATH), driven by Playwright.

Then the graph view's own figures: bench/dashboard_graph.py."""

import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import lorvik

N = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))
ROUNDS = int(os.environ.get("LORVIK_DASHBOARD_ROUNDS", "8"))
GOAL_PERCENT = 95.0
WAIT_MS = 30000
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMIUM_ARGS = ["--no-sandbox"] if os.geteuid() == 0 else []


def noop(x):
    return x


def warm(x):
    return x


def figure(name, value, unit):
    print(f"{name}: {value:.6g} {unit}", flush=True)


def descendant_cpu_seconds(exclude=None):
    """CPU seconds so far of every process descended from this one (the browser's
    processes and Playwright's driver) but `exclude` and its descendants (the
    round's cluster); processes that ended are not counted."""
    parents, cpu = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2 :].split()
        parents[int(entry)] = int(fields[1])
        cpu[int(entry)] = int(fields[11]) + int(fields[12])
    mine, grew = {os.getpid()}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in mine and pid not in mine and pid != exclude:
                mine.add(pid)
                grew = True
    mine.discard(os.getpid())
    return {pid: cpu[pid] / os.sysconf("SC_CLK_TCK") for pid in mine}


def browser_cores(before, after, seconds):
    return sum(max(0.0, t - before.get(pid, 0.0)) for pid, t in after.items()) / seconds


# Selectors only: the page's security policy refuses the string evaluation
# that wait_for_function does, and a page opened by the unattached browser
# cannot be told to bypass it. Selector waits run in Playwright's own world.
# `attached`, as the views other than the overview hide these rows.
def wait_until_live(page):
    page.wait_for_selector('#connection[data-state="open"]', state="attached", timeout=WAIT_MS)
    page.wait_for_selector("tr.worker-row", state="attached", timeout=WAIT_MS)


def wait_until_done(page):
    page.wait_for_selector(f'.prefix-row[data-prefix="noop"][data-done="{N}"]', state="attached", timeout=WAIT_MS)


class HeldPage:
    """The page opened and held by Playwright for the whole round."""

    def __init__(self, browser, url):
        self.page = browser.new_page()
        self.page.goto(url)
        wait_until_live(self.page)

    def check_done(self):
        wait_until_done(self.page)

    def close(self):
        self.page.close()


class UnattachedBrowser:
    """Chromium started on its own, once for all rounds, with a remote-debugging
    port. Pages are opened and closed through the port's HTTP endpoints, which
    attach no DevTools client; Playwright attaches over the port only for the
    checks."""

    def __init__(self, playwright):
        self.playwright = playwright
        # A helper process of Chromium's can still write into its profile while
        # the directory is removed: a leftover must not cost the run's figures.
        self.profile = tempfile.TemporaryDirectory(prefix="lorvik-bench-chromium-", ignore_cleanup_errors=True)
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--remote-debugging-port=0", "--no-first-run",
             f"--user-data-dir={self.profile.name}", *CHROMIUM_ARGS, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # In a session of its own, as Playwright starts the held page's
            # browser and as a user's browser runs: where the kernel shares
            # CPU between sessions, both pages compete with the map alike.
            start_new_session=True,
        )
        try:
            self.endpoint = f"http://127.0.0.1:{self._debugging_port()}"
        except BaseException:
            self.close()
            raise

    def _debugging_port(self):
        # Chromium writes the port it bound to the profile once it listens.
        active = os.path.join(self.profile.name, "DevToolsActivePort")
        deadline = time.monotonic() + WAIT_MS / 1000
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"Chromium exited with status {self.process.returncode}")
            with contextlib.suppress(OSError, ValueError, IndexError):
                with open(active) as f:
                    return int(f.read().split()[0])
            time.sleep(0.05)
        raise TimeoutError("Chromium did not open its debugging port")

    def _http(self, path, method="GET"):
        request = urllib.request.Request(self.endpoint + path, method=method)
        with urllib.request.urlopen(request, timeout=WAIT_MS / 1000) as response:
            return response.read()

    def check(self, url, check):
        browser = self.playwright.chromium.connect_over_cdp(self.endpoint, timeout=WAIT_MS)
        try:
            pages = [p for c in browser.contexts for p in c.pages if p.url.startswith(url)]
            if not pages:
                raise RuntimeError(f"no page at {url} in Chromium")
            check(pages[0])
        finally:
            browser.close()  # only disconnects: the browser and its page stay

    def open(self, url):
        target = json.loads(self._http("/json/new?" + urllib.parse.quote(url, safe=":/"), method="PUT"))
        page = UnattachedPage(self, url, target["id"])
        try:
            self.check(url, wait_until_live)
        except BaseException:
            page.close()
            raise
        return page

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.profile.cleanup()


class UnattachedPage:
    def __init__(self, browser, url, target):
        self.browser, self.url, self.target = browser, url, target

    def check_done(self):
        self.browser.check(self.url, wait_until_done)

    def close(self):
        self.browser._http("/json/close/" + self.target)


class NoPage:
    """The dashboard enabled with no page open."""

    def check_done(self):
        pass

    def close(self):
        pass


class UpdateReader:
    """A bare WebSocket client of the feed, which keeps each update's text and
    the time it came, for update_sizes."""

    def __init__(self, url):
        import base64
        import socket
        import threading

        host, port = urllib.parse.urlsplit(url).hostname, urllib.parse.urlsplit(url).port
        self.sock = socket.create_connection((host, port), timeout=WAIT_MS / 1000)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            self._more()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"the feed refused the upgrade: {head[:80]!r}")
        self.updates = []  # (time.perf_counter(), text)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.pending += chunk

    def _take(self, n):
        while len(self.pending) < n:
            self._more()
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _read(self):
        import struct

        with contextlib.suppress(EOFError, OSError):
            while True:
                head = self._take(2)
                size = head[1] & 127
                if size == 126:
                    size = struct.unpack(">H", self._take(2))[0]
                elif size == 127:
                    size = struct.unpack(">Q", self._take(8))[0]
                data = self._take(size)
                if head[0] & 15 == 8:
                    return
                if head[0] & 15 == 1:
                    self.updates.append((time.perf_counter(), data))

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()
        self.thread.join(timeout=WAIT_MS / 1000)


class TransitionsPoller:
    """Polls /api/graph/transitions as the graph view does (150 ms after each
    reply, from the last cursor), counting the replies' bytes and pairs and
    the events their cursors moved over, from `start` on."""

    def __init__(self, url):
        import threading

        self.url, self.stop, self.start = url, threading.Event(), None
        self.bytes = self.pairs = self.events = 0
        with urllib.request.urlopen(url + "api/graph", timeout=WAIT_MS / 1000) as reply:
            self.cursor = json.loads(reply.read())["cursor"]
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stop.wait(0.15):
            try:
                with urllib.request.urlopen(f"{self.url}api/graph/transitions?since={self.cursor}",
                                            timeout=WAIT_MS / 1000) as reply:
                    body = reply.read()
            except OSError:
                return  # the round's process has ended
            answer = json.loads(body)
            if self.start is not None:
                self.bytes += len(body)
                self.pairs += len(answer["keys"])
                self.events += max(0, answer["cursor"] - self.cursor)
            self.cursor = answer["cursor"]

    def close(self):
        self.stop.set()
        self.thread.join(timeout=WAIT_MS / 1000)


def update_sizes():
    """One round with the dashboard enabled and its feed read by UpdateReader
    and its transitions polled by TransitionsPoller: the median update's size
    while the map ran, the median parts of it, and the transitions' traffic
    over the round's maps."""
    reader = {}

    def open_reader(url):
        reader["r"] = UpdateReader(url)
        reader["t"] = TransitionsPoller(url)
        reader["start"] = reader["t"].start = time.perf_counter()
        return NoPage()

    map_rate(open_reader)
    end = time.perf_counter()
    reader["r"].close()
    reader["t"].close()
    update_sizes.transitions = reader["t"]
    texts = [text for (at, text) in reader["r"].updates if at >= reader["start"] and at <= end]
    parts = {"task_stream": [], "scheduler_stream": [], "client_stream": []}
    for text in texts:
        update = json.loads(text)
        for name, sizes in parts.items():
            sizes.append(len(json.dumps(update[name], separators=(",", ":"))))
    whole = statistics.median(len(t) for t in texts) if texts else 0
    return whole, {name: statistics.median(sizes) if sizes else 0 for name, sizes in parts.items()}


def dashboard_thread_cpu():
    """CPU seconds so far of this process's dashboard thread (0 without one)."""
    total = 0.0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if not f.read().startswith("lorvik-dashboar"):
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2 :].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def serve_round(dashboard):
    """The child's side of one round: the cluster, with the dashboard enabled or
    not, driven by one line at a time from the parent."""

    def say(*words):
        print(*words, flush=True)

    def expect(word):
        line = sys.stdin.readline().strip()
        if line != word:
            raise SystemExit(f"round process: expected {word!r}, got {line!r}")

    with lorvik.Scheduler(dashboard=dashboard, dashboard_address="127.0.0.1:0") as s:
        lorvik.Worker(s, nthreads=8)
        s.wait_for_workers(1, timeout=60)
        say("url", s.dashboard_address if dashboard else "-")
        expect("go")
        with lorvik.Client(s) as c:
            c.gather(c.map(warm, range(1000)), timeout=600)
            # Under another prefix, so the page's "noop" row counts the timed map only.
            c.gather(c.map(warm, range(1000, 1000 + N)), timeout=600)
            say("start")
            cpu_before, dashboard_before = time.process_time(), dashboard_thread_cpu()
            start = time.perf_counter()
            futures = c.map(noop, range(N))
            assert c.gather(futures, timeout=600)[-1] == N - 1
            seconds = time.perf_counter() - start
            cpu = time.process_time() - cpu_before
            dashboard_cpu = dashboard_thread_cpu() - dashboard_before
            say("rate", N / seconds, seconds, 1e6 * (cpu - dashboard_cpu) / N, 1e6 * dashboard_cpu / N)
            # The parent checks the page while the futures are held: once
            # released, the tasks are forgotten and the prefix leaves the
            # progress rows.
            expect("done")
            del futures


def map_rate(open_page):
    """One round: a fresh process with an in-process cluster, with the dashboard
    enabled and the page open when `open_page` (a function of the page's URL) is
    given. Returns tasks per second and the cores the browser's processes used
    meanwhile."""
    child = subprocess.Popen(
        [sys.executable, __file__, "--serve-round", "dashboard" if open_page is not None else "none"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    page = None

    def expect(word):
        words = child.stdout.readline().split()
        if not words or words[0] != word:
            raise RuntimeError(f"round process said {words!r}, expected {word!r}")
        return words[1:]

    def say(word):
        child.stdin.write(word + "\n")
        child.stdin.flush()

    try:
        url = expect("url")[0]
        page = open_page(url + "/") if open_page is not None else None
        say("go")
        expect("start")
        before = descendant_cpu_seconds(exclude=child.pid)
        rate, seconds, cluster_us, dashboard_us = (float(w) for w in expect("rate"))
        cores = browser_cores(before, descendant_cpu_seconds(exclude=child.pid), seconds)
        if page is not None:
            page.check_done()
            page.close()
            page = None
        say("done")
        if child.wait(timeout=120) != 0:
            raise RuntimeError(f"round process ended with {child.returncode}")
    finally:
        if page is not None:
            page.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    return rate, cores, (cluster_us, dashboard_us)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--serve-round":
        serve_round(sys.argv[2] == "dashboard")
        return
    if not hasattr(lorvik, "Client"):
        print("e2e figures skipped: lorvik.Client is not part of this build", flush=True)
        return
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS, headless=True)
        unattached = UnattachedBrowser(playwright)
        try:
            modes = {
                "held": lambda url: HeldPage(browser, url),
                "unattached": unattached.open,
                "graph": lambda url: unattached.open(url + "#graph"),
                "no_page": lambda url: NoPage(),
            }
            rates = {name: [] for name in modes}
            cores = {name: [] for name in modes}
            # Each kind's own runs without a dashboard, the pair's other half.
            beside = {name: [] for name in modes}
            cpu_without, cpu_with = [], {name: [] for name in modes}
            load_before = os.getloadavg()[0]
            pair_index = 0
            for round_index in range(ROUNDS):
                order = list(modes.items())
                for name, open_page in order if round_index % 2 == 0 else reversed(order):
                    pair = [(None, beside[name]), (open_page, None)]
                    for page, into in pair if pair_index % 2 == 0 else reversed(pair):
                        rate, used, cpu = map_rate(page)
                        if into is not None:
                            into.append(rate)
                            cpu_without.append(cpu[0])
                        else:
                            rates[name].append(rate)
                            cores[name].append(used)
                            cpu_with[name].append(cpu)
                    pair_index += 1
        finally:
            # Not in this process's session: it would outlive a failed run.
            unattached.close()
            browser.close()
    update_bytes, update_parts = update_sizes()
    load_after = os.getloadavg()[0]
    base = statistics.median([rate for runs in beside.values() for rate in runs])
    figure("machine_load_1min_before", load_before, "runnable (1-minute average)")
    figure("machine_load_1min_after", load_after, "runnable (1-minute average)")
    figure("e2e_inproc_map_noop_without_dashboard", base, "tasks/s")

    def per_round(name, line):
        ratios = [100.0 * w / b for w, b in zip(rates[name], beside[name])]
        figure(f"{line}_rounds_median", statistics.median(ratios), f"% of without ({len(ratios)} pairs)")
        figure(f"{line}_rounds_mean", statistics.mean(ratios), "% of without")
        figure(f"{line}_rounds_min", min(ratios), "%")
        figure(f"{line}_rounds_max", max(ratios), "%")

    for name, line, suffix in (("unattached", "page_open", "_unattached"), ("held", "page_open", ""),
                               ("graph", "graph_view_open", "_unattached")):
        figure(f"e2e_inproc_map_noop_with_{line}{suffix}", statistics.median(rates[name]), "tasks/s")
        figure(f"e2e_throughput_with_{line}{suffix}", 100.0 * statistics.median(rates[name]) / base,
               f"% of without (goal at least {GOAL_PERCENT:g} %)")
        per_round(name, f"e2e_throughput_with_{line}{suffix}")
        cpu_suffix = "_graph_view" if name == "graph" else suffix or "_held"
        figure(f"browser_cpu_during_map{cpu_suffix}", statistics.median(cores[name]), "cores")
    figure("e2e_throughput_dashboard_no_page", 100.0 * statistics.median(rates["no_page"]) / base, "% of without")
    # Processor time rather than wall time: less at the mercy of the machine's load.
    figure("cluster_cpu_per_task_without_dashboard", statistics.median(cpu_without), "us/task (round process)")
    for name in modes:
        figure(f"cluster_cpu_per_task_{name}", statistics.median(c for c, _ in cpu_with[name]),
               "us/task (round process, dashboard thread apart)")
        figure(f"dashboard_thread_cpu_per_task_{name}", statistics.median(d for _, d in cpu_with[name]), "us/task")
    per_round("no_page", "e2e_throughput_dashboard_no_page")
    figure("dashboard_update_bytes_during_map", update_bytes, "bytes (median update)")
    for name, size in update_parts.items():
        figure(f"dashboard_update_bytes_during_map_{name}", size, "bytes (median update's)")
    polled = update_sizes.transitions
    figure("graph_transitions_bytes_during_maps", polled.bytes,
           f"bytes (polled as the graph view does, over the untimed and timed maps of {N} tasks each)")
    figure("graph_transitions_pairs_during_maps", polled.pairs, f"pairs (of {polled.events} events walked)")
    import dashboard_graph

    dashboard_graph.main()


if __name__ == "__main__":
    main()
