"""Whole files read into memory, from an open descriptor or a path.

They are read past the page cache where the file system allows it
(O_DIRECT): a read of a whole library brings it into the cache as large
folios, which the loader later maps whole, and a capture that loads it
then holds several times the memory it would from pages the loader's own
faults brought in. A page already cached stays as it is."""

from __future__ import annotations

import fcntl
import mmap
import os
import stat

_CHUNK = 1 << 20


def _read_buffered(fd: int) -> bytes:
    chunks: list[bytes] = []
    while True:
        chunk = os.read(fd, _CHUNK)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _read_direct(fd: int) -> bytes:
    """The whole file at fd read with O_DIRECT from its start; OSError when
    the file system refuses it."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_DIRECT)
    # An anonymous mapping: aligned as direct reads need.
    buffer = mmap.mmap(-1, _CHUNK)
    chunks: list[bytes] = []
    try:
        offset = 0
        while True:
            got = os.preadv(fd, [buffer], offset)
            if not got:
                break
            chunks.append(buffer[:got])
            offset += got
            if got % mmap.PAGESIZE:
                # The end of the file: a later read would be misaligned.
                break
    finally:
        buffer.close()
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    os.lseek(fd, offset, os.SEEK_SET)
    return b"".join(chunks)


def read_all(fd: int) -> bytes:
    """Everything from fd's position to its end."""
    if os.lseek(fd, 0, os.SEEK_CUR) == 0 and stat.S_ISREG(os.fstat(fd).st_mode):
        try:
            return _read_direct(fd)
        except OSError:
            os.lseek(fd, 0, os.SEEK_SET)
    return _read_buffered(fd)


def read_file(path: str) -> bytes:
    """The bytes of the regular file at path; ValueError for anything else."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path} is not a regular file")
        return read_all(fd)
    finally:
        os.close(fd)
