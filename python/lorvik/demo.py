"""What `scripts/demo.sh` runs: a tour of what the installed module can do today.

The scheduler, workers and clients are not built yet, so this orders a small
task graph with the static ordering the scheduler will use, and reads the
process clock.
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
    print("The scheduler, workers and clients are not built yet; this demo shows the core module only.")


if __name__ == "__main__":
    main()
