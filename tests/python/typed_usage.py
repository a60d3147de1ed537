"""Typed use of the package; test_stubs.py checks it with mypy --strict
against the installed stubs. Not a test module itself."""

from __future__ import annotations

import tavro_packet
from tavro_packet import CaptureStats, InterfaceInfo, Metrics, PacketCapture, PacketDecoder, cli


def loopback_addresses() -> list[str]:
    infos: list[InterfaceInfo] = tavro_packet.list_interfaces()
    for info in infos:
        if info.is_loopback and info.is_up and info.is_running:
            return info.addresses
    return []


def describe(info: InterfaceInfo) -> str:
    mac: str | None = info.mac
    index: int = info.index
    return f"{info.name} #{index} {mac or '-'}"


def prefix(name: str) -> str:
    return tavro_packet.sanitize_name(name)


def ready() -> bool:
    return tavro_packet.capture_supported() and tavro_packet.is_initialized()


def grant_text() -> str:
    return tavro_packet.permission_remediation() + cli.sudo_command() + cli.status_command()


def stall_ms(stats: CaptureStats, metrics: Metrics) -> float:
    total: int = stats.decode_stall_ns + metrics.emit_stall_ns
    return stats.decode_stall_ms + metrics.emit_stall_ms + total / 1e6


def classify(error: Exception) -> str:
    if isinstance(error, tavro_packet.CapturePermissionError):
        return "permission: " + error.strerror if error.strerror else "permission"
    if isinstance(error, tavro_packet.InterfaceNotFoundError):
        return "no such interface"
    if isinstance(error, tavro_packet.CaptureStopTimeout):
        return "killed"
    return str(error)


def helper() -> str:
    return tavro_packet.helper_path()


def run_capture(url: str) -> tuple[int, str | None]:
    capture = PacketCapture("lo", stats_interval=0.5, stored_frame_bytes=None,
                            exclude_agent_addrs=["127.0.0.1"], exclude_agent_port=2300,
                            agent_url=url)
    with capture as running:
        stats: CaptureStats = running.stats()
        link: int | None = running.link_type
        active: bool = running.is_active
    capture.stop()
    return stats.packets_read + (link or 0) + int(active), capture.error


# The README's examples.
def packets_read(url: str) -> int:
    with PacketCapture("lo", agent_url=url) as capture:
        return capture.stats().packets_read


def convert(path: str, data: bytes, view: memoryview) -> int:
    decoder = PacketDecoder(name="offline")
    count: int = decoder.convert_file(path)
    count += decoder.decode_stream(data) + decoder.decode_stream(view)
    decoder.decode_frame(data[:60], link_type=1)
    decoder.flush()
    return count + decoder.metrics().packets_emitted


def version() -> str:
    text: str = tavro_packet.__version__
    return text
