"""python -m tavro_packet install-helper and status, run on a copy of the
installed package in a temporary directory. Tests that make the capture
group, a user or a granted copy put the machine back as they found it."""

import grp
import hashlib
import json
import os
import pwd
import shutil
import stat
import subprocess

import re
import shlex

import pytest

from grant_fixtures import (  # noqa: F401
    ARROW_LIBRARIES,
    CAPTURE_GROUP,
    PREFIX,
    UNPRIVILEGED,
    VERSION,
    VERSION_DIR,
    as_member,
    capture_group,
    copy,
    exec_from_shell,
    file_caps,
    granted_dir,
    granted_path,
    member,
    needs_root,
    rebuild,
    twin,
)
from tavro_packet import _elf

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readelf_runpath(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines()
            if "(RUNPATH)" in line or "(RPATH)" in line]


def granted_lines(copy, sudo_user=None):
    lines = [f"copied {copy.helper} to {copy.granted}, owned by root:{CAPTURE_GROUP} with mode 0750, "
             f"and granted it cap_net_raw,cap_net_admin: only members of {CAPTURE_GROUP} can "
             f"run it"]
    lines += [f"copied {os.path.realpath(os.path.join(copy.pyarrow, name))} to {copy.granted_lib}"
              for name in ARROW_LIBRARIES]
    return lines


def no_file_has_capabilities(top):
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                assert file_caps(path) == "", path


def test_status_as_root_on_a_machine_never_granted(copy, capture_group):
    out = copy.run("status")
    assert out.returncode == 0, out.stderr
    sudo = copy.command("sudo_command")
    lines = out.stdout.splitlines()
    assert lines == own_helper_head(copy, "root:root") + [
        f"  granted copy: none usable ({copy.granted})",
        f"  capture group: {CAPTURE_GROUP} (missing)",
        "  you are in it: no",
        "  running as root: yes",
        "capture permitted: yes",
        f"  - for every other user: no grant is installed on this machine; make one with: {sudo}",
    ], out.stdout
    # Never granted is not "a reinstall removed it".
    assert "reinstall" not in out.stdout


@needs_root
def test_install_helper_grants_a_root_owned_copy(copy, member):
    # The usual case: a virtualenv its user owns, granted by that user through sudo.
    copy.give_to(member)
    granted = copy.run("install-helper", sudo_user=member)
    assert granted.returncode == 0, granted.stderr
    assert granted.stdout.splitlines() == [f"created the group {CAPTURE_GROUP}"] + granted_lines(
        copy) + [f"added {member} to {CAPTURE_GROUP}; log in again for it to apply"]
    group = grp.getgrnam(CAPTURE_GROUP)

    # The copy and its libraries are root's, and so is every directory above them.
    st = os.stat(copy.granted)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, group.gr_gid, 0o750)
    assert file_caps(copy.granted) == f"{copy.granted} cap_net_admin,cap_net_raw=ep"
    libraries = sorted(os.listdir(copy.granted_lib))
    assert libraries == ARROW_LIBRARIES
    for path in [copy.granted_lib] + [os.path.join(copy.granted_lib, n) for n in libraries]:
        lst = os.lstat(path)
        assert (lst.st_uid, lst.st_gid) == (0, 0), path
        assert stat.S_IMODE(lst.st_mode) in (0o644, 0o755), path
        assert file_caps(path) == "", path
    folder = os.path.dirname(copy.granted)
    while folder != "/":
        lst = os.lstat(folder)
        assert stat.S_ISDIR(lst.st_mode) and lst.st_uid == 0, folder
        assert not lst.st_mode & 0o022, folder
        folder = os.path.dirname(folder)

    # The copy searches only the copy's lib folder, with no $ORIGIN (which the
    # loader ignores for a program with capabilities). The libraries are the
    # very bytes of pyarrow's, which search only their own folder ($ORIGIN,
    # which the loader honours for a library): the copy's lib folder too.
    assert readelf_runpath(copy.granted) == [copy.granted_lib]
    for name in libraries:
        assert readelf_runpath(os.path.join(copy.granted_lib, name)) == ["$ORIGIN"]
        with open(os.path.join(copy.granted_lib, name), "rb") as f, open(
                os.path.join(copy.pyarrow, name), "rb") as original:
            assert f.read() == original.read(), name
    # The same program otherwise: the needed libraries did not change.
    with open(copy.helper, "rb") as f:
        own = f.read()
    with open(copy.granted, "rb") as f:
        assert _elf.read_dynamic(f.read()).needed == _elf.read_dynamic(own).needed
    with open(os.path.join(os.path.dirname(copy.granted), "grant.json"), encoding="utf-8") as f:
        record = json.load(f)
    assert record["package_helper"] == copy.helper
    assert record["package_helper_sha256"] == hashlib.sha256(own).hexdigest()
    assert record["install"] == os.path.realpath(copy.package)
    assert record["version"] == VERSION

    # Nothing in the virtualenv carries a capability; its helper is untouched.
    no_file_has_capabilities(copy.root)
    assert os.stat(copy.helper).st_uid == pwd.getpwnam(member).pw_uid
    assert stat.S_IMODE(os.stat(copy.helper).st_mode) == 0o755

    # Outside the group the copy does not even start.
    ran = subprocess.run(UNPRIVILEGED + exec_from_shell(copy.granted, "--version"),
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 126 and "Permission denied" in ran.stderr, ran.stderr

    # Again: the group is there, the copy is made anew, the member stays.
    again = copy.run("install-helper", sudo_user=member)
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == granted_lines(copy) + [
        f"{member} is already in {CAPTURE_GROUP}"]
    assert grp.getgrnam(CAPTURE_GROUP).gr_gid == group.gr_gid
    assert grp.getgrnam(CAPTURE_GROUP).gr_mem == [member]
    # Nothing staged is left, and the build has one copy.
    assert os.listdir(VERSION_DIR) == [os.path.basename(os.path.dirname(copy.granted))]


@needs_root
def test_install_helper_takes_back_a_grant_on_the_package_helper(copy, member):
    """What an earlier install-helper did to the package's own helper goes."""
    copy.give_to(member)
    subprocess.run(["groupadd", "--system", CAPTURE_GROUP], check=True, timeout=60)
    os.chown(copy.helper, 0, grp.getgrnam(CAPTURE_GROUP).gr_gid)
    os.chmod(copy.helper, 0o750)
    subprocess.run(["setcap", "cap_net_admin,cap_net_raw=ep", copy.helper], check=True,
                   timeout=60)
    granted = copy.run("install-helper")
    assert granted.returncode == 0, granted.stderr
    assert f"removed the earlier grant from {copy.helper}" in granted.stdout.splitlines()
    assert file_caps(copy.helper) == ""
    st = os.stat(copy.helper)
    member_gid = grp.getgrnam(member).gr_gid
    assert (st.st_gid, stat.S_IMODE(st.st_mode)) == (member_gid, 0o755)
    assert st.st_uid != 0


@needs_root
def test_install_helper_adds_the_sudo_user_and_refuses_an_unknown_one(copy, member):
    granted = copy.run("install-helper", sudo_user=member)
    assert granted.returncode == 0, granted.stderr
    assert grp.getgrnam(CAPTURE_GROUP).gr_mem == [member]
    unknown = copy.run("install-helper", sudo_user="tavro-no-such-user")
    assert unknown.returncode == 1
    assert unknown.stderr == ("tavro_packet install-helper: SUDO_USER names tavro-no-such-user, "
                              "who is not a user of this machine\n")
    no_group = copy.run("install-helper")
    assert no_group.stdout.splitlines()[-1] == (
        f"no user added (SUDO_USER is not set); add one with: usermod --append --groups "
        f"{CAPTURE_GROUP} USER")


def status_head(copy, member):
    return [f"helper: {copy.granted}",
            "  which: the granted copy of this build",
            f"  owner and mode: root:{CAPTURE_GROUP} 0750",
            "  file capabilities: cap_net_admin,cap_net_raw (effective)",
            *(f"  library: {copy.granted_lib}/{name} root:root 0644" for name in ARROW_LIBRARIES),
            "  other libraries: the system's, owned by root",
            f"  capture group: {CAPTURE_GROUP}",
            f"  you are in it: {member}"]


def own_helper_head(copy, owner):
    return [f"helper: {copy.helper}",
            "  which: this package's own, which has no capability to capture with",
            f"  owner and mode: {owner} 0755",
            "  file capabilities: none",
            *(f"  library: {os.path.realpath(os.path.join(copy.pyarrow, name))} root:root 0644"
              for name in ARROW_LIBRARIES),
            "  other libraries: the system's, owned by root"]


@needs_root
def test_status_for_a_member_in_this_session_after_a_new_login_and_outside(copy, member):
    copy.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    out = copy.run("status", as_user=as_member(member))
    assert out.stdout.splitlines() == status_head(copy, "yes") + ["capture permitted: yes"]
    assert out.returncode == 0
    # Granted, the copy runs in secure-execution mode, where the loader
    # ignores $ORIGIN and LD_LIBRARY_PATH: it still starts for a member.
    ran = subprocess.run(as_member(member) + [copy.granted, "--version"], env=copy.env(),
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, ran.stderr

    owner = f"{member}:{member}"
    # Added, but this session started before: the group applies at the next login.
    out = copy.run("status", as_user=as_member(member, session_has_group=False))
    assert out.returncode == 1
    assert out.stdout.splitlines() == own_helper_head(copy, owner) + [
        f"  granted copy: {copy.granted}, which you may not run",
        f"  capture group: {CAPTURE_GROUP}",
        "  you are in it: after a new login",
        "capture permitted: no",
        f"  - you were added to {CAPTURE_GROUP} after this session started: log in again for "
        f"it to apply",
    ]
    # Not in the group at all: the command that adds a user.
    out = copy.run("status", as_user="nobody")
    assert out.returncode == 1
    assert out.stdout.splitlines()[-5:] == [
        f"  granted copy: {copy.granted}, which you may not run",
        f"  capture group: {CAPTURE_GROUP}",
        "  you are in it: no",
        "capture permitted: no",
        f"  - you are not in {CAPTURE_GROUP}; someone who may act as root adds you with: "
        f"sudo usermod --append --groups {CAPTURE_GROUP} nobody",
    ]


@needs_root
def test_a_rebuild_leaves_the_copy_unused_and_status_says_so(copy, member):
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    helper_path = "import tavro_packet; print(tavro_packet.helper_path())"
    assert copy.python(helper_path, as_member(member)).stdout == f"{copy.granted}\n"
    earlier = os.path.dirname(copy.granted)
    rebuild(copy)
    rebuilt = copy.granted
    # The version is the same; the bytes are not.
    assert copy.python(helper_path, as_member(member)).stdout == f"{copy.helper}\n"
    sudo = copy.command("sudo_command")
    gone = (f"the granted copy {earlier} was made from this install's helper before it changed "
            f"(a rebuild, reinstall or upgrade); grant it as it is now with: {sudo}")
    as_root = copy.run("status")
    assert as_root.returncode == 0
    assert as_root.stdout.splitlines()[-1] == f"  - for every other user: {gone}"
    out = copy.run("status", as_user=as_member(member))
    assert out.returncode == 1
    assert f"  granted copy: none usable ({rebuilt})" in out.stdout.splitlines()
    assert out.stdout.splitlines()[-2:] == ["capture permitted: no", f"  - {gone}"]
    # install-helper again grants the build as it is now, and removes the
    # copy of the earlier one, which nothing runs any more.
    again = copy.run("install-helper")
    assert again.returncode == 0, again.stderr
    assert (f"removed {earlier}, this install's copy of another build (tavro-packet {VERSION})"
            in again.stdout.splitlines())
    assert not os.path.lexists(earlier)
    assert copy.run("status", as_user=as_member(member)).returncode == 0
    assert copy.python(helper_path, as_member(member)).stdout == f"{rebuilt}\n"


@needs_root
def test_install_helper_refuses_any_other_file(copy, tmp_path, capture_group):
    other = tmp_path / "tavro-packet-helper"
    shutil.copy(copy.helper, other)
    out = copy.run("install-helper", "--helper", str(other))
    assert out.returncode == 1
    assert out.stderr == (
        f"tavro_packet install-helper: refusing {other}: install-helper grants capabilities "
        f"only to a copy of this package's own helper, {copy.helper}\n")
    assert not os.path.exists(copy.granted)
    # Named by a relative path, its own helper is accepted.
    out = copy.run("install-helper", "--helper", "tavro_packet/bin/tavro-packet-helper")
    assert out.returncode == 0, out.stderr
    assert os.path.isfile(copy.granted)


@needs_root
@pytest.mark.parametrize("replacement", ["symlink", "directory", "missing"])
def test_install_helper_refuses_a_helper_that_is_not_a_regular_file(copy, tmp_path,
                                                                   replacement, capture_group):
    granted = copy.granted
    target = tmp_path / "real-helper"
    shutil.copy(copy.helper, target)
    os.remove(copy.helper)
    if replacement == "symlink":
        os.symlink(target, copy.helper)
        expected = f"refusing {copy.helper}: not a regular file"
    elif replacement == "directory":
        os.mkdir(copy.helper)
        expected = f"refusing {copy.helper}: not a regular file"
    else:
        expected = f"cannot use the helper at {copy.helper}: No such file or directory"
    out = copy.run("install-helper")
    assert out.returncode == 1
    assert out.stderr == f"tavro_packet install-helper: {expected}\n"
    # Refused before anything else: no copy and no group either.
    assert not os.path.exists(granted)
    with pytest.raises(KeyError):
        grp.getgrnam(CAPTURE_GROUP)


@needs_root
def test_install_helper_refuses_a_prefix_others_can_write(copy, capture_group):
    os.makedirs(PREFIX, exist_ok=True)
    mode = stat.S_IMODE(os.stat(PREFIX).st_mode)
    os.chmod(PREFIX, 0o777)
    try:
        out = copy.run("install-helper")
    finally:
        os.chmod(PREFIX, mode)
    assert out.returncode == 1
    assert out.stderr.startswith(f"tavro_packet install-helper: refusing {PREFIX}: a granted "
                                 f"helper may only live where root alone can write")
    assert not os.path.exists(copy.granted)


def test_install_helper_needs_root(copy, capture_group):
    out = copy.run("install-helper", as_user="nobody" if os.geteuid() == 0 else None)
    assert out.returncode == 1
    assert out.stderr == (
        "tavro_packet install-helper: it writes a root-owned copy of the helper and grants it "
        f"cap_net_raw,cap_net_admin; run it as root: {copy.command('sudo_command')}\n")
    assert not os.path.exists(copy.granted)
    assert stat.S_IMODE(os.stat(copy.helper).st_mode) == 0o755


def test_no_command_prints_usage(copy):
    out = copy.run()
    assert out.returncode == 2
    assert "install-helper" in out.stderr and "status" in out.stderr


@needs_root
def test_install_helper_names_a_prefix_that_is_a_symlink(copy, capture_group, tmp_path):
    if os.path.lexists(PREFIX):
        pytest.skip(f"{PREFIX} exists on this machine")
    os.makedirs(os.path.dirname(PREFIX), exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    os.symlink(elsewhere, PREFIX)
    try:
        out = copy.run("install-helper")
    finally:
        os.remove(PREFIX)
    assert out.returncode == 1
    assert out.stderr == (
        f"tavro_packet install-helper: refusing {PREFIX}: it is a symbolic link (to {elsewhere}), "
        f"and a granted helper may only live on a path of real directories that root alone can "
        f"change; make {PREFIX} a directory\n")
    assert os.listdir(elsewhere) == []


def readme_removal_commands():
    """The commands the README gives to remove a grant, in order."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Granting capture\n"):]
    section = section[section.index("To remove a grant"):]
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    return [line.strip() for line in block.splitlines()]


def run_readme_removal(copy):
    """The README's removal commands for this install's grant, as root
    (without sudo, as the README says), each through a shell."""
    build = os.path.basename(os.path.dirname(copy.granted))
    commands = readme_removal_commands()
    assert commands and all("sudo " in c for c in commands), commands
    for command in commands:
        line = command.replace("sudo ", "").replace("VERSION", VERSION).replace("BUILD", build)
        ran = subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=60)
        assert ran.returncode == 0, (line, ran.stderr)


@needs_root
def test_the_readme_removal_leaves_nothing_install_helper_made(copy, twin, member):
    if os.path.lexists("/usr/local/libexec"):
        pytest.skip("/usr/local/libexec was there before install-helper")
    for install in (copy, twin):
        assert install.run("install-helper", sudo_user=member).returncode == 0
    # What a killed install-helper leaves.
    os.makedirs(os.path.join(VERSION_DIR, ".0123456789abcdef.new-0123456789ab", "lib"))
    # Another install's grant still runs through the group: it stays.
    run_readme_removal(copy)
    assert os.listdir(PREFIX) == [VERSION]
    assert os.listdir(VERSION_DIR) == [os.path.basename(os.path.dirname(twin.granted))]
    assert grp.getgrnam(CAPTURE_GROUP).gr_mem == [member]
    assert twin.run("status", as_user=as_member(member)).returncode == 0
    # The last grant goes with the group.
    run_readme_removal(twin)
    assert not os.path.lexists("/usr/local/libexec")
    with pytest.raises(KeyError):
        grp.getgrnam(CAPTURE_GROUP)


@needs_root
def test_status_as_root_without_cap_net_raw_says_no_and_the_capture_fails(copy, granted_dir):
    # What a container or a service that drops cap_net_raw leaves root with.
    without = ["setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"]
    out = copy.run("status", as_user=without)
    assert out.returncode == 1, out.stdout
    lines = out.stdout.splitlines()
    assert "  running as root: yes" in lines
    assert lines[-3:-1] == [
        "capture permitted: no",
        "  - root here does not hold cap_net_raw (a container or a service that drops it), and "
        "the helper it starts holds no more than root does: capture where root keeps "
        "cap_net_raw,cap_net_admin"], out.stdout
    # And so it is: the capture is refused.
    script = ("import tavro_packet\n"
              "try:\n"
              "    tavro_packet.PacketCapture('lo', agent_url='http://127.0.0.1:1').start()\n"
              "except tavro_packet.CapturePermissionError:\n"
              "    print('refused')\n")
    ran = copy.python(script, without)
    assert ran.stdout == "refused\n", ran.stdout + ran.stderr


def test_status_reports_a_missing_helper(copy, granted_dir):
    os.remove(copy.helper)
    out = copy.run("status")
    assert out.returncode == 1
    assert "  installed and executable: no" in out.stdout.splitlines()
    assert "capture permitted: no" in out.stdout.splitlines()
    assert "  - the helper is missing; reinstall tavro-packet" in out.stdout.splitlines()
