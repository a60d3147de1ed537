"""Builders of small pcap and pcapng captures and frames for the decoder tests."""

from __future__ import annotations

import struct

import pyarrow as pa


def pylist(table: pa.Table) -> list[dict]:
    """Rows as dicts, time_ns as an int (datetime cannot hold nanoseconds)."""
    i = table.schema.get_field_index("time_ns")
    return table.set_column(i, "time_ns", table["time_ns"].cast(pa.int64())).to_pylist()


def udp_frame(n: int, payload: bytes = b"") -> bytes:
    """Ethernet/IPv4/UDP from 10.0.0.1:(1000+n%1000) to 10.0.0.2:53."""
    udp_len = 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, n & 0xFFFF, 0, 64, 17, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    udp = struct.pack("!HHHH", 1000 + n % 1000, 53, udp_len, 0)
    eth = bytes.fromhex("020000000002" "020000000001" "0800")
    return eth + ip + udp + payload


def pcap(frames: list[tuple[int, bytes]], linktype: int = 1, nanos: bool = False) -> bytes:
    """Classic pcap, little-endian; frames are (time_ns, bytes)."""
    magic = 0xA1B23C4D if nanos else 0xA1B2C3D4
    out = [struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)]
    for time_ns, data in frames:
        sec, frac = divmod(time_ns, 1_000_000_000)
        sub = frac if nanos else frac // 1000
        out.append(struct.pack("<IIII", sec, sub, len(data), len(data)) + data)
    return b"".join(out)


def _block(block_type: int, body: bytes) -> bytes:
    body += b"\0" * (-len(body) % 4)
    length = 12 + len(body)
    return struct.pack("<II", block_type, length) + body + struct.pack("<I", length)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def pcapng_section() -> bytes:
    return _block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))


def pcapng_interface(name: str | None, linktype: int = 1) -> bytes:
    """An interface with nanosecond timestamps (if_tsresol 9)."""
    opts = _option(9, bytes([9]))
    if name is not None:
        opts += _option(2, name.encode())
    opts += struct.pack("<HH", 0, 0)
    return _block(1, struct.pack("<HHI", linktype, 0, 0) + opts)


def pcapng_packet(interface: int, time_ns: int, data: bytes) -> bytes:
    return _block(6, struct.pack("<IIIII", interface, time_ns >> 32, time_ns & 0xFFFFFFFF, len(data), len(data)) + data)


def pcapng_simple_packet(data: bytes) -> bytes:
    return _block(3, struct.pack("<I", len(data)) + data)


def pcapng_interface_stats(interface: int, time_ns: int, ifdrop: int) -> bytes:
    opts = _option(5, struct.pack("<Q", ifdrop)) + struct.pack("<HH", 0, 0)
    return _block(5, struct.pack("<III", interface, time_ns >> 32, time_ns & 0xFFFFFFFF) + opts)
