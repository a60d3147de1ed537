"""Packet capture and decoding into tavro traces."""

from __future__ import annotations

import os

__all__ = ["helper_path"]

from tavro_packet._version import __version__


def helper_path() -> str:
    """Path of the tavro-packet-helper program installed with this package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "tavro-packet-helper")
