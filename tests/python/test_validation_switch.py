import pytest

import lorvik


def test_enable_validation_takes_a_boolean_named_enabled():
    assert lorvik.enable_validation(True) is None
    assert lorvik.enable_validation(enabled=False) is None
    with pytest.raises(TypeError):
        lorvik.enable_validation("yes")
    with pytest.raises(TypeError):
        lorvik.enable_validation()
    assert "Enable or disable scheduler state validation." in lorvik.enable_validation.__doc__
