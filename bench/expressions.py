"""bench/run expressions (the Python half): a collection expression expanded
on the scheduler beside the same graph submitted as task records.

- Submitting a 1M-task, 4-layer expression (the scheduler unpickles it,
  decodes its blob, orders it, builds the specs and ingests the graph) beside
  submit_tasks of the same graph as records (the client pickles every
  record, orders and sends; the scheduler ingests). Both are timed until the
  scheduler holds the graph: a state query answered after the submission.
- While the expression expands, the longest round trip of a small state
  query (the scheduler's event loop keeps answering), beside the same when
  idle.
- client.compute of a 100k-partition collection via the expression beside
  the submit_tasks fallback of the same collection (LORVIK_EXPRESSION_EXPANDER=0).

LORVIK_BENCH_WIDTH sets the width of a layer (250000: 1M tasks).
"""

import os
import threading
import time

import cloudpickle

import lorvik
import lorvik.vovo as vovo


def inc(x):
    return x + 1


def four_layers(width):
    return vovo.from_range(width, width).map(inc).map(inc).map(inc)


def held(client):
    # A query answered after the submission's messages: the graph is in.
    client._cluster_totals()


def submit_expression(width):
    s = lorvik.Scheduler(dashboard=False)
    try:
        with lorvik.Client(s) as c, lorvik.Client(s) as probe:
            bag = four_layers(width)
            keys = bag.__lorvik_output_keys__()
            gaps = []
            stop = threading.Event()

            def watch():
                while not stop.is_set():
                    t0 = time.perf_counter()
                    probe._cluster_totals()
                    gaps.append(time.perf_counter() - t0)

            t = threading.Thread(target=watch)
            t.start()
            t0 = time.perf_counter()
            futures = c.submit_expression(cloudpickle.dumps(bag), keys)
            held(c)
            took = time.perf_counter() - t0
            stop.set()
            t.join()
            del futures
            return took, max(gaps) if gaps else 0.0
    finally:
        s.close()


def submit_records(width):
    s = lorvik.Scheduler(dashboard=False)
    try:
        with lorvik.Client(s) as c:
            bag = four_layers(width)
            keys = bag.__lorvik_output_keys__()
            t0 = time.perf_counter()
            futures = c.submit_tasks(bag.__lorvik_graph__(), keys)
            held(c)
            took = time.perf_counter() - t0
            del futures
            return took
    finally:
        s.close()


def idle_round_trip():
    s = lorvik.Scheduler(dashboard=False)
    try:
        with lorvik.Client(s) as c:
            worst = 0.0
            for _ in range(200):
                t0 = time.perf_counter()
                c._cluster_totals()
                worst = max(worst, time.perf_counter() - t0)
            return worst
    finally:
        s.close()


def compute(n, expander):
    if not expander:
        os.environ["LORVIK_EXPRESSION_EXPANDER"] = "0"
    try:
        s = lorvik.Scheduler(dashboard=False)
    finally:
        os.environ.pop("LORVIK_EXPRESSION_EXPANDER", None)
    workers = [lorvik.Worker(s, nthreads=2) for _ in range(2)]
    try:
        s.wait_for_workers(2, timeout=60)
        with lorvik.Client(s) as c:
            bag = vovo.from_range(n, n).map(inc)
            t0 = time.perf_counter()
            total = c.compute(bag.sum(split_every=16), sync=True)
            took = time.perf_counter() - t0
            assert total == sum(range(1, n + 1)), total
            return took
    finally:
        for w in workers:
            w.close()
        s.close()


def main():
    width = int(os.environ.get("LORVIK_BENCH_WIDTH", "250000"))
    tasks = 4 * width
    expr, gap = submit_expression(width)
    records = submit_records(width)
    print(f"expression submission, {tasks} tasks (expanded on the scheduler): {expr:.3f} s")
    print(f"submit_tasks of the same graph as records (peer): {records:.3f} s")
    print(f"expression per task: {expr / tasks * 1e9:.1f} ns/task")
    print(f"records per task (peer): {records / tasks * 1e9:.1f} ns/task")
    print(f"records / expression: {records / expr:.2f} x")
    print(f"longest state-query round trip during expansion: {gap * 1e3:.3f} ms")
    print(f"longest state-query round trip when idle (peer): {idle_round_trip() * 1e3:.3f} ms")
    n = int(os.environ.get("LORVIK_BENCH_PARTITIONS", "100000"))
    via_expr = compute(n, True)
    via_records = compute(n, False)
    print(f"client.compute of {n} partitions via expression: {via_expr:.3f} s")
    print(f"client.compute of {n} partitions via submit_tasks fallback (peer): {via_records:.3f} s")


if __name__ == "__main__":
    main()
