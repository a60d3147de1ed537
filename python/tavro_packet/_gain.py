"""What a program that this process starts would hold, by the kernel's
rules for an exec without a set-user-ID bit, read from this process's own
sets and the program's file capabilities without running it; and whether
capabilities held in this process's user namespace count on its network
namespace at all."""

from __future__ import annotations

import errno
import fcntl
import os
from dataclasses import dataclass
from typing import NamedTuple, Optional

_PR_GET_SECUREBITS = 27
_SECBIT_NOROOT = 1 << 0
# ioctl_ns(2): the user namespace that owns a namespace, and a user
# namespace's parent.
_NS_GET_USERNS = 0xB701
_NS_GET_PARENT = 0xB702
# User namespaces nest at most 32 deep.
_MAX_NESTING = 33


@dataclass(frozen=True)
class ProcessSets:
    """This process's capability sets and what else an exec reads."""
    inheritable: int
    permitted: int
    bounding: int
    ambient: int
    no_new_privs: bool
    # SECBIT_NOROOT: root gains nothing by being root at an exec.
    noroot: bool
    real_root: bool
    effective_root: bool


class FileCapabilities(NamedTuple):
    permitted: int
    inheritable: int
    effective: bool


class Exec(NamedTuple):
    # The kernel refuses the exec (EPERM): the file's capabilities carry
    # the effective flag and some of them cannot be gained.
    refused: bool
    permitted: int
    effective: int


def _securebits() -> int:
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        bits = int(libc.prctl(_PR_GET_SECUREBITS, 0, 0, 0, 0))
    except (OSError, AttributeError):
        return 0
    return max(bits, 0)


def process_sets() -> Optional[ProcessSets]:
    """This process's sets; None when /proc cannot tell them."""
    fields: dict[str, str] = {}
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        return ProcessSets(
            inheritable=int(fields["CapInh"], 16), permitted=int(fields["CapPrm"], 16),
            bounding=int(fields["CapBnd"], 16), ambient=int(fields.get("CapAmb", "0"), 16),
            no_new_privs=fields.get("NoNewPrivs", "0") != "0",
            noroot=bool(_securebits() & _SECBIT_NOROOT),
            real_root=os.getuid() == 0, effective_root=os.geteuid() == 0)
    except (OSError, KeyError, ValueError):
        return None


def exec_result(proc: ProcessSets, file_caps: Optional[FileCapabilities]) -> Exec:
    """What the kernel gives a program this process execs (file_caps: the
    capabilities of its file that the kernel honours, None when none)."""
    has_caps = file_caps is not None
    f = file_caps or FileCapabilities(0, 0, False)
    # A file whose capabilities carry the effective flag is refused when it
    # would not gain every capability of its permitted set.
    gained = (f.permitted & proc.bounding) | (f.inheritable & proc.inheritable)
    if has_caps and f.effective and f.permitted & ~gained:
        return Exec(True, 0, 0)
    root_rules = (proc.real_root or proc.effective_root) and not proc.noroot and not (
        has_caps and proc.effective_root and not proc.real_root)
    if root_rules:
        permitted = proc.bounding | proc.inheritable
        effective = proc.effective_root or f.effective
    else:
        permitted = gained
        effective = f.effective
    # File capabilities clear the ambient set.
    ambient = 0 if has_caps else proc.ambient
    # no_new_privs: never more than this process holds.
    if proc.no_new_privs and permitted & ~proc.permitted:
        permitted &= proc.permitted
    permitted |= ambient
    return Exec(False, permitted, permitted if effective else ambient)


def mount_is_nosuid(path: str) -> bool:
    """Whether the file system holding path ignores file capabilities."""
    try:
        return bool(os.statvfs(path).f_flag & os.ST_NOSUID)
    except OSError:
        return False


def _same(fd: int, other: os.stat_result) -> bool:
    st = os.fstat(fd)
    return (st.st_dev, st.st_ino) == (other.st_dev, other.st_ino)


def capabilities_reach_network() -> Optional[bool]:
    """Whether capabilities held in this process's user namespace count in
    its network namespace: that user namespace owns the network namespace
    or is an ancestor of its owner. False inside a user namespace of its
    own on a network namespace it does not own (unshare -U, a rootless
    container); None when the kernel cannot tell."""
    opened: list[int] = []
    try:
        own = os.stat("/proc/self/ns/user")
        net = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        opened.append(net)
        fd = fcntl.ioctl(net, _NS_GET_USERNS)
        opened.append(fd)
        for _ in range(_MAX_NESTING):
            if _same(fd, own):
                return True
            fd = fcntl.ioctl(fd, _NS_GET_PARENT)
            opened.append(fd)
        return None
    except PermissionError:
        # The owner, or its parent, lies outside this user namespace.
        return False
    except OSError as e:
        return False if e.errno == errno.EPERM else None
    finally:
        for fd in opened:
            os.close(fd)
