"""Keyword binding for submitted calls.

A call with keyword arguments travels as ``functools.partial(_apply_kwargs,
func)`` with the argument tuple ``(kwargs, *args)``, so the worker's
positional call becomes ``func(*args, **kwargs)``.
"""


def _apply_kwargs(func, kwargs, *args):
    return func(*args, **kwargs)
