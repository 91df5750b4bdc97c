"""A short tour of the installed module (`python -m lorvik.demo`): a cluster
in this process runs a few tasks, the static ordering orders a small graph,
and the process's counters and spans show what the run did.
"""

import array

import lorvik


def order(graph):
    """Orders {key: [dependencies]} and returns the keys in run order."""
    keys = list(graph)
    ids = {k: i for i, k in enumerate(keys)}
    ends, targets = array.array("I"), array.array("I")
    for k in keys:
        targets.extend(ids[d] for d in graph[k])
        ends.append(len(targets))
    priorities = lorvik.vovo_order(keys, ends, targets, [True] * len(keys), [])
    return [k for _, k in sorted(zip(priorities, keys))]


def main() -> None:
    print(f"lorvik imported from {lorvik.__file__}")
    print(f"debug build: {lorvik.DEBUG_MODE}")
    print(f"process clock: {lorvik.now_ns()} ns since the epoch")

    # A small tree reduction: load four partitions, sum pairs, then the total.
    graph = {
        "load-0": [], "load-1": [], "load-2": [], "load-3": [],
        "sum-01": ["load-0", "load-1"], "sum-23": ["load-2", "load-3"],
        "total": ["sum-01", "sum-23"],
    }
    print("static run order of a tree reduction:", " -> ".join(order(graph)))
    try:
        order({"a": ["b"], "b": ["a"]})
    except Exception as exc:  # the cycle is reported, not hung on
        print(f"a cyclic graph is refused: {type(exc).__name__}: {exc}")
    lorvik.enable_tracing()
    scheduler = lorvik.Scheduler()
    workers = [lorvik.Worker(scheduler, nthreads=2) for _ in range(2)]
    scheduler.wait_for_workers(2, timeout=30)
    client = lorvik.Client(scheduler)
    squares = client.map(lambda x: x * x, range(10))
    print("sum of squares 0..9 on the cluster:", sum(client.gather(squares)))
    client.close()
    for worker in workers:
        worker.close()
    scheduler.close()
    metrics = lorvik.get_metrics()
    print("tasks completed:", int(metrics["scheduler"]["tasks_completed"]))
    print(lorvik.get_trace_report())


if __name__ == "__main__":
    main()
