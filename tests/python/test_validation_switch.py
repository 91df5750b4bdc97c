import numpy as np
import pytest

import lorvik


def test_enable_validation_takes_a_boolean_named_enabled():
    assert lorvik.enable_validation(True) is None
    assert lorvik.enable_validation(enabled=False) is None
    assert lorvik.enable_validation(np.bool_(False)) is None
    for wrong in ("yes", 1, None):
        with pytest.raises(TypeError, match="enabled"):
            lorvik.enable_validation(wrong)
    with pytest.raises(TypeError):
        lorvik.enable_validation()
    assert lorvik.enable_validation.__doc__.startswith("enable_validation(enabled)")
    assert "Enable or disable scheduler state validation." in lorvik.enable_validation.__doc__


def test_the_switch_reaches_a_running_scheduler():
    # Switched on after the scheduler started, validation runs after each of
    # its batches; a sound state passes every check.
    with lorvik.Scheduler() as s:
        lorvik.Worker(s, nthreads=2)
        s.wait_for_workers(1, timeout=30)
        with lorvik.Client(s) as c:
            lorvik.enable_validation(np.bool_(True))
            try:
                assert sum(c.gather(c.map(lambda x: x * 2, range(200)), timeout=60)) == 39800
            finally:
                lorvik.enable_validation(False)
