"""The libraries an ELF object loads and where the loader finds them:
those on its own search path, and those the system's library cache
provides, without running the object (ldd would)."""

from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass

from . import _elf, _files


def _system_libraries() -> dict[str, str]:
    """The loader's cache: library name to path, for this machine's word
    size, as ldconfig -p lists it (first entry wins, as for the loader)."""
    for ldconfig in ("/sbin/ldconfig", "/usr/sbin/ldconfig"):
        if os.access(ldconfig, os.X_OK):
            break
    else:
        return {}
    try:
        out = subprocess.run([ldconfig, "-p"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, errors="replace", timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    found: dict[str, str] = {}
    for line in out.splitlines()[1:]:
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (.+)$", line)
        # 64-bit entries: "x86-64", "AArch64"; 32-bit ones name no width.
        if m and "64" in m.group(2) and m.group(1) not in found:
            found[m.group(1)] = m.group(3)
    return found


def root_only(path: str) -> bool:
    """Whether root alone can change the file at path and every directory
    above it (links resolved): owned by root, writable by no group or other."""
    real = os.path.realpath(path)
    while True:
        try:
            st = os.lstat(real)
        except OSError:
            return False
        if st.st_uid != 0 or st.st_mode & 0o022:
            return False
        if real == "/":
            return True
        real = os.path.dirname(real)


@dataclass
class Library:
    name: str
    path: str
    data: bytes


def resolve(path: str, data: bytes, system_first: bool) -> tuple[list[Library], dict[str, str]]:
    """The libraries the object at path (with these bytes) loads: those found
    through its search path ($ORIGIN its directory), with their bytes, and,
    by name, the paths of those the system's library cache provides.
    Libraries found on the search path count with their own dependencies.
    The loader tries the search path first (system_first=False); a copy
    whose search path holds only what was taken from outside the system
    may as well take from the system whatever the system provides.
    ValueError when a library is nowhere, or a file is no ELF object."""
    system = _system_libraries()
    found: dict[str, Library] = {}
    from_system: dict[str, str] = {}
    pending = [(path, data)]
    while pending:
        obj_path, obj_data = pending.pop()
        dynamic = _elf.read_dynamic(obj_data)
        origin = os.path.dirname(obj_path)
        dirs = [d.replace("${ORIGIN}", origin).replace("$ORIGIN", origin)
                for d in dynamic.search_path]
        for name in dynamic.needed:
            if name in found or name in from_system:
                continue
            if system_first and name in system:
                from_system[name] = system[name]
                continue
            for d in dirs:
                candidate = os.path.join(d, name)
                if os.path.isfile(candidate):
                    library = Library(name, os.path.realpath(candidate),
                                      _files.read_file(candidate))
                    found[name] = library
                    pending.append((candidate, library.data))
                    break
            else:
                if name not in system:
                    raise ValueError(f"{obj_path} needs {name}, which neither the system's library "
                                  f"cache nor its search path ({':'.join(dirs) or 'none'}) holds")
                from_system[name] = system[name]
    return sorted(found.values(), key=lambda lib: lib.name), from_system

