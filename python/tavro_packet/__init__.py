"""Packet capture and decoding into tavro traces."""

from __future__ import annotations

import logging

from ._native import (
    CapturePermissionError,
    CaptureStats,
    CaptureStopTimeout,
    InterfaceInfo,
    InterfaceNotFoundError,
    Metrics,
    PacketCapture,
    PacketDecoder,
    capture_supported,
    is_initialized,
    list_interfaces,
    permission_remediation,
    sanitize_name,
)

__all__ = [
    "CapturePermissionError",
    "CaptureStats",
    "CaptureStopTimeout",
    "InterfaceInfo",
    "InterfaceNotFoundError",
    "Metrics",
    "PacketCapture",
    "PacketDecoder",
    "__version__",
    "capture_supported",
    "helper_path",
    "is_initialized",
    "list_interfaces",
    "permission_remediation",
    "sanitize_name",
]

from ._version import __version__ as _built_version

# The package's version, pyproject.toml's, written into _version.py by the
# build; annotated here, so that strict type checkers know it as a str.
__version__: str = _built_version

# The extension logs under "tavro_packet" and its children; as a library it
# prints nothing unless the host configures logging.
logging.getLogger(__name__).addHandler(logging.NullHandler())


def helper_path() -> str:
    """Path of the tavro-packet-helper a capture runs: the copy that
    install-helper granted, when it was made from this very build and this
    user may run it, else the helper installed with this package."""
    from ._grant import helper_to_run

    return helper_to_run()
