"""bench/run dashboard (the part through Python): tasks per second of the
in-process no-op map of bench/run e2e with the dashboard page open in
headless Chromium, beside the same map without a dashboard, in one run.

Rounds alternate between the two so drift in the machine's load falls on
both; the figures are the medians. LORVIK_E2E_TASKS sets the map's size
(default 100000), LORVIK_DASHBOARD_ROUNDS the rounds of each (default 3).
Chromium is Debian's (`chromium` on PATH), driven by Playwright."""

import os
import shutil
import statistics
import time

import lorvik

N = int(os.environ.get("LORVIK_E2E_TASKS", "100000"))
ROUNDS = int(os.environ.get("LORVIK_DASHBOARD_ROUNDS", "3"))
GOAL_PERCENT = 95.0


def noop(x):
    return x


def warm(x):
    return x


def figure(name, value, unit):
    print(f"{name}: {value:.6g} {unit}", flush=True)


def map_rate(browser):
    """One round: a fresh in-process cluster, the page open when `browser` is given."""
    with lorvik.Scheduler(dashboard=browser is not None, dashboard_address="127.0.0.1:0") as s:
        lorvik.Worker(s, nthreads=8)
        s.wait_for_workers(1, timeout=60)
        page = None
        if browser is not None:
            page = browser.new_page()
            page.goto(s.dashboard_address + "/")
            page.wait_for_selector('#connection[data-state="open"]', timeout=30000)
            page.wait_for_function("document.querySelectorAll('tr.worker-row').length === 1", timeout=30000)
        try:
            with lorvik.Client(s) as c:
                c.gather(c.map(warm, range(1000)), timeout=600)
                start = time.perf_counter()
                futures = c.map(noop, range(N))
                assert c.gather(futures, timeout=600)[-1] == N - 1
                rate = N / (time.perf_counter() - start)
                if page is not None:
                    # The page kept up: it shows the whole map done. Checked
                    # while the futures are held: once released, the tasks are
                    # forgotten and the prefix leaves the progress rows.
                    page.wait_for_function(
                        "(() => { const r = document.querySelector('.prefix-row[data-prefix=\"noop\"]');"
                        f" return r && Number(r.dataset.done) === {N}; }})()",
                        timeout=30000,
                    )
                del futures
        finally:
            if page is not None:
                page.close()
    return rate


def main():
    if not hasattr(lorvik, "Client"):
        print("e2e figures skipped: lorvik.Client is not part of this build", flush=True)
        return
    from playwright.sync_api import sync_playwright

    executable = shutil.which("chromium") or "/usr/bin/chromium"
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=executable, args=args, headless=True)
        without, with_page = [], []
        for _ in range(ROUNDS):
            without.append(map_rate(None))
            with_page.append(map_rate(browser))
        browser.close()
    base, open_page = statistics.median(without), statistics.median(with_page)
    figure("e2e_inproc_map_noop_without_dashboard", base, "tasks/s")
    figure("e2e_inproc_map_noop_with_page_open", open_page, "tasks/s")
    figure("e2e_throughput_with_page_open", 100.0 * open_page / base, f"% of without (goal at least {GOAL_PERCENT:g} %)")
    spread = [100.0 * w / b for w, b in zip(with_page, without)]
    figure("e2e_throughput_with_page_open_rounds_min", min(spread), "%")
    figure("e2e_throughput_with_page_open_rounds_max", max(spread), "%")


if __name__ == "__main__":
    main()
