import time

import lorvik


def test_module_exposes_clock_and_debug_flag():
    assert isinstance(lorvik.DEBUG_MODE, bool)
    before = time.time_ns()
    now = lorvik.now_ns()
    assert isinstance(now, int)
    assert abs(now - before) < 5_000_000_000
