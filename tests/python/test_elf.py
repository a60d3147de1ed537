"""The ELF reader install-helper and status use on files a user may have
written: the helper's needed libraries and search path, and a ValueError
(never another exception) for bytes that are not a usable ELF object."""

import glob
import os
import struct
import subprocess
import sys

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


def _readelf_dynamic(path):
    """NEEDED, RUNPATH and RPATH as readelf lists them."""
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    found = {"NEEDED": [], "RUNPATH": [], "RPATH": []}
    for line in out.splitlines():
        for tag, values in found.items():
            if f"({tag})" in line:
                values.append(line.split("[", 1)[1].rstrip("]"))
    return found


def _arrow_library():
    import pyarrow

    return sorted(glob.glob(os.path.join(os.path.dirname(pyarrow.__file__), "libarrow.so.*")))[0]


@pytest.mark.parametrize("path", [
    pytest.param(lambda: HELPER, id="the helper"),
    pytest.param(lambda: os.path.realpath(sys.executable), id="the interpreter"),
    pytest.param(_arrow_library, id="a library with a RUNPATH of $ORIGIN"),
])
def test_what_is_read_matches_readelf(path):
    path = path()
    with open(path, "rb") as f:
        dynamic = _elf.read_dynamic(f.read())
    listed = _readelf_dynamic(path)
    assert dynamic.needed == listed["NEEDED"]
    assert dynamic.runpath == bool(listed["RUNPATH"])
    chosen = listed["RUNPATH"] or listed["RPATH"]
    assert dynamic.search_path == [d for text in chosen for d in text.split(":") if d]


# A 64-bit little-endian object: its header, a loaded segment at an address
# other than its file offset, then the dynamic segment and its strings.
_BASE = 0x40000
_DT = {"NEEDED": 1, "STRTAB": 5, "STRSZ": 10, "RPATH": 15, "RUNPATH": 29}


def _object(entries, dynamic_segment=True, after_null=(), terminated=True):
    """terminated=False: no DT_NULL, the segment ends with the last entry."""
    strings = b"\0"
    tagged = []
    for tag, text in entries:
        tagged.append((_DT[tag], len(strings)))
        strings += text.encode() + b"\0"
    phnum = 2 if dynamic_segment else 1
    dyn_off = 64 + 56 * phnum
    dyn_count = len(tagged) + 2 + (1 if terminated else 0) + len(after_null)
    str_off = dyn_off + 16 * dyn_count
    table = [(_DT["STRTAB"], _BASE + str_off), (_DT["STRSZ"], len(strings))]
    dyn = tagged + table + [(0, 0)] if terminated else table + tagged
    dyn += [(_DT[tag], 1) for tag in after_null]
    size = str_off + len(strings)
    header = struct.pack("<4sBBBB8xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 3, 62, 1, 0, 64, 0,
                         0, 64, 56, phnum, 64, 0, 0)
    load = struct.pack("<IIQQQQQQ", 1, 4, 0, _BASE, _BASE, size, size, 0x1000)
    dynamic = struct.pack("<IIQQQQQQ", 2, 6, dyn_off, _BASE + dyn_off, _BASE + dyn_off,
                          16 * dyn_count, 16 * dyn_count, 8)
    body = b"".join(struct.pack("<qQ", tag, value) for tag, value in dyn)
    return header + load + (dynamic if dynamic_segment else b"") + body + strings


@pytest.mark.parametrize("name, data, expected", [
    ("RUNPATH is chosen over RPATH",
     _object([("NEEDED", "liba.so.1"), ("RPATH", "/old"), ("RUNPATH", "/x:$ORIGIN/../lib"),
              ("NEEDED", "libb.so.2")]),
     _elf.Dynamic(["liba.so.1", "libb.so.2"], ["/x", "$ORIGIN/../lib"], True)),
    ("RPATH alone", _object([("NEEDED", "libc.so.6"), ("RPATH", "/opt/a:/opt/b")]),
     _elf.Dynamic(["libc.so.6"], ["/opt/a", "/opt/b"], False)),
    ("empty parts of a search path are dropped", _object([("RUNPATH", "::/a::/b:")]),
     _elf.Dynamic([], ["/a", "/b"], True)),
    ("no search path", _object([("NEEDED", "libm.so.6")]),
     _elf.Dynamic(["libm.so.6"], [], False)),
    ("entries after DT_NULL are not read", _object([("NEEDED", "libm.so.6")],
                                                   after_null=["NEEDED", "RUNPATH"]),
     _elf.Dynamic(["libm.so.6"], [], False)),
    ("a segment without DT_NULL is read to its last entry",
     _object([("NEEDED", "liba.so.1"), ("NEEDED", "libb.so.2")], terminated=False),
     _elf.Dynamic(["liba.so.1", "libb.so.2"], [], False)),
    ("no dynamic segment", _object([("NEEDED", "libm.so.6")], dynamic_segment=False),
     _elf.Dynamic([], [], False)),
])
def test_a_small_object_reads_as_written(name, data, expected):
    assert _elf.read_dynamic(data) == expected


def test_a_small_object_cut_inside_its_dynamic_segment_is_a_value_error():
    data = _object([("NEEDED", "liba.so.1"), ("RUNPATH", "/x")])
    with pytest.raises(ValueError, match="cut short"):
        _elf.read_dynamic(data[:64 + 2 * 56 + 20])


def test_a_library_is_copied_unchanged_only_when_it_searches_its_own_directory_alone():
    from tavro_packet import _grant

    import pyarrow

    (arrow,) = glob.glob(os.path.join(os.path.dirname(pyarrow.__file__), "libarrow.so.*"))
    with open(arrow, "rb") as f:
        assert _grant.searches_only_its_directory(f.read())
    # The helper searches beside the package: a copy of it must be rewritten.
    assert not _grant.searches_only_its_directory(helper_bytes())
