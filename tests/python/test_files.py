"""Whole files read into memory: every byte past the reader's chunk size,
and anything but a regular file refused by path."""

from __future__ import annotations

import os

import pytest

from tavro_packet import _files


@pytest.mark.parametrize("size", [0, 1, (1 << 20) - 1, 1 << 20, (5 << 19) + 3])
def test_a_regular_file_is_read_whole(tmp_path, size):
    data = os.urandom(size)
    path = tmp_path / "file"
    path.write_bytes(data)
    assert _files.read_file(str(path)) == data


def test_a_descriptor_is_read_from_its_position(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"header" + b"x" * (3 << 20))
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, len(b"header"), os.SEEK_SET)
        assert _files.read_all(fd) == b"x" * (3 << 20)
    finally:
        os.close(fd)


def test_a_directory_is_refused(tmp_path):
    with pytest.raises(ValueError, match="not a regular file"):
        _files.read_file(str(tmp_path))
