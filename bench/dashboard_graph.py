"""bench/run dashboard, the graph view's figures (run after those of
bench/dashboard.py, or alone: PYTHONPATH=build/python python3 bench/dashboard_graph.py).

- `graph_first_draw_{100k,1m}`: milliseconds from navigation to the graph
  view's first full draw (the canvas's `data-drawn-at`, on the page's own
  clock, which starts at navigation), in a fresh browser context, over a
  scheduler holding that many tasks (two layers: half sources, half each
  depending on one source; no worker, so nothing runs). Beside it, in the
  same run, the time a bare HTTP client takes to fetch and parse /api/graph
  (the scheduler's and the wire's part of the same draw), the snapshot's
  size, and the goal.
- `graph_frame_*_streaming`: frame intervals (requestAnimationFrame to
  requestAnimationFrame) of the graph view over 100k tasks while they finish
  at about 10,000 a second on 8 worker threads, beside the same page's frames
  while nothing changes (`*_idle`), the longest task the page's main thread
  ran meanwhile (long-task entries), the completion rate reached, and the goal.
  Meanwhile another client submits one task a second, so the view also loads
  its snapshot again (at most every 3 s) while the transitions stream.

Each case runs its cluster in a fresh child process (this file, imported there
as a module so the pacing function is found by reference); the browser and
Playwright stay in this process. LORVIK_GRAPH_REPEATS sets the repeats of each
first draw (default 3; the median is printed)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

WAIT_MS = 120000
REPEATS = int(os.environ.get("LORVIK_GRAPH_REPEATS", "3"))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMIUM_ARGS = ["--no-sandbox"] if os.geteuid() == 0 else []
STREAM_TASKS = 100000
STREAM_RATE = 10000.0  # completions a second
STREAM_THREADS = 8
FRAME_GOAL_MS = 50.0

# Set by the serving process when its worker starts: task i finishes no
# earlier than t0 + i / rate, so completions stream at the rate whatever the
# machine could do.
_pace = {"t0": None, "rate": STREAM_RATE}


def paced(i):
    t0 = _pace["t0"]
    if t0 is not None:
        delay = t0 + i / _pace["rate"] - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    return i


def source(i):
    return i


def sink(x):
    return x


def submit_meanwhile(scheduler, finished):
    """Another client submitting one task a second, as a user adding work while
    a run goes on does: each is a new graph generation, so the view loads its
    snapshot again (at most every 3 s) while the transitions stream."""
    import lorvik

    with lorvik.Client(scheduler) as c:
        k = 0
        while not finished.wait(1.0):
            c.submit(source, k, key=f"extra-{k}")
            k += 1


def figure(name, value, unit):
    print(f"{name}: {value:.6g} {unit}", flush=True)


def serve(kind, n):
    """The child's side: a scheduler with its dashboard and `n` tasks, driven by
    one line at a time from the parent."""
    import lorvik

    def say(*words):
        print(*words, flush=True)

    def expect(word):
        line = sys.stdin.readline().strip()
        if line != word:
            raise SystemExit(f"graph process: expected {word!r}, got {line!r}")

    with lorvik.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        with lorvik.Client(s) as c:
            if kind == "draw":
                sources = c.map(source, range(n // 2), key="source")
                futures = sources + c.map(sink, sources, key="sink")
            else:
                futures = c.map(paced, range(n), key="paced")
            deadline = time.monotonic() + WAIT_MS / 1000
            while s.n_tasks < n:
                if time.monotonic() > deadline:
                    raise SystemExit(f"graph process: {s.n_tasks} of {n} tasks arrived")
                time.sleep(0.05)
            say("url", s.dashboard_address)
            if kind == "stream":
                expect("go")
                _pace["t0"] = time.perf_counter() + 0.2
                lorvik.Worker(s, nthreads=STREAM_THREADS)
                finished = threading.Event()
                extra = threading.Thread(target=submit_meanwhile, args=(s, finished))
                extra.start()
                start = time.perf_counter()
                try:
                    c.gather(futures, timeout=600)
                    seconds = time.perf_counter() - start
                finally:
                    finished.set()
                    extra.join(timeout=60)
                say("rate", n / seconds)
            expect("done")
            del futures


class Child:
    def __init__(self, kind, n):
        here = os.path.dirname(os.path.abspath(__file__))
        code = f"import sys; sys.path.insert(0, {here!r}); import dashboard_graph; dashboard_graph.serve({kind!r}, {n})"
        # The console summary would interleave with the figures.
        env = dict(os.environ, LORVIK_SUMMARY="off")
        self.process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        self.url = self.expect("url")[0] + "/"

    def expect(self, word):
        words = self.process.stdout.readline().split()
        if not words or words[0] != word:
            raise RuntimeError(f"graph process said {words!r}, expected {word!r}")
        return words[1:]

    def say(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            try:
                self.say("done")
                self.process.wait(timeout=120)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def fetch_snapshot(url):
    """Seconds to fetch and parse /api/graph, and its size in bytes."""
    start = time.perf_counter()
    with urllib.request.urlopen(url + "api/graph", timeout=WAIT_MS / 1000) as reply:
        body = reply.read()
    json.loads(body)
    return time.perf_counter() - start, len(body)


def first_draw(browser, url):
    """Milliseconds from navigation to the graph view's first full draw, in a
    fresh context (nothing cached)."""
    context = browser.new_context(bypass_csp=True, viewport={"width": 1400, "height": 900})
    try:
        page = context.new_page()
        page.goto(url + "#graph")
        page.wait_for_function("document.querySelector('#graph-canvas[data-drawn-at]') !== null",
                               timeout=WAIT_MS, polling=50)
        return float(page.eval_on_selector("#graph-canvas", "c => c.dataset.drawnAt"))
    finally:
        context.close()


FRAME_RECORDER = """() => {
  const r = { frames: [], longest: 0, on: true, loads: 0 };
  r.loadObserver = new MutationObserver((changes) => { r.loads += changes.length; });
  r.loadObserver.observe(document.getElementById("graph-canvas"), { attributeFilter: ["data-generation"] });
  let last = null;
  const tick = (t) => {
    if (last !== null) r.frames.push(t - last);
    last = t;
    if (r.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    r.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) r.longest = Math.max(r.longest, e.duration);
    });
    r.observer.observe({ type: "longtask" });
  } catch (e) {}
  window.__frameRecorder = r;
}"""

FRAME_READER = """() => {
  const r = window.__frameRecorder;
  r.on = false;
  if (r.observer) r.observer.disconnect();
  r.loadObserver.disconnect();
  return { frames: r.frames, longest: r.longest, loads: r.loads };
}"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] if ordered else float("nan")


def frame_figures(name, recorded):
    frames = recorded["frames"]
    figure(f"graph_frame_p50_{name}", percentile(frames, 50), "ms")
    figure(f"graph_frame_p99_{name}", percentile(frames, 99), "ms")
    figure(f"graph_frame_max_{name}", max(frames) if frames else float("nan"), f"ms ({len(frames)} frames)")
    figure(f"graph_longest_task_{name}", recorded["longest"], "ms (main thread)")
    figure(f"graph_snapshot_loads_{name}", recorded["loads"], "snapshots loaded meanwhile")


def streaming(browser):
    child = Child("stream", STREAM_TASKS)
    context = browser.new_context(bypass_csp=True, viewport={"width": 1400, "height": 900})
    try:
        page = context.new_page()
        page.goto(child.url + "#graph")
        page.wait_for_function(f"document.querySelector('#graph-canvas').dataset.nodes === '{STREAM_TASKS}'",
                               timeout=WAIT_MS, polling=100)
        page.evaluate(FRAME_RECORDER)
        page.wait_for_timeout(3000)
        idle = page.evaluate(FRAME_READER)
        page.evaluate(FRAME_RECORDER)
        child.say("go")
        rate = float(child.expect("rate")[0])
        busy = page.evaluate(FRAME_READER)
        page.wait_for_function(f"Number(document.querySelector('#graph-canvas').dataset.memory) >= {STREAM_TASKS}",
                               timeout=WAIT_MS, polling=100)
    finally:
        context.close()
        child.close()
    figure("graph_stream_completions", rate, f"tasks/s (paced at {STREAM_RATE:g}, {STREAM_TASKS} tasks)")
    frame_figures("streaming", busy)
    frame_figures("idle", idle)
    figure("goal_graph_frame", FRAME_GOAL_MS, "ms")


def draws(browser, n, label, goal_ms):
    child = Child("draw", n)
    try:
        fetches, sizes, drawn = [], [], []
        for _ in range(REPEATS):
            seconds, size = fetch_snapshot(child.url)
            fetches.append(seconds * 1e3)
            sizes.append(size)
            drawn.append(first_draw(browser, child.url))
    finally:
        child.close()
    figure(f"graph_first_draw_{label}", statistics.median(drawn), f"ms (median of {len(drawn)})")
    figure(f"graph_snapshot_fetch_and_parse_{label}", statistics.median(fetches), "ms (bare HTTP client)")
    figure(f"graph_snapshot_size_{label}", statistics.median(sizes) / 2**20, "MiB")
    figure(f"goal_graph_first_draw_{label}", goal_ms, "ms")


def main():
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS, headless=True)
        try:
            draws(browser, 100000, "100k", 1000.0)
            draws(browser, 1000000, "1m", 5000.0)
            streaming(browser)
        finally:
            browser.close()


if __name__ == "__main__":
    main()
