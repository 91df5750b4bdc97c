"""lorvik: a distributed task scheduler for Python task graphs."""

from ._lorvik import *  # noqa: F401,F403
from ._lorvik import DEBUG_MODE, now_ns  # noqa: F401
from ._lorvik import Client, Future
from ._kwargs import _apply_kwargs  # noqa: F401
from . import _client

_client.attach(Client, Future)
