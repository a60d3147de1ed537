"""Whole files read into memory, from an open descriptor or a path."""

from __future__ import annotations

import os
import stat


def read_all(fd: int) -> bytes:
    """Everything from fd's position to its end."""
    chunks: list[bytes] = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def read_file(path: str) -> bytes:
    """The bytes of the regular file at path; ValueError for anything else."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path} is not a regular file")
        return read_all(fd)
    finally:
        os.close(fd)
