"""A cluster in this one process: a scheduler, workers and a client, nothing
to start by hand. Runs a tree reduction over numpy arrays and a map of
Python calls over thousands of inputs, and prints results and throughput."""

import time

import numpy as np

import lorvik


def make_block(seed, n):
    return np.random.default_rng(seed).random(n)


def add(a, b):
    return a + b


def score(x):
    return (x * 2654435761) % 1000


def main(workers=4, threads=2, blocks=64, block_len=128 * 1024, calls=20_000):
    with lorvik.Scheduler() as scheduler:
        pool = [lorvik.Worker(scheduler, nthreads=threads) for _ in range(workers)]
        scheduler.wait_for_workers(workers, timeout=30)
        with lorvik.Client(scheduler) as client:
            print(f"cluster: {workers} workers x {threads} threads at {client.scheduler_address}")

            # Tree reduction: leaves are arrays made on the workers, each level
            # adds pairs until one array is left.
            start = time.perf_counter()
            level = client.map(make_block, range(blocks), [block_len] * blocks)
            while len(level) > 1:
                level = [client.submit(add, *level[i : i + 2]) if i + 1 < len(level) else level[i]
                         for i in range(0, len(level), 2)]
            total = level[0].result(timeout=120)
            elapsed = time.perf_counter() - start
            expected = sum(make_block(i, block_len) for i in range(blocks))
            assert np.allclose(total, expected)
            mib = blocks * block_len * 8 / 2**20
            print(f"tree reduction: {blocks} arrays of {block_len * 8 // 1024} KiB -> sum {total.sum():.3f} "
                  f"in {elapsed:.3f} s ({mib / elapsed:.0f} MiB/s of input)")

            # A map of plain Python calls.
            start = time.perf_counter()
            futures = client.map(score, range(calls))
            results = client.gather(futures, timeout=120)
            elapsed = time.perf_counter() - start
            assert results == [score(x) for x in range(calls)]
            print(f"map: {calls} calls, checksum {sum(results)}, "
                  f"{elapsed:.3f} s ({calls / elapsed:,.0f} tasks/s)")
        del pool


if __name__ == "__main__":
    main()
