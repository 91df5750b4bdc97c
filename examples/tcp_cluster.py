"""Work spread over processes, the way it is spread over machines: a
scheduler listening on TCP, workers as separate Python processes (each a few
lines around `lorvik.Worker(address)`), and a client submitting to them."""

import subprocess
import sys
import time

import lorvik

WORKER = """
import sys, lorvik
w = lorvik.Worker(sys.argv[1], nthreads=2)
w.join()   # runs until the scheduler closes it or goes away
"""


def slow_square(x):
    time.sleep(0.01)
    return x * x


def main(nworkers=3, n=600):
    scheduler = lorvik.Scheduler("127.0.0.1:0", dashboard=False)
    print(f"scheduler listening on {scheduler.address}")
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, scheduler.address]) for _ in range(nworkers)]
    try:
        scheduler.wait_for_workers(nworkers, timeout=60)
        with lorvik.Client(scheduler.address) as client:
            start = time.perf_counter()
            squares = client.map(slow_square, range(n))
            total = client.submit(sum, squares)  # the inputs cross between worker processes
            result = total.result(timeout=120)
            elapsed = time.perf_counter() - start
            assert result == sum(x * x for x in range(n))
            print(f"{nworkers} worker processes: sum of {n} squares = {result} in {elapsed:.2f} s "
                  f"({n / elapsed:,.0f} tasks/s; each task sleeps 10 ms)")
    finally:
        scheduler.close()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
