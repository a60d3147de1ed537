"""Stand-in for the outside trace SDK tavro_sdk, for tavro-packet's tests and demos.

Importing it publishes the SDK's function table as a capsule in
``sys.modules["tavro_sdk_abi_v1"]``. What it received is readable through
``tavro_sdk.standin``.
"""

from __future__ import annotations

import sys

from . import _standin
from ._standin import TraceSource, TraceSourceCache

__all__ = ["TraceSource", "TraceSourceCache", "agent_url", "init"]

_agent_url: str | None = None


def init(agent_url: str | None = None) -> None:
    """Settles the agent URL that agent_url() reports."""
    global _agent_url
    _agent_url = agent_url


def agent_url() -> str | None:
    """The agent URL init() settled on, or None."""
    return _agent_url


sys.modules["tavro_sdk_abi_v1"] = _standin.abi_capsule()
