"""The ELF reader install-helper and status use on files a user may have
written: the helper's needed libraries and search path, and a ValueError
(never another exception) for bytes that are not a usable ELF object."""

import os
import struct

import pytest

import tavro_packet
from tavro_packet import _elf

HELPER = os.path.join(os.path.dirname(tavro_packet.__file__), "bin", "tavro-packet-helper")


def helper_bytes():
    with open(HELPER, "rb") as f:
        return f.read()


def test_the_helper_needs_arrow_and_searches_beside_the_package():
    dynamic = _elf.read_dynamic(helper_bytes())
    assert any(n.startswith("libarrow.so.") for n in dynamic.needed)
    assert "libc.so.6" in dynamic.needed
    assert dynamic.runpath
    assert "$ORIGIN/../../pyarrow" in dynamic.search_path


def _dynamic_offset(data):
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, _, offset = struct.unpack_from("<IIQ", data, phoff + i * phentsize)
        if p_type == 2:
            return offset
    raise AssertionError("no dynamic segment")


def _strtab_pointed_away(data):
    """The string table's address moved outside every loaded segment."""
    data = bytearray(data)
    at = _dynamic_offset(data)
    while True:
        tag, = struct.unpack_from("<q", data, at)
        if tag == 5:
            struct.pack_into("<Q", data, at + 8, 1 << 60)
            return bytes(data)
        at += 16


@pytest.mark.parametrize("name, mangle", [
    ("empty", lambda d: b""),
    ("a script", lambda d: b"#!/bin/sh\nexit 0\n"),
    ("32-bit", lambda d: d[:4] + b"\x01" + d[5:]),
    ("big-endian", lambda d: d[:5] + b"\x02" + d[6:]),
    ("cut after the header", lambda d: d[:64]),
    ("cut inside the program headers", lambda d: d[:100]),
    ("program headers far away", lambda d: d[:0x20] + struct.pack("<Q", 1 << 40) + d[0x28:]),
    ("string table outside the file", _strtab_pointed_away),
])
def test_bytes_that_are_not_a_usable_elf_object_are_a_value_error(name, mangle):
    with pytest.raises(ValueError):
        _elf.read_dynamic(mangle(helper_bytes()))
