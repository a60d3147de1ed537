"""Command line of the package: grant a copy of the helper to the capture
group, and report whether capture is permitted.

The remediation text of CapturePermissionError shows the commands that
sudo_command(), status_command() and add_member_command() return, and says
what grant_gap() finds missing for this user.

    python -m tavro_packet install-helper   (as root) let the capture group capture
    python -m tavro_packet status           exit 0 when capture is permitted

The grant: install-helper copies the package's helper, and the libraries it
loads from outside the system's root-owned library directories, into
/usr/local/libexec/tavro-packet/VERSION/BUILD/ (BUILD: the start of the
helper's digest and the install's real path; root-owned all the way up,
the libraries in lib/ beside the helper, which searches only there); the
copy is root:tavro-capture, mode 0750, with the file capabilities
cap_net_raw and cap_net_admin, so only members of the group can run it and
capture. The user who ran install-helper through sudo is added to the
group. A capture runs the copy only while it was made from the very bytes
of this install's helper, is whole, and this process gains its
capabilities, so a reinstall or rebuild needs install-helper again; each
install keeps a copy of its own, and install-helper removes the install's
copies of other builds and versions, those of installs that are gone and
what a killed run left.

install-helper runs this install's own code as root: it is for someone who
may already act as root over the install (its owner through sudo, or root
for an install root owns), never for an administrator on another user's
virtualenv.
"""

from __future__ import annotations

import argparse
import enum
import grp
import os
import pwd
import shlex
import stat
import subprocess
import sys
from typing import Optional, Sequence

from . import _files, _grant, _libraries
from ._grant import CAPABILITIES, CAPTURE_GROUP, HELPER_MODE, Capability

INSTALL_HELPER = "install-helper"
STATUS = "status"

# What grant_gap() tells apart, for the remediation text.
NOT_GRANTED = "not_granted"
NOT_IN_GROUP = "not_in_group"
NOT_IN_THIS_LOGIN = "not_in_this_login"
# The grant is there (or root needs none) but this capture cannot use it;
# grant_gap_cause() says why.
CANNOT_USE = "cannot_use"


def _python() -> str:
    return shlex.quote(sys.executable)


def sudo_command() -> str:
    """The command that grants a copy of the installed helper its capture capabilities."""
    return f"sudo {_python()} -m tavro_packet {INSTALL_HELPER}"


def status_command() -> str:
    """The command that reports whether live capture is permitted."""
    return f"{_python()} -m tavro_packet {STATUS}"


def _user_name() -> str:
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return "USER"


def add_member_command(user: Optional[str] = None) -> str:
    """The command with which root adds a user (this one by default) to the capture group."""
    return f"sudo usermod --append --groups {CAPTURE_GROUP} {shlex.quote(user or _user_name())}"


def _capture_group_id() -> Optional[int]:
    try:
        return grp.getgrnam(CAPTURE_GROUP).gr_gid
    except KeyError:
        return None


def _in_group_database(entry: pwd.struct_passwd, gid: int) -> bool:
    """Whether the user database puts this user in the group, as the next
    login will (a running session keeps the groups it started with)."""
    return entry.pw_gid == gid or entry.pw_name in grp.getgrgid(gid).gr_mem


class Membership(enum.Enum):
    """Whether this user is in the capture group; the value is how status
    shows it."""
    IN_THIS_SESSION = "yes"
    # The group database says so, this session's groups do not.
    AFTER_NEW_LOGIN = "after a new login"
    NOT_A_MEMBER = "no"


def _membership(gid: Optional[int]) -> Membership:
    if gid is None:
        return Membership.NOT_A_MEMBER
    if gid == os.getegid() or gid in os.getgroups():
        return Membership.IN_THIS_SESSION
    try:
        if _in_group_database(pwd.getpwuid(os.geteuid()), gid):
            return Membership.AFTER_NEW_LOGIN
    except KeyError:
        pass
    return Membership.NOT_A_MEMBER


def _copy_defects_text(copy: Optional[str], defects: list[str]) -> str:
    return (f"the granted copy {copy} cannot give a capture its capabilities: "
            f"{'; '.join(defects)}; grant it again with: {sudo_command()}")


def _gap() -> tuple[Optional[str], str]:
    """What grant_gap() and grant_gap_cause() return."""
    choice = _grant.choose_helper()
    if choice.granted:
        return None, ""
    if os.geteuid() == 0:
        if _grant.exec_holds_capture(choice.path):
            return None, ""
        return CANNOT_USE, "; ".join(_grant.gain_obstacles(choice.path)) or (
            f"the helper would not hold {CAPABILITIES}")
    if not choice.copy_present or choice.copy is None:
        return NOT_GRANTED, ""
    if choice.copy_defects:
        return CANNOT_USE, _copy_defects_text(choice.copy, choice.copy_defects)
    if os.access(choice.copy, os.X_OK):
        return (CANNOT_USE, "; ".join(choice.copy_obstacles)) if choice.copy_obstacles else (
            None, "")
    member = _membership(_capture_group_id())
    if member is Membership.AFTER_NEW_LOGIN:
        return NOT_IN_THIS_LOGIN, ""
    if member is Membership.NOT_A_MEMBER:
        return NOT_IN_GROUP, ""
    return None, ""


def grant_gap() -> Optional[str]:
    """Why this user cannot capture through the granted helper: NOT_GRANTED
    (no copy of this build), NOT_IN_GROUP, NOT_IN_THIS_LOGIN, CANNOT_USE
    (a copy that lost its capabilities, or a process that cannot gain them:
    grant_gap_cause() says which), or None when none of those is the
    reason."""
    return _gap()[0]


def grant_gap_cause() -> str:
    """For CANNOT_USE: why, and what to do about it."""
    return _gap()[1]


# --- install-helper -----------------------------------------------------------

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
        raise _grant.Refused(f"SUDO_USER names {user}, who is not a user of this machine") from None
    return user


def _add_to_group(user: str, gid: int) -> str:
    """Adds the user to the capture group; what was done, for the report."""
    if _in_group_database(pwd.getpwnam(user), gid):
        return f"{user} is already in {CAPTURE_GROUP}"
    failure = _run_tool(["usermod", "--append", "--groups", CAPTURE_GROUP, user])
    if failure is not None:
        raise OSError(f"could not add {user} to {CAPTURE_GROUP}: {failure}")
    return f"added {user} to {CAPTURE_GROUP}; log in again for it to apply"


def _checked_request(requested: Optional[str]) -> str:
    own = _grant.package_helper()
    path = own if requested is None else os.path.abspath(requested)
    if path != own:
        raise _grant.Refused(
            f"refusing {path}: {INSTALL_HELPER} grants capabilities only to a copy of this "
            f"package's own helper, {own}")
    if os.geteuid() != 0:
        raise _grant.Refused(
            f"it writes a root-owned copy of the helper and grants it {CAPABILITIES}; run it as "
            f"root: {sudo_command()}")
    return own


def _install_failed(text: object) -> int:
    print(f"tavro_packet {INSTALL_HELPER}: {text}", file=sys.stderr)
    return 1


def install_helper(requested: Optional[str] = None) -> int:
    try:
        user = _sudo_user()
        own = _checked_request(requested)
        fd = _grant.open_package_helper(own)
    except _grant.Refused as e:
        return _install_failed(e)
    try:
        gid, created = _ensure_capture_group()
        if created:
            print(f"created the group {CAPTURE_GROUP}")
        made = _grant.make_copy(fd, own, gid)
        removed = _grant.remove_old_grant(fd, own, gid)
    except _grant.Refused as e:
        return _install_failed(e)
    except (OSError, ValueError) as e:
        text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        return _install_failed(f"could not grant {CAPABILITIES} to a copy of {own}: {text}")
    finally:
        os.close(fd)
    print(f"copied {own} to {made.helper}, owned by root:{CAPTURE_GROUP} with mode "
          f"{HELPER_MODE:04o}, and granted it {CAPABILITIES}: only members of {CAPTURE_GROUP} "
          f"can run it")
    for library in made.libraries:
        print(f"copied {library.path} to "
              f"{os.path.join(os.path.dirname(made.helper), _grant.LIB_DIR)}")
    for directory in made.leftovers:
        print(f"removed {directory}, left by an install-helper that did not finish")
    for granted in made.replaced:
        print(f"removed {granted.directory}, this install's copy of another build "
              f"(tavro-packet {granted.version})")
    for granted in made.orphaned:
        print(f"removed {granted.directory}, the copy for {granted.record.install} "
              f"(tavro-packet {granted.version}), which no longer exists")
    if removed:
        print(f"removed the earlier grant from {own}")
    if user is None:
        print(f"no user added (SUDO_USER is not set); add one with: "
              f"usermod --append --groups {CAPTURE_GROUP} USER")
        return 0
    try:
        print(_add_to_group(user, gid))
    except OSError as e:
        return _install_failed(e)
    return 0


# --- status -------------------------------------------------------------------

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
    names = _grant.capability_names(caps)
    return ",".join(names) if names else "none of " + CAPABILITIES


def _owner_and_mode(st: os.stat_result) -> str:
    try:
        user = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        user = str(st.st_uid)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    return f"{user}:{group} {stat.S_IMODE(st.st_mode):04o}"


def _describe_capabilities(path: str) -> str:
    caps = _grant.file_capabilities(path)
    if caps is None:
        return "none"
    return f"{_names(caps[0])}{' (effective)' if caps[1] else ''}"


def _library_lines(path: str) -> tuple[list[str], list[str]]:
    """Where the helper's libraries come from, with their owners, and the
    ones root alone cannot change."""
    try:
        libraries, from_system = _libraries.resolve(path, _files.read_file(path),
                                                    system_first=False)
    except (OSError, ValueError) as e:
        return [f"  libraries: cannot tell ({e})"], []
    lines = []
    open_to_users = []
    for library in libraries:
        lines.append(f"  library: {library.path} {_owner_and_mode(os.stat(library.path))}")
        if not _libraries.root_only(library.path):
            open_to_users.append(library.path)
    others = sorted(p for p in from_system.values() if not _libraries.root_only(p))
    open_to_users += others
    lines.append("  other libraries: the system's" + (
        f", {len(others)} of them not root-owned: {', '.join(others)}" if others
        else ", owned by root"))
    return lines, open_to_users


def _missing_grant(gid: Optional[int]) -> str:
    """What stands between this build and a usable grant, for the reasons;
    empty when this install's copy of this build is in place."""
    if _grant.copy_is_this_build():
        if gid is None:
            return f"the group {CAPTURE_GROUP} does not exist; make it with: {sudo_command()}"
        return ""
    install = _grant.install_identity()
    every = _grant.granted_copies()
    earlier = [c.directory for c in every if c.record.install == install]
    if earlier:
        return (f"the granted copy {earlier[0]} was made from this install's helper before it "
                f"changed (a rebuild, reinstall or upgrade); grant it as it is now with: "
                f"{sudo_command()}")
    copies = [c for c in every if c.version == _grant.version()]
    if copies:
        installs = ", ".join(sorted({c.record.install for c in copies}))
        return (f"no grant is installed for this install of tavro-packet {_grant.version()}; "
                f"the copies in {_grant.version_dir()} are other installs' ({installs}) and "
                f"stay theirs; make one for this install with: {sudo_command()}")
    others = sorted({c.version for c in every})
    if others:
        return (f"no grant is installed for tavro-packet {_grant.version()} (there are copies "
                f"for {', '.join(others)} in {_grant.PREFIX}); make one with: {sudo_command()}")
    return f"no grant is installed on this machine; make one with: {sudo_command()}"


def _other_copy_lines(current: Optional[str]) -> list[str]:
    """Every other granted copy under the prefix that still carries
    capabilities, and what an interrupted install-helper left."""
    install = _grant.install_identity()
    lines = []
    for granted in _grant.granted_copies():
        if os.path.join(granted.directory, _grant.HELPER_NAME) == current:
            continue
        if _grant.file_capabilities(granted.helper) is None:
            continue
        if granted.record.install == install:
            whose = "this install's, another build; install-helper removes it"
        elif not granted.install_exists():
            whose = "an install that no longer exists; install-helper removes it"
        else:
            whose = "another install's"
        lines.append(f"  other granted copy: {granted.directory}, tavro-packet {granted.version} "
                     f"of {granted.record.install} ({whose}); remove it with: sudo rm -r "
                     f"{shlex.quote(granted.directory)}")
    for directory in _grant.leftovers():
        lines.append(f"  left by an interrupted install-helper: {directory}; the next "
                     f"install-helper removes it, or: sudo rm -r {shlex.quote(directory)}")
    return lines


def status() -> int:
    choice = _grant.choose_helper()
    copy = choice.copy
    path = choice.path
    granted = choice.granted
    print(f"helper: {path}")
    print("  which: " + ("the granted copy of this build" if granted
                         else "this package's own, which has no capability to capture with"))
    try:
        st: Optional[os.stat_result] = os.stat(path)
    except OSError:
        st = None
    installed = st is not None and stat.S_ISREG(st.st_mode)
    runnable = installed and os.access(path, os.X_OK)
    root = os.geteuid() == 0
    gid = _capture_group_id()
    member = _membership(gid)
    open_to_users: list[str] = []
    if installed:
        assert st is not None
        print(f"  owner and mode: {_owner_and_mode(st)}")
        print(f"  file capabilities: {_describe_capabilities(path)}")
        lines, open_to_users = _library_lines(path)
        for line in lines:
            print(line)
    else:
        print("  installed and executable: no")
    missing = _missing_grant(gid)
    if not granted:
        if missing:
            print(f"  granted copy: none usable ({copy or _grant.version_dir()})")
        elif choice.copy_defects or choice.copy_obstacles:
            print(f"  granted copy: {copy}, which this capture cannot use")
        else:
            print(f"  granted copy: {copy}, which you may not run")
    print(f"  capture group: {CAPTURE_GROUP}{'' if gid is not None else ' (missing)'}")
    print(f"  you are in it: {member.value}")
    if root:
        print("  running as root: yes")
    for line in _other_copy_lines(copy if granted or choice.copy_present else None):
        print(line)

    holds = installed and _grant.exec_holds_capture(path)
    reasons: list[str] = []
    if not installed:
        reasons.append("the helper is missing; reinstall tavro-packet")
    if choice.copy_defects:
        reasons.append(_copy_defects_text(copy, choice.copy_defects))
    if root or granted:
        if installed and not holds:
            reasons += _grant.gain_obstacles(path) or [
                f"the helper would not hold {CAPABILITIES}"]
    elif not holds:
        if missing:
            reasons.append(missing)
        elif choice.copy_defects:
            pass
        elif choice.copy_obstacles:
            reasons += choice.copy_obstacles
        elif member is Membership.AFTER_NEW_LOGIN:
            reasons.append(f"you were added to {CAPTURE_GROUP} after this session started: log "
                           f"in again for it to apply")
        elif member is Membership.NOT_A_MEMBER:
            reasons.append(f"you are not in {CAPTURE_GROUP}; someone who may act as root adds "
                           f"you with: {add_member_command()}")
        else:
            reasons.append(f"the granted copy {copy} is not executable for this user")
    if granted and open_to_users:
        reasons.append(f"the granted helper loads libraries that root alone cannot "
                       f"change: {', '.join(open_to_users)}")
    if runnable:
        # A granted helper runs in secure-execution mode, where the loader
        # is stricter about where it finds libraries: only a start shows
        # that the copy is usable.
        failure = _start_failure(path)
        if failure is not None:
            reasons.append(f"the helper does not start for this user: {failure}")
    elif installed and not reasons:
        reasons.append("the helper is not executable for this user")
    permitted = runnable and holds and not reasons
    print(f"capture permitted: {'yes' if permitted else 'no'}")
    for reason in reasons:
        print(f"  - {reason}")
    if root and missing:
        print(f"  - for every other user: {missing}")
    return 0 if permitted else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavro_packet",
        description="Grant a copy of the capture helper to the capture group, or check the grant.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    install = commands.add_parser(
        INSTALL_HELPER,
        help=f"as root: copy this package's helper into {_grant.PREFIX}, grant the copy "
             f"{CAPABILITIES} and let only the {CAPTURE_GROUP} group run it; adds the sudo user "
             f"to the group. It runs this install's code as root: only for someone who may "
             f"already act as root over this install",
    )
    install.add_argument(
        "--helper",
        metavar="PATH",
        help="the helper to copy; refused unless it is this package's own helper",
    )
    commands.add_parser(STATUS, help="report whether live capture is permitted (exit 0 if so)")
    args = parser.parse_args(argv)
    if args.command == INSTALL_HELPER:
        return install_helper(args.helper)
    if args.command == STATUS:
        return status()
    parser.print_help(sys.stderr)
    return 2
