"""python -m tavro_packet install-helper and status, run on a copy of the
installed package in a temporary directory. Tests that make the capture
group or a user put the machine back as they found it."""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import tavro_packet

# The group install-helper makes; the remediation text names it too.
CAPTURE_GROUP = "tavro-capture"

UNPRIVILEGED = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


class PackageCopy:
    def __init__(self, root):
        self.root = root
        self.package = os.path.join(root, "tavro_packet")
        self.helper = os.path.join(self.package, "bin", "tavro-packet-helper")

    def command(self, name):
        """cli.sudo_command() or cli.status_command() as the copy's processes see it."""
        out = subprocess.run([sys.executable, "-c",
                              f"from tavro_packet import cli; print(cli.{name}())"],
                             cwd=self.root, env=dict(os.environ, PYTHONPATH=self.root),
                             capture_output=True, text=True, check=True, timeout=60)
        return out.stdout.rstrip("\n")

    def run(self, *args, as_user=None, sudo_user=None):
        """python -m tavro_packet ARGS, as root, as nobody outside the group, or
        with a setpriv prefix; SUDO_USER only when given."""
        prefix = UNPRIVILEGED if as_user == "nobody" else as_user or []
        env = {k: v for k, v in os.environ.items() if k != "SUDO_USER"}
        env["PYTHONPATH"] = self.root
        if sudo_user is not None:
            env["SUDO_USER"] = sudo_user
        return subprocess.run(prefix + [sys.executable, "-m", "tavro_packet", *args],
                              cwd=self.root, env=env, capture_output=True, text=True,
                              timeout=60)


def file_caps(path):
    return subprocess.run(["getcap", path], capture_output=True, text=True,
                          timeout=30).stdout.strip()


@pytest.fixture
def copy():
    root = tempfile.mkdtemp(prefix="tavro-cli-")
    try:
        os.chmod(root, 0o755)
        installed = os.path.dirname(tavro_packet.__file__)
        shutil.copytree(installed, os.path.join(root, "tavro_packet"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        # The extension and the helper find pyarrow's libraries beside the package.
        import pyarrow
        os.symlink(os.path.dirname(pyarrow.__file__), os.path.join(root, "pyarrow"))
        yield PackageCopy(root)
    finally:
        shutil.rmtree(root)


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="grants capabilities as root")


def _tool(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=60)


@pytest.fixture
def capture_group():
    """No capture group during the test; afterwards the one the test made is
    removed and one that was there before is made again, same id and
    members."""
    if os.geteuid() != 0:
        pytest.skip("changes the group database as root")
    try:
        before = grp.getgrnam(CAPTURE_GROUP)
    except KeyError:
        before = None
    if before is not None:
        _tool("groupdel", CAPTURE_GROUP)
    try:
        yield
    finally:
        subprocess.run(["groupdel", CAPTURE_GROUP], capture_output=True, timeout=60)
        if before is not None:
            _tool("groupadd", "--system", "--gid", str(before.gr_gid), CAPTURE_GROUP)
            if before.gr_mem:
                _tool("gpasswd", "--members", ",".join(before.gr_mem), CAPTURE_GROUP)


MEMBER = "tavro-grant-test"


@pytest.fixture
def member(capture_group):
    """A system user of the test's own, with a group of its own; removed
    afterwards."""
    subprocess.run(["userdel", MEMBER], capture_output=True, timeout=60)
    _tool("useradd", "--system", "--user-group", "--no-create-home", "--shell", "/bin/false",
          MEMBER)
    try:
        yield MEMBER
    finally:
        subprocess.run(["userdel", MEMBER], capture_output=True, timeout=60)
        subprocess.run(["groupdel", MEMBER], capture_output=True, timeout=60)


def as_member(user, session_has_group=True):
    """setpriv as `user`: with the groups a new login gets, or with none of
    them (a session that began before the user was added)."""
    groups = "--init-groups" if session_has_group else "--clear-groups"
    return ["setpriv", "--reuid", user, "--regid", user, groups]


def exec_from_shell(*command):
    """The command run by a shell of the user's own: setpriv itself still
    holds root's capabilities when it execs, which pass any mode."""
    return ["/bin/sh", "-c", 'exec "$@"', "sh", *command]


def granted_lines(copy):
    return [f"granted cap_net_raw,cap_net_admin to {copy.helper}, owned by "
            f"root:{CAPTURE_GROUP} with mode 0750: only members of {CAPTURE_GROUP} can run it"]


def status_head(copy, owner, caps, member):
    return [f"helper: {copy.helper}",
            "  installed and executable: yes",
            f"  owner and mode: {owner}",
            f"  file capabilities: {caps}",
            f"  capture group: {CAPTURE_GROUP}",
            f"  you are in it: {member}"]


def test_status_as_root_permits_capture_and_names_a_missing_grant(copy, capture_group):
    out = copy.run("status")
    assert out.returncode == 0, out.stderr
    sudo = copy.command("sudo_command")
    assert out.stdout.splitlines() == [
        f"helper: {copy.helper}",
        "  installed and executable: yes",
        "  owner and mode: root:root 0755",
        "  file capabilities: none",
        f"  capture group: {CAPTURE_GROUP} (missing)",
        "  you are in it: no",
        "  running as root: yes",
        "capture permitted: yes",
        f"  - for every other user: the helper lacks its grant (the group {CAPTURE_GROUP} does "
        f"not exist; it lacks the file capabilities cap_net_raw,cap_net_admin); a reinstall of "
        f"tavro-packet removes it. Grant it again with: {sudo}",
    ]


@needs_root
def test_install_helper_lets_only_the_group_run_the_helper(copy, capture_group):
    granted = copy.run("install-helper")
    assert granted.returncode == 0, granted.stderr
    assert granted.stdout.splitlines() == [f"created the group {CAPTURE_GROUP}"] + granted_lines(
        copy) + [f"no user added (SUDO_USER is not set); add one with: usermod --append "
                 f"--groups {CAPTURE_GROUP} USER"]
    group = grp.getgrnam(CAPTURE_GROUP)
    assert group.gr_mem == []
    st = os.stat(copy.helper)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, group.gr_gid, 0o750)
    assert file_caps(copy.helper) == f"{copy.helper} cap_net_admin,cap_net_raw=ep"

    # Outside the group the helper does not even start.
    ran = subprocess.run(UNPRIVILEGED + exec_from_shell(copy.helper, "--version"),
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 126 and "Permission denied" in ran.stderr, ran.stderr
    out = copy.run("status", as_user="nobody")
    assert out.returncode == 1
    sudo = copy.command("sudo_command")
    assert out.stdout.splitlines() == [
        f"helper: {copy.helper}",
        "  installed and executable: no",
        f"  owner and mode: root:{CAPTURE_GROUP} 0750",
        "  file capabilities: cap_net_admin,cap_net_raw (effective)",
        f"  capture group: {CAPTURE_GROUP}",
        "  you are in it: no",
        "capture permitted: no",
        f"  - you are not in {CAPTURE_GROUP}; add yourself with: {sudo}",
    ]

    # Again: the group is there, nothing else changes.
    again = copy.run("install-helper")
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines()[0] == granted_lines(copy)[0]
    assert grp.getgrnam(CAPTURE_GROUP).gr_gid == group.gr_gid


@needs_root
def test_install_helper_adds_the_sudo_user(copy, member):
    granted = copy.run("install-helper", sudo_user=member)
    assert granted.returncode == 0, granted.stderr
    assert granted.stdout.splitlines()[-1] == (
        f"added {member} to {CAPTURE_GROUP}; log in again for it to apply")
    assert grp.getgrnam(CAPTURE_GROUP).gr_mem == [member]
    again = copy.run("install-helper", sudo_user=member)
    assert again.stdout.splitlines()[-1] == f"{member} is already in {CAPTURE_GROUP}"
    assert grp.getgrnam(CAPTURE_GROUP).gr_mem == [member]

    unknown = copy.run("install-helper", sudo_user="tavro-no-such-user")
    assert unknown.returncode == 1
    assert unknown.stderr == ("tavro_packet install-helper: SUDO_USER names tavro-no-such-user, "
                              "who is not a user of this machine\n")


@needs_root
def test_status_for_a_member_in_this_session_and_after_a_new_login(copy, member):
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    head = status_head(copy, f"root:{CAPTURE_GROUP} 0750",
                       "cap_net_admin,cap_net_raw (effective)", "yes")
    out = copy.run("status", as_user=as_member(member))
    assert out.stdout.splitlines() == head + ["capture permitted: yes"], out.stdout
    assert out.returncode == 0
    # Granted, the helper runs in secure-execution mode, where the loader
    # ignores $ORIGIN: it must still find pyarrow and start for a member.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ran = subprocess.run(as_member(member) + [copy.helper, "--version"], env=env,
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, ran.stderr

    # Added, but this session started before: the group applies at the next login.
    out = copy.run("status", as_user=as_member(member, session_has_group=False))
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        f"helper: {copy.helper}",
        "  installed and executable: no",
        *head[2:5],
        "  you are in it: after a new login",
        "capture permitted: no",
        f"  - you were added to {CAPTURE_GROUP} after this session started: log in again for "
        f"it to apply",
    ]


def _reinstall(copy):
    """What pip does to the helper: a new file in its place, without the grant."""
    fresh = copy.helper + ".new"
    shutil.copyfile(copy.helper, fresh)
    os.chmod(fresh, 0o755)
    os.replace(fresh, copy.helper)


@needs_root
def test_a_reinstall_drops_the_grant_and_status_says_so(copy, member):
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    _reinstall(copy)
    sudo = copy.command("sudo_command")
    gone = (f"the helper lacks its grant (it is not root:{CAPTURE_GROUP} 0750; it lacks the "
            f"file capabilities cap_net_raw,cap_net_admin); a reinstall of tavro-packet removes "
            f"it. Grant it again with: {sudo}")
    as_root = copy.run("status")
    assert as_root.returncode == 0
    assert as_root.stdout.splitlines()[-1] == f"  - for every other user: {gone}"
    out = copy.run("status", as_user=as_member(member))
    assert out.returncode == 1
    assert out.stdout.splitlines()[-2:] == ["capture permitted: no", f"  - {gone}"]
    # install-helper again puts it back.
    assert copy.run("install-helper").returncode == 0
    assert copy.run("status", as_user=as_member(member)).returncode == 0


@needs_root
def test_install_helper_refuses_any_other_file(copy, tmp_path, capture_group):
    other = tmp_path / "tavro-packet-helper"
    shutil.copy(copy.helper, other)
    out = copy.run("install-helper", "--helper", str(other))
    assert out.returncode == 1
    assert out.stderr == (
        f"tavro_packet install-helper: refusing {other}: install-helper grants capabilities "
        f"only to this package's own helper, {copy.helper}\n")
    assert file_caps(str(other)) == ""
    assert stat.S_IMODE(os.stat(other).st_mode) == 0o755
    # Named by a relative path, its own helper is accepted.
    out = copy.run("install-helper", "--helper", "tavro_packet/bin/tavro-packet-helper")
    assert out.returncode == 0, out.stderr


@needs_root
@pytest.mark.parametrize("replacement", ["symlink", "directory", "missing"])
def test_install_helper_refuses_a_helper_that_is_not_a_regular_file(copy, tmp_path,
                                                                   replacement, capture_group):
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
    assert file_caps(str(target)) == ""
    # Refused before anything else: no group either.
    with pytest.raises(KeyError):
        grp.getgrnam(CAPTURE_GROUP)


def test_install_helper_needs_root(copy, capture_group):
    out = copy.run("install-helper", as_user="nobody" if os.geteuid() == 0 else None)
    assert out.returncode == 1
    assert out.stderr.startswith(
        f"tavro_packet install-helper: could not grant cap_net_raw,cap_net_admin to {copy.helper}: ")
    assert out.stderr.endswith(f"run it as root: {copy.command('sudo_command')}\n")
    assert file_caps(copy.helper) == ""
    assert stat.S_IMODE(os.stat(copy.helper).st_mode) == 0o755


def test_no_command_prints_usage(copy):
    out = copy.run()
    assert out.returncode == 2
    assert "install-helper" in out.stderr and "status" in out.stderr


def test_status_reports_a_missing_helper(copy):
    os.remove(copy.helper)
    out = copy.run("status")
    assert out.returncode == 1
    assert "  installed and executable: no" in out.stdout.splitlines()
    assert "capture permitted: no" in out.stdout.splitlines()
    assert "  - the helper is missing; reinstall tavro-packet" in out.stdout.splitlines()
