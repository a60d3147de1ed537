"""Packet capture and decoding into tavro traces."""

from __future__ import annotations

import os

__all__ = ["helper_path"]

__version__ = "0.1.0"


def helper_path() -> str:
    """Path of the tavro-packet-helper program installed with this package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "tavro-packet-helper")
