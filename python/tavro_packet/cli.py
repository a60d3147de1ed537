"""Command line of the package: grant the installed helper its capture
capabilities, and report whether capture is permitted.

The remediation text of CapturePermissionError shows the two commands that
sudo_command() and status_command() return.

    python -m tavro_packet install-helper   (as root) set the helper's file capabilities
    python -m tavro_packet status           exit 0 when capture is permitted
"""

from __future__ import annotations

import argparse
import os
import shlex
import stat
import struct
import subprocess
import sys
from typing import Optional, Sequence

# The capabilities libpcap needs to open and configure a capture socket.
CAPABILITIES = "cap_net_raw,cap_net_admin"
_CAP_NET_ADMIN = 12
_CAP_NET_RAW = 13
_CAP_NAMES = {_CAP_NET_ADMIN: "cap_net_admin", _CAP_NET_RAW: "cap_net_raw"}
_GRANT = (1 << _CAP_NET_RAW) | (1 << _CAP_NET_ADMIN)
_VFS_CAP_REVISION_2 = 0x02000000
_VFS_CAP_FLAGS_EFFECTIVE = 0x1


def _python() -> str:
    return shlex.quote(sys.executable)


def sudo_command() -> str:
    """The command that grants the installed helper its capture capabilities."""
    return f"sudo {_python()} -m tavro_packet install-helper"


def status_command() -> str:
    """The command that reports whether live capture is permitted."""
    return f"{_python()} -m tavro_packet status"


def _helper_path() -> str:
    from . import helper_path

    return helper_path()


class _Refused(Exception):
    pass


def _open_own_helper(requested: Optional[str]) -> tuple[str, int]:
    """The package's own helper, opened without following a link, so that
    what is changed is the file that was checked."""
    own = _helper_path()
    path = own if requested is None else os.path.abspath(requested)
    if path != own:
        raise _Refused(
            f"refusing {path}: install-helper grants capabilities only to this package's own "
            f"helper, {own}"
        )
    try:
        st = os.lstat(path)
    except OSError as e:
        raise _Refused(f"cannot use the helper at {path}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise _Refused(f"refusing {path}: not a regular file")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise _Refused(f"cannot open the helper at {path}: {e.strerror}") from None
    opened = os.fstat(fd)
    if not stat.S_ISREG(opened.st_mode) or (opened.st_dev, opened.st_ino) != (st.st_dev, st.st_ino):
        os.close(fd)
        raise _Refused(f"refusing {path}: it changed while being checked")
    return path, fd


def _capability_xattr(permitted: int) -> bytes:
    """security.capability in the layout the kernel reads: revision 2 with
    the effective flag, then the permitted and inheritable words of the two
    32-bit halves."""
    return struct.pack("<5I", _VFS_CAP_REVISION_2 | _VFS_CAP_FLAGS_EFFECTIVE,
                       permitted & 0xFFFFFFFF, 0, permitted >> 32, 0)


def install_helper(requested: Optional[str] = None) -> int:
    try:
        path, fd = _open_own_helper(requested)
    except _Refused as e:
        print(f"tavro_packet install-helper: {e}", file=sys.stderr)
        return 1
    # What setcap does, but on the descriptor opened above, so that the file
    # changed is the file checked: setcap itself only takes a path.
    try:
        os.setxattr(fd, "security.capability", _capability_xattr(_GRANT))
    except OSError as e:
        print(f"tavro_packet install-helper: could not grant {CAPABILITIES} to {path}: "
              f"{e.strerror}", file=sys.stderr)
        if os.geteuid() != 0:
            print(f"run it as root: {sudo_command()}", file=sys.stderr)
        return 1
    finally:
        os.close(fd)
    print(f"granted {CAPABILITIES} to {path}")
    return 0


def _file_capabilities(path: str) -> Optional[tuple[int, bool]]:
    """Permitted set and effective flag of a file's capabilities, or None."""
    try:
        raw = os.getxattr(path, "security.capability")
    except OSError:
        return None
    if len(raw) < 12:
        return None
    magic, permitted_low = struct.unpack_from("<II", raw, 0)
    permitted = permitted_low
    if magic & 0xFF000000 in (0x02000000, 0x03000000) and len(raw) >= 20:
        permitted |= struct.unpack_from("<I", raw, 12)[0] << 32
    return permitted, bool(magic & 1)


def _proc_status() -> dict[str, str]:
    fields: dict[str, str] = {}
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


def _mount_is_nosuid(path: str) -> bool:
    """Whether the file system holding path ignores file capabilities."""
    try:
        return bool(os.statvfs(path).f_flag & os.ST_NOSUID)
    except OSError:
        return False


def _start_failure(path: str) -> Optional[str]:
    try:
        ran = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, errors="replace", timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if ran.returncode == 0:
        return None
    lines = ran.stderr.strip().splitlines()
    return lines[-1] if lines else f"exit {ran.returncode}"


def _names(caps: int) -> str:
    names = [name for bit, name in sorted(_CAP_NAMES.items()) if caps & (1 << bit)]
    return ",".join(names) if names else "none of " + CAPABILITIES


def status() -> int:
    path = _helper_path()
    print(f"helper: {path}")
    runnable = os.path.isfile(path) and os.access(path, os.X_OK)
    print(f"  installed and executable: {'yes' if runnable else 'no'}")
    reasons: list[str] = []
    if os.geteuid() == 0:
        print("  running as root: yes")
        permitted = runnable
    else:
        caps = _file_capabilities(path) if runnable else None
        if caps is None:
            print("  file capabilities: none")
            reasons.append(f"the helper has no file capabilities; grant them with: {sudo_command()}")
        else:
            bits, effective = caps
            print(f"  file capabilities: {_names(bits)}{' (effective)' if effective else ''}")
            if not bits & (1 << _CAP_NET_RAW) or not effective:
                reasons.append(f"the helper lacks cap_net_raw; grant it with: {sudo_command()}")
        proc = _proc_status()
        if proc.get("NoNewPrivs") == "1":
            reasons.append("this process runs with no_new_privs, which ignores file capabilities")
        bounding = proc.get("CapBnd")
        if bounding is not None and not int(bounding, 16) & (1 << _CAP_NET_RAW):
            reasons.append("cap_net_raw is outside this process's capability bounding set")
        if runnable and _mount_is_nosuid(path):
            reasons.append("the helper's file system is mounted nosuid, which ignores file "
                           "capabilities")
        permitted = runnable and not reasons
    if runnable:
        # A helper with file capabilities runs in secure-execution mode, where
        # the loader is stricter about where it finds libraries: only a start
        # shows that the grant is usable.
        failure = _start_failure(path)
        if failure is not None:
            reasons.append(f"the helper does not start for this user: {failure}")
            permitted = False
    if not runnable:
        reasons.insert(0, "the helper is missing or not executable; reinstall tavro-packet")
    print(f"capture permitted: {'yes' if permitted else 'no'}")
    for reason in reasons:
        print(f"  - {reason}")
    return 0 if permitted else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavro_packet",
        description="Grant the capture helper its capabilities, or check the grant.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    install = commands.add_parser(
        "install-helper",
        help=f"as root: grant {CAPABILITIES} to this package's own helper",
    )
    install.add_argument(
        "--helper",
        metavar="PATH",
        help="the helper to grant; refused unless it is this package's own helper",
    )
    commands.add_parser("status", help="report whether live capture is permitted (exit 0 if so)")
    args = parser.parse_args(argv)
    if args.command == "install-helper":
        return install_helper(args.helper)
    if args.command == "status":
        return status()
    parser.print_help(sys.stderr)
    return 2
