"""python -m tavro_packet install-helper and status, run on a copy of the
installed package in a temporary directory."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import tavro_packet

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

    def run(self, *args, as_user=None):
        prefix = UNPRIVILEGED if as_user == "nobody" else []
        env = dict(os.environ, PYTHONPATH=self.root)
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


def test_status_as_root_permits_capture(copy):
    out = copy.run("status")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"helper: {copy.helper}",
        "  installed and executable: yes",
        "  running as root: yes",
        "capture permitted: yes",
    ]


@needs_root
def test_grant_then_status_as_an_unprivileged_user(copy):
    before = copy.run("status", as_user="nobody")
    assert before.returncode == 1
    assert "  file capabilities: none" in before.stdout.splitlines()
    assert "capture permitted: no" in before.stdout.splitlines()
    assert f"grant them with: {copy.command('sudo_command')}" in before.stdout

    granted = copy.run("install-helper")
    assert granted.returncode == 0, granted.stderr
    assert granted.stdout == f"granted cap_net_raw,cap_net_admin to {copy.helper}\n"
    assert file_caps(copy.helper) == f"{copy.helper} cap_net_admin,cap_net_raw=ep"

    after = copy.run("status", as_user="nobody")
    lines = after.stdout.splitlines()
    assert "  file capabilities: cap_net_admin,cap_net_raw (effective)" in lines
    # Granted, the helper runs in secure-execution mode, where the loader
    # ignores $ORIGIN: it must still find pyarrow and start for that user.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ran = subprocess.run(UNPRIVILEGED + [copy.helper, "--version"], env=env,
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert after.returncode == 0, after.stdout
    assert lines[-1] == "capture permitted: yes"


@needs_root
def test_install_helper_refuses_any_other_file(copy, tmp_path):
    other = tmp_path / "tavro-packet-helper"
    shutil.copy(copy.helper, other)
    out = copy.run("install-helper", "--helper", str(other))
    assert out.returncode == 1
    assert out.stderr == (
        f"tavro_packet install-helper: refusing {other}: install-helper grants capabilities "
        f"only to this package's own helper, {copy.helper}\n")
    assert file_caps(str(other)) == ""
    # Named by a relative path, its own helper is accepted.
    out = copy.run("install-helper", "--helper", "tavro_packet/bin/tavro-packet-helper")
    assert out.returncode == 0, out.stderr


@needs_root
@pytest.mark.parametrize("replacement", ["symlink", "directory", "missing"])
def test_install_helper_refuses_a_helper_that_is_not_a_regular_file(copy, tmp_path,
                                                                   replacement):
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


def test_install_helper_needs_root(copy):
    out = copy.run("install-helper", as_user="nobody" if os.geteuid() == 0 else None)
    assert out.returncode == 1
    assert out.stderr.startswith(
        f"tavro_packet install-helper: could not grant cap_net_raw,cap_net_admin to {copy.helper}: ")
    assert out.stderr.endswith(f"run it as root: {copy.command('sudo_command')}\n")
    assert file_caps(copy.helper) == ""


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
    assert "the helper is missing or not executable; reinstall tavro-packet" in out.stdout
