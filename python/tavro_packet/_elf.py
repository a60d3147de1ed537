"""The dynamic section of an ELF object: the libraries it needs and where
it asks the loader to look first. Read from the bytes alone, so that
neither status nor install-helper runs the file (ldd would) or a tool on a
path its user can change."""

from __future__ import annotations

import struct
from typing import NamedTuple

_PT_LOAD = 1
_PT_DYNAMIC = 2
_DT_NULL = 0
_DT_NEEDED = 1
_DT_STRTAB = 5
_DT_STRSZ = 10
_DT_RPATH = 15
_DT_RUNPATH = 29


class Dynamic(NamedTuple):
    needed: list[str]
    # DT_RUNPATH, else DT_RPATH, split at its colons; $ORIGIN left as written.
    search_path: list[str]
    runpath: bool


def read_dynamic(data: bytes) -> Dynamic:
    """The NEEDED names and search path of a 64-bit little-endian ELF
    object; ValueError when the bytes are not one or do not hold together."""
    if data[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    if data[4:6] != b"\x02\x01":
        raise ValueError("not a 64-bit little-endian ELF file")
    try:
        return _read_dynamic(memoryview(data))
    except struct.error:
        raise ValueError("the ELF file is cut short") from None


def _read_dynamic(data: memoryview) -> Dynamic:
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads: list[tuple[int, int, int]] = []
    dynamic = None
    for i in range(phnum):
        p_type, _, offset, vaddr, _, filesz, _, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == _PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif p_type == _PT_DYNAMIC:
            dynamic = (offset, filesz)
    if dynamic is None:
        return Dynamic([], [], False)

    entries: list[tuple[int, int]] = []
    offset, size = dynamic
    for at in range(offset, offset + size - 15, 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == _DT_NULL:
            break
        entries.append((tag, value))
    values = dict(entries)
    if _DT_STRTAB not in values:
        raise ValueError("the ELF file has no string table")
    strtab = _file_offset(loads, values[_DT_STRTAB])
    strsz = values.get(_DT_STRSZ, len(data) - strtab)

    def string(index: int) -> str:
        if index >= strsz:
            raise ValueError("an ELF string lies outside its table")
        start = strtab + index
        end = bytes(data[start:strtab + strsz]).find(b"\0")
        if end < 0:
            raise ValueError("an ELF string is not terminated")
        return bytes(data[start:start + end]).decode("utf-8", "surrogateescape")

    needed = [string(v) for tag, v in entries if tag == _DT_NEEDED]
    runpath = [string(v) for tag, v in entries if tag == _DT_RUNPATH]
    rpath = [string(v) for tag, v in entries if tag == _DT_RPATH]
    # The loader ignores DT_RPATH when DT_RUNPATH is present.
    chosen = runpath or rpath
    search = [d for text in chosen for d in text.split(":") if d]
    return Dynamic(needed, search, bool(runpath))


def _file_offset(loads: list[tuple[int, int, int]], address: int) -> int:
    for vaddr, offset, filesz in loads:
        if vaddr <= address < vaddr + filesz:
            return offset + address - vaddr
    raise ValueError("an ELF address lies outside its loaded segments")
