"""The dynamic section of an ELF object: the libraries it needs and where
it asks the loader to look first. Read from the bytes alone, so that
neither status nor install-helper runs the file (ldd would) or a tool on a
path its user can change."""

from __future__ import annotations

import struct
from typing import NamedTuple

_MAGIC = b"\x7fELF"
# e_ident[EI_CLASS] and e_ident[EI_DATA]: 64-bit, little-endian.
_CLASS_AND_DATA = bytes((2, 1))
_PT_LOAD = 1
_PT_DYNAMIC = 2
_DT_NULL = 0
_DT_NEEDED = 1
_DT_STRTAB = 5
_DT_STRSZ = 10
_DT_RPATH = 15
_DT_RUNPATH = 29


class _Header(NamedTuple):
    """Elf64_Ehdr."""
    ident: bytes
    type: int
    machine: int
    version: int
    entry: int
    phoff: int
    shoff: int
    flags: int
    ehsize: int
    phentsize: int
    phnum: int
    shentsize: int
    shnum: int
    shstrndx: int


class _ProgramHeader(NamedTuple):
    """Elf64_Phdr."""
    type: int
    flags: int
    offset: int
    vaddr: int
    paddr: int
    filesz: int
    memsz: int
    align: int


class _DynamicEntry(NamedTuple):
    """Elf64_Dyn."""
    tag: int
    value: int


_HEADER = struct.Struct("<16sHHIQQQIHHHHHH")
_PROGRAM_HEADER = struct.Struct("<IIQQQQQQ")
_DYNAMIC_ENTRY = struct.Struct("<qQ")


class Dynamic(NamedTuple):
    needed: list[str]
    # DT_RUNPATH, else DT_RPATH, split at its colons; $ORIGIN left as written.
    search_path: list[str]
    runpath: bool


def read_dynamic(data: bytes) -> Dynamic:
    """The NEEDED names and search path of a 64-bit little-endian ELF
    object; ValueError when the bytes are not one or do not hold together."""
    if data[:4] != _MAGIC:
        raise ValueError("not an ELF file")
    if data[4:6] != _CLASS_AND_DATA:
        raise ValueError("not a 64-bit little-endian ELF file")
    try:
        return _read_dynamic(memoryview(data))
    except struct.error:
        raise ValueError("the ELF file is cut short") from None


def _read_dynamic(data: memoryview) -> Dynamic:
    header = _Header._make(_HEADER.unpack_from(data, 0))
    loads: list[_ProgramHeader] = []
    dynamic = None
    for i in range(header.phnum):
        segment = _ProgramHeader._make(
            _PROGRAM_HEADER.unpack_from(data, header.phoff + i * header.phentsize))
        if segment.type == _PT_LOAD:
            loads.append(segment)
        elif segment.type == _PT_DYNAMIC:
            dynamic = segment
    if dynamic is None:
        return Dynamic([], [], False)

    entries: list[_DynamicEntry] = []
    last = dynamic.offset + dynamic.filesz - _DYNAMIC_ENTRY.size
    for at in range(dynamic.offset, last + 1, _DYNAMIC_ENTRY.size):
        entry = _DynamicEntry._make(_DYNAMIC_ENTRY.unpack_from(data, at))
        if entry.tag == _DT_NULL:
            break
        entries.append(entry)
    values = {entry.tag: entry.value for entry in entries}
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

    def strings(tag: int) -> list[str]:
        return [string(entry.value) for entry in entries if entry.tag == tag]

    needed = strings(_DT_NEEDED)
    runpath = strings(_DT_RUNPATH)
    rpath = strings(_DT_RPATH)
    # The loader ignores DT_RPATH when DT_RUNPATH is present.
    chosen = runpath or rpath
    search = [d for text in chosen for d in text.split(":") if d]
    return Dynamic(needed, search, bool(runpath))


def _file_offset(loads: list[_ProgramHeader], address: int) -> int:
    for segment in loads:
        if segment.vaddr <= address < segment.vaddr + segment.filesz:
            return segment.offset + address - segment.vaddr
    raise ValueError("an ELF address lies outside its loaded segments")
