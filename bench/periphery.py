"""bench/run periphery (the part through Python): lorvik.record_event beside
a Python list append, in one run. The queue holds 800 events, so it is
emptied (by the flushes the client's forwarder would run) every 500 events,
outside the timed calls."""

import time

import lorvik
from lorvik import _lorvik

BATCH = 500
ROUNDS = 400


def per_call(fn):
    best = float("inf")
    for _ in range(5):
        total = 0.0
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            fn()
            total += time.perf_counter() - t0
            while _lorvik._telemetry_flush("bench") is not None:
                pass
        best = min(best, total / (ROUNDS * BATCH))
    return best


def record_events():
    record = lorvik.record_event
    for i in range(BATCH):
        record("client_phase_start", "key-1", [("phase", "gather")])


def list_appends():
    out = []
    append = out.append
    for i in range(BATCH):
        append(("client_phase_start", "key-1", [("phase", "gather")]))


def main():
    assert _lorvik._telemetry_take_ownership()
    try:
        ours = per_call(record_events)
        peer = per_call(list_appends)
    finally:
        _lorvik._telemetry_release_ownership()
    print(f"record_event with one key and one pair (goal: under 1000): {ours * 1e9:.3f} ns", flush=True)
    print(f"peer: list append of the same three values: {peer * 1e9:.3f} ns", flush=True)


if __name__ == "__main__":
    main()
