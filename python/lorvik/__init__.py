"""lorvik: a distributed task scheduler for Python task graphs."""

from . import _client
from ._kwargs import _apply_kwargs
from ._lorvik import (
    DEBUG_MODE,
    INNER_MTLS_SNI,
    CancelledError,
    Client,
    Future,
    Scheduler,
    Worker,
    _gather_futures_scanned,
    enable_validation,
    funcname,
    generate_tls_material,
    now_ns,
    vovo_order,
    wait,
)

_client.attach(Client, Future)

__all__ = [
    "CancelledError",
    "Client",
    "DEBUG_MODE",
    "Future",
    "INNER_MTLS_SNI",
    "Scheduler",
    "Worker",
    "_gather_futures_scanned",
    "enable_validation",
    "funcname",
    "generate_tls_material",
    "now_ns",
    "vovo_order",
    "wait",
]
