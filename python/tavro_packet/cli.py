"""Command line of the package: grant the installed helper to the capture
group, and report whether capture is permitted.

The remediation text of CapturePermissionError shows the two commands that
sudo_command() and status_command() return.

    python -m tavro_packet install-helper   (as root) let the capture group run the helper
    python -m tavro_packet status           exit 0 when capture is permitted

The grant: the helper becomes root:tavro-capture, mode 0750, with the file
capabilities cap_net_raw and cap_net_admin, so only members of the group can
run it and capture; the user who ran install-helper through sudo is added to
the group. A reinstall replaces the helper and with it the grant.
"""

from __future__ import annotations

import argparse
import grp
import os
import pwd
import shlex
import stat
import struct
import subprocess
import sys
from typing import Optional, Sequence

# The capabilities libpcap needs to open and configure a capture socket.
CAPABILITIES = "cap_net_raw,cap_net_admin"
# Only its members may run the granted helper.
CAPTURE_GROUP = "tavro-capture"
HELPER_MODE = 0o750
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


def _capture_group_id() -> Optional[int]:
    try:
        return grp.getgrnam(CAPTURE_GROUP).gr_gid
    except KeyError:
        return None


def _run_tool(command: list[str]) -> Optional[str]:
    """Runs a system tool; its complaint on failure, None on success."""
    try:
        ran = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             errors="replace", timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if ran.returncode == 0:
        return None
    return ran.stderr.strip() or f"{command[0]} exited with {ran.returncode}"


def _ensure_capture_group() -> tuple[int, bool]:
    """The capture group's id, and whether it was created now."""
    gid = _capture_group_id()
    if gid is not None:
        return gid, False
    failure = _run_tool(["groupadd", "--system", CAPTURE_GROUP])
    gid = _capture_group_id()
    if gid is None:
        raise OSError(f"could not create the group {CAPTURE_GROUP}: "
                      f"{failure or 'it does not exist after groupadd'}")
    return gid, True


def _sudo_user() -> Optional[str]:
    """The user who ran this through sudo, checked to exist; None when none did."""
    user = os.environ.get("SUDO_USER", "")
    if not user:
        return None
    try:
        pwd.getpwnam(user)
    except KeyError:
        raise _Refused(f"SUDO_USER names {user}, who is not a user of this machine") from None
    return user


def _in_group_database(entry: pwd.struct_passwd, gid: int) -> bool:
    """Whether the user database puts this user in the group, as the next
    login will (a running session keeps the groups it started with)."""
    return entry.pw_gid == gid or entry.pw_name in grp.getgrgid(gid).gr_mem


def _add_to_group(user: str, gid: int) -> str:
    """Adds the user to the capture group; what was done, for the report."""
    if _in_group_database(pwd.getpwnam(user), gid):
        return f"{user} is already in {CAPTURE_GROUP}"
    failure = _run_tool(["usermod", "--append", "--groups", CAPTURE_GROUP, user])
    if failure is not None:
        raise OSError(f"could not add {user} to {CAPTURE_GROUP}: {failure}")
    return f"added {user} to {CAPTURE_GROUP}; log in again for it to apply"


def install_helper(requested: Optional[str] = None) -> int:
    try:
        user = _sudo_user()
        path, fd = _open_own_helper(requested)
    except _Refused as e:
        print(f"tavro_packet install-helper: {e}", file=sys.stderr)
        return 1
    # What chgrp, chmod and setcap do, but on the descriptor opened above,
    # so that the file changed is the file checked. The capabilities come
    # last: a change of owner clears them.
    try:
        gid, created = _ensure_capture_group()
        if created:
            print(f"created the group {CAPTURE_GROUP}")
        os.fchown(fd, 0, gid)
        os.fchmod(fd, HELPER_MODE)
        os.setxattr(fd, "security.capability", _capability_xattr(_GRANT))
    except OSError as e:
        print(f"tavro_packet install-helper: could not grant {CAPABILITIES} to {path}: "
              f"{e.strerror or e}", file=sys.stderr)
        if os.geteuid() != 0:
            print(f"run it as root: {sudo_command()}", file=sys.stderr)
        return 1
    finally:
        os.close(fd)
    print(f"granted {CAPABILITIES} to {path}, owned by root:{CAPTURE_GROUP} with mode "
          f"{HELPER_MODE:04o}: only members of {CAPTURE_GROUP} can run it")
    if user is None:
        print(f"no user added (SUDO_USER is not set); add one with: "
              f"usermod --append --groups {CAPTURE_GROUP} USER")
        return 0
    try:
        print(_add_to_group(user, gid))
    except OSError as e:
        print(f"tavro_packet install-helper: {e}", file=sys.stderr)
        return 1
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


def _owner_and_mode(st: os.stat_result) -> str:
    def name(lookup, key: int) -> str:
        try:
            return lookup(key)[0]
        except KeyError:
            return str(key)

    return (f"{name(pwd.getpwuid, st.st_uid)}:{name(grp.getgrgid, st.st_gid)} "
            f"{stat.S_IMODE(st.st_mode):04o}")


def _membership(gid: int) -> str:
    """Whether this user is in the capture group: "yes" in this session,
    "after a new login" when only the group database says so, else "no"."""
    if gid == os.getegid() or gid in os.getgroups():
        return "yes"
    try:
        if _in_group_database(pwd.getpwuid(os.geteuid()), gid):
            return "after a new login"
    except KeyError:
        pass
    return "no"


def _grant_gaps(st: os.stat_result, gid: Optional[int],
                caps: Optional[tuple[int, bool]]) -> list[str]:
    """What the helper's file lacks of the grant install-helper makes."""
    gaps = []
    if gid is None:
        gaps.append(f"the group {CAPTURE_GROUP} does not exist")
    elif st.st_uid != 0 or st.st_gid != gid or stat.S_IMODE(st.st_mode) != HELPER_MODE:
        gaps.append(f"it is not root:{CAPTURE_GROUP} {HELPER_MODE:04o}")
    if caps is None or caps[0] & _GRANT != _GRANT or not caps[1]:
        gaps.append(f"it lacks the file capabilities {CAPABILITIES}")
    return gaps


def status() -> int:
    path = _helper_path()
    print(f"helper: {path}")
    try:
        st: Optional[os.stat_result] = os.stat(path)
    except OSError:
        st = None
    installed = st is not None and stat.S_ISREG(st.st_mode)
    runnable = installed and os.access(path, os.X_OK)
    print(f"  installed and executable: {'yes' if runnable else 'no'}")
    reasons: list[str] = []
    # Root captures without the grant, but is told that it is gone: a
    # reinstall removes it silently.
    grant_gone: Optional[str] = None
    root = os.geteuid() == 0
    gid = _capture_group_id()
    if installed:
        assert st is not None
        caps = _file_capabilities(path)
        print(f"  owner and mode: {_owner_and_mode(st)}")
        if caps is None:
            print("  file capabilities: none")
        else:
            bits, effective = caps
            print(f"  file capabilities: {_names(bits)}{' (effective)' if effective else ''}")
        print(f"  capture group: {CAPTURE_GROUP}{'' if gid is not None else ' (missing)'}")
        member = _membership(gid) if gid is not None else "no"
        print(f"  you are in it: {member}")
        gaps = _grant_gaps(st, gid, caps)
        if gaps:
            grant_gone = (f"the helper lacks its grant ({'; '.join(gaps)}); a reinstall of "
                          f"tavro-packet removes it. Grant it again with: {sudo_command()}")
        elif not root and member == "after a new login":
            reasons.append(f"you were added to {CAPTURE_GROUP} after this session started: "
                           f"log in again for it to apply")
        elif not root and member == "no":
            reasons.append(f"you are not in {CAPTURE_GROUP}; add yourself with: "
                           f"{sudo_command()}")
    if root:
        print("  running as root: yes")
    else:
        if grant_gone is not None:
            reasons.append(grant_gone)
        proc = _proc_status()
        if proc.get("NoNewPrivs") == "1":
            reasons.append("this process runs with no_new_privs, which ignores file capabilities")
        bounding = proc.get("CapBnd")
        if bounding is not None and not int(bounding, 16) & (1 << _CAP_NET_RAW):
            reasons.append("cap_net_raw is outside this process's capability bounding set")
        if runnable and _mount_is_nosuid(path):
            reasons.append("the helper's file system is mounted nosuid, which ignores file "
                           "capabilities")
    if runnable:
        # A helper with file capabilities runs in secure-execution mode, where
        # the loader is stricter about where it finds libraries: only a start
        # shows that the grant is usable.
        failure = _start_failure(path)
        if failure is not None:
            reasons.append(f"the helper does not start for this user: {failure}")
    if not installed:
        reasons.insert(0, "the helper is missing; reinstall tavro-packet")
    elif not runnable and not reasons:
        reasons.append("the helper is not executable for this user")
    permitted = runnable and not reasons
    print(f"capture permitted: {'yes' if permitted else 'no'}")
    for reason in reasons:
        print(f"  - {reason}")
    if root and grant_gone is not None:
        print(f"  - for every other user: {grant_gone}")
    return 0 if permitted else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavro_packet",
        description="Grant the capture helper to the capture group, or check the grant.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    install = commands.add_parser(
        "install-helper",
        help=f"as root: grant {CAPABILITIES} to this package's own helper and let only the "
             f"{CAPTURE_GROUP} group run it; adds the sudo user to the group",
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
