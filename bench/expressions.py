"""bench/run expressions (the Python half): a collection expression expanded
on the scheduler beside the same graph submitted as task records.

- Submitting a 1M-task, 4-layer expression (the scheduler unpickles it,
  decodes its blob, orders it, builds the specs and ingests the graph) beside
  submit_tasks of the same graph as records (the client pickles every
  record, orders and sends; the scheduler ingests). Both are timed until the
  scheduler holds the graph: a state query answered after the submission.
- While the expression expands and is ingested, the longest round trip of
  a small state query from another process (the scheduler's event loop
  keeps answering), beside the same when idle.
- client.compute of a 100k-partition collection via the expression beside
  the submit_tasks fallback of the same collection (LORVIK_EXPRESSION_EXPANDER=0).

LORVIK_BENCH_WIDTH sets the width of a layer (250000: 1M tasks).
"""

import os
import subprocess
import sys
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


# The probe: another process, so that what it measures is the scheduler's
# loop and not the submitting process's interpreter lock. It reports the
# longest round trip of a small state query while idle, then, between "go"
# and "stop" on its input, while the expression is submitted.
PROBE = r"""
import sys, threading, time
import lorvik
# Client names count per process: a first client here would share the name
# of the submitting process's first and take over its connection. A refused
# connection uses that number up.
try:
    lorvik.Client("127.0.0.1:1")
except ConnectionError:
    pass
c = lorvik.Client(sys.argv[1])
def worst(stop):
    w = 0.0
    while not stop():
        t0 = time.perf_counter()
        c._cluster_totals()
        w = max(w, time.perf_counter() - t0)
    return w
n = [0]
def idle():
    n[0] += 1
    return n[0] > 200
print(worst(idle), flush=True)
stopped = threading.Event()
assert sys.stdin.readline().strip() == "go"
threading.Thread(target=lambda: (sys.stdin.readline(), stopped.set()), daemon=True).start()
print(worst(stopped.is_set), flush=True)
c.close()
"""


def submit_expression(width):
    s = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    probe = None
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        probe = subprocess.Popen([sys.executable, "-c", PROBE, s.address], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=env)
        with lorvik.Client(s) as c:
            bag = four_layers(width)
            keys = bag.__lorvik_output_keys__()
            idle = float(probe.stdout.readline())
            probe.stdin.write("go\n")
            probe.stdin.flush()
            t0 = time.perf_counter()
            futures = c.submit_expression(cloudpickle.dumps(bag), keys)
            held(c)
            took = time.perf_counter() - t0
            probe.stdin.write("stop\n")
            probe.stdin.flush()
            gap = float(probe.stdout.readline())
            del futures
            return took, gap, idle
    finally:
        if probe is not None:
            try:
                probe.wait(timeout=60)
            except subprocess.TimeoutExpired:
                probe.kill()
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
    expr, gap, idle = submit_expression(width)
    records = submit_records(width)
    print(f"expression submission, {tasks} tasks (expanded on the scheduler): {expr:.3f} s")
    print(f"submit_tasks of the same graph as records (peer): {records:.3f} s")
    print(f"expression per task: {expr / tasks * 1e9:.1f} ns/task")
    print(f"records per task (peer): {records / tasks * 1e9:.1f} ns/task")
    print(f"records / expression: {records / expr:.2f} x")
    print(f"longest state-query round trip during expansion (another process): {gap * 1e3:.3f} ms")
    print(f"longest state-query round trip when idle (peer): {idle * 1e3:.3f} ms")
    n = int(os.environ.get("LORVIK_BENCH_PARTITIONS", "100000"))
    via_expr = compute(n, True)
    via_records = compute(n, False)
    print(f"client.compute of {n} partitions via expression: {via_expr:.3f} s")
    print(f"client.compute of {n} partitions via submit_tasks fallback (peer): {via_records:.3f} s")


if __name__ == "__main__":
    main()
