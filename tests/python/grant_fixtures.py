"""What the tests of the capture grant share: a copy of the installed
package (a virtualenv's package as its user owns it), a user of the test's
own, the capture group and the directory of granted copies, each put back
as the test found it."""

from __future__ import annotations

import grp
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import tavro_packet

# The group install-helper makes; the remediation text names it too.
CAPTURE_GROUP = "tavro-capture"
PREFIX = "/usr/local/libexec/tavro-packet"
VERSION = tavro_packet.__version__
VERSION_DIR = os.path.join(PREFIX, VERSION)
INSTALLED_HELPER = os.path.join(os.path.dirname(tavro_packet.__file__), "bin",
                                "tavro-packet-helper")


def granted_path(helper, version=VERSION):
    """Where install-helper puts the granted copy of this helper file: a
    directory named after the start of a digest of its bytes' digest and its
    install's real package directory."""
    with open(helper, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    install = os.path.realpath(os.path.dirname(os.path.dirname(helper)))
    key = hashlib.sha256(f"{digest}\0{install}".encode()).hexdigest()[:16]
    return os.path.join(PREFIX, version, key, "tavro-packet-helper")


def _arrow_libraries():
    """The pyarrow libraries the installed helper needs, by name: what
    install-helper copies beside the granted helper."""
    from tavro_packet import _elf

    with open(INSTALLED_HELPER, "rb") as f:
        return sorted(n for n in _elf.read_dynamic(f.read()).needed if n.startswith("libarrow"))


ARROW_LIBRARIES = _arrow_libraries()

UNPRIVILEGED = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
MEMBER = "tavro-grant-test"


class PackageCopy:
    def __init__(self, root):
        self.root = root
        self.package = os.path.join(root, "tavro_packet")
        self.helper = os.path.join(self.package, "bin", "tavro-packet-helper")
        self.pyarrow = os.path.join(root, "pyarrow")

    @property
    def granted(self):
        """Where install-helper puts this install's copy of its helper as it
        is now."""
        return granted_path(self.helper)

    @property
    def granted_lib(self):
        return os.path.join(os.path.dirname(self.granted), "lib")

    def env(self, sudo_user=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("SUDO_USER", "TAVRO_PACKET_HELPER", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = self.root
        if sudo_user is not None:
            env["SUDO_USER"] = sudo_user
        return env

    def command(self, name):
        """cli.sudo_command() or cli.status_command() as the copy's processes see it."""
        out = subprocess.run([sys.executable, "-c",
                              f"from tavro_packet import cli; print(cli.{name}())"],
                             cwd=self.root, env=self.env(), capture_output=True, text=True,
                             check=True, timeout=60)
        return out.stdout.rstrip("\n")

    def run(self, *args, as_user=None, sudo_user=None):
        """python -m tavro_packet ARGS, as root, as nobody outside the group, or
        with a setpriv prefix; SUDO_USER only when given."""
        prefix = UNPRIVILEGED if as_user == "nobody" else as_user or []
        return subprocess.run(prefix + [sys.executable, "-m", "tavro_packet", *args],
                              cwd=self.root, env=self.env(sudo_user), capture_output=True,
                              text=True, timeout=120)

    def python(self, script, as_user=None, **kwargs):
        """A Python script that imports the copy, as root or with a setpriv prefix."""
        return subprocess.run((as_user or []) + [sys.executable, "-c", script], cwd="/",
                              env=self.env(), capture_output=True, text=True,
                              timeout=kwargs.pop("timeout", 120), **kwargs)

    def give_to(self, user):
        """The whole copy to `user`, as a virtualenv its user made: the
        package, and the pyarrow folder the helper's search path names,
        where that user can put any file."""
        entry = _passwd(user)
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files:
                os.lchown(os.path.join(top, name), entry.pw_uid, entry.pw_gid)
        os.lchown(self.root, entry.pw_uid, entry.pw_gid)


def _passwd(user):
    import pwd

    return pwd.getpwnam(user)


def file_caps(path):
    return subprocess.run(["getcap", path], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def rebuild(copy, note=b"rebuilt"):
    """What a rebuild and reinstall do to the package's helper: other bytes in
    a new file, without the grant (the bytes after the program's end change
    nothing it does)."""
    fresh = copy.helper + ".new"
    shutil.copyfile(copy.helper, fresh)
    with open(fresh, "ab") as f:
        f.write(b"\0" + note)
    os.chmod(fresh, 0o755)
    os.replace(fresh, copy.helper)


def _package_copy():
    """The installed package copied into a fresh directory, with a pyarrow
    folder of its own beside it (links to the installed pyarrow's files,
    which the helper's search path finds there)."""
    root = tempfile.mkdtemp(prefix="tavro-cli-")
    try:
        os.chmod(root, 0o755)
        installed = os.path.dirname(tavro_packet.__file__)
        shutil.copytree(installed, os.path.join(root, "tavro_packet"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        import pyarrow

        real = os.path.dirname(pyarrow.__file__)
        os.mkdir(os.path.join(root, "pyarrow"), 0o755)
        for name in os.listdir(real):
            os.symlink(os.path.join(real, name), os.path.join(root, "pyarrow", name))
        yield PackageCopy(root)
    finally:
        shutil.rmtree(root)


@pytest.fixture
def copy():
    """An install of the package, its helper the installed one's bytes."""
    yield from _package_copy()


@pytest.fixture
def twin():
    """A second install with the very bytes of the first (a copied
    virtualenv, or two from one wheel)."""
    yield from _package_copy()


@pytest.fixture
def other_copy():
    """A second install of the same version, from another build: its helper
    differs from the installed one's bytes."""
    for made in _package_copy():
        rebuild(made, b"another install")
        yield made


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="grants capabilities as root")


def _tool(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=60)


@pytest.fixture
def granted_dir():
    """No granted copy of any version during the test (install-helper sweeps
    them all): the prefix that was there is moved aside and put back
    afterwards, and the directories on the way that the test made are
    removed."""
    if os.geteuid() != 0:
        pytest.skip("changes a root-owned directory")
    made = "/usr/local/libexec" if not os.path.lexists("/usr/local/libexec") else None
    saved = None
    if os.path.lexists(PREFIX):
        saved = os.path.join(os.path.dirname(PREFIX), f".tavro-packet-saved-by-test-{os.getpid()}")
        os.rename(PREFIX, saved)
    try:
        yield VERSION_DIR
    finally:
        if os.path.lexists(PREFIX):
            if os.path.islink(PREFIX):
                os.remove(PREFIX)
            else:
                shutil.rmtree(PREFIX)
        if saved is not None:
            os.rename(saved, PREFIX)
        if made is not None:
            shutil.rmtree(made, ignore_errors=True)


@pytest.fixture
def capture_group(granted_dir):
    """No capture group (and no granted copy) during the test; afterwards the
    group the test made is removed and one that was there before is made
    again, same id and members."""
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


@pytest.fixture
def member(capture_group):
    """A system user of the test's own, with a group of its own; removed
    afterwards."""
    subprocess.run(["userdel", MEMBER], capture_output=True, timeout=60)
    subprocess.run(["groupdel", MEMBER], capture_output=True, timeout=60)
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
