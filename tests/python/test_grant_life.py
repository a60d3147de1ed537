"""The grant over its life, with real installs and real file capabilities:
copies of earlier versions and of installs that are gone, what a killed
install-helper leaves, a copy that lost its capabilities, and a process
that cannot gain them (its bounding set, a user namespace, root with
SECBIT_NOROOT). Each time status, helper_path() and PacketCapture agree."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from grant_fixtures import (  # noqa: F401
    PREFIX,
    VERSION,
    VERSION_DIR,
    as_member,
    capture_group,
    copy,
    file_caps,
    granted_dir,
    granted_path,
    member,
    needs_root,
    twin,
)
from remediation_texts import remediation

HELPER_PATH = "import tavro_packet; print(tavro_packet.helper_path())"

REFUSED = textwrap.dedent("""
    import sys, tavro_packet
    try:
        tavro_packet.PacketCapture("lo", agent_url="http://127.0.0.1:1").start()
    except tavro_packet.CapturePermissionError as e:
        sys.stdout.write(str(e))
        sys.exit(0)
    except Exception as e:
        sys.exit(f"{type(e).__name__}: {e}")
    sys.exit("started")
""")


def refused(copy, prefix, env=None):
    """The CapturePermissionError text of a capture started under prefix."""
    out = subprocess.run(prefix + [sys.executable, "-c", REFUSED], cwd="/",
                         env={**copy.env(), **(env or {})}, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def cause_of(copy, prefix):
    """cli.grant_gap() and grant_gap_cause() as a process under prefix sees them."""
    script = "from tavro_packet import cli; print(cli.grant_gap()); print(cli.grant_gap_cause())"
    out = subprocess.run(prefix + [sys.executable, "-c", script], cwd="/", env=copy.env(),
                         capture_output=True, text=True, timeout=60, check=True)
    gap, cause = out.stdout.rstrip("\n").split("\n", 1)
    return gap, cause


def set_version(copy, version):
    path = os.path.join(copy.package, "_version.py")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(re.sub(r'__version__ = "[^"]*"', f'__version__ = "{version}"', text))


def capability_files(top):
    found = []
    for folder, _, files in os.walk(top):
        found += [os.path.join(folder, n) for n in files if file_caps(os.path.join(folder, n))]
    return sorted(found)


@needs_root
def test_install_helper_sweeps_earlier_versions_and_installs_that_are_gone(
        copy, twin, member, tmp_path):
    # An earlier version's grant for this install, made through a symbolic
    # link to it and recorded as that version did (no install identity).
    set_version(copy, "0.0.1")
    assert copy.run("install-helper").returncode == 0
    earlier = granted_path(copy.helper, "0.0.1")
    link = tmp_path / "link-to-install"
    os.symlink(copy.root, link)
    record_path = os.path.join(os.path.dirname(earlier), "grant.json")
    with open(record_path, encoding="utf-8") as f:
        record = json.load(f)
    del record["install"], record["version"]
    record["package_helper"] = os.path.join(link, "tavro_packet", "bin", "tavro-packet-helper")
    with open(record_path, "w", encoding="utf-8") as f:
        json.dump(record, f)
    assert file_caps(earlier) == f"{earlier} cap_net_admin,cap_net_raw=ep"
    set_version(copy, VERSION)
    # Another install, granted and then deleted.
    assert twin.run("install-helper").returncode == 0
    gone = os.path.dirname(twin.granted)
    os.rename(twin.root, twin.root + ".gone")
    try:
        # status names both, with the command that removes each.
        lines = copy.run("status").stdout.splitlines()
        real = os.path.realpath(copy.package)
        assert (f"  other granted copy: {os.path.dirname(earlier)}, tavro-packet 0.0.1 of {real} "
                f"(this install's, another build; install-helper removes it); remove it with: "
                f"sudo rm -r {os.path.dirname(earlier)}") in lines, lines
        assert (f"  other granted copy: {gone}, tavro-packet {VERSION} of "
                f"{os.path.realpath(twin.package)} (an install that no longer exists; "
                f"install-helper removes it); remove it with: sudo rm -r {gone}") in lines, lines

        granted = copy.run("install-helper", sudo_user=member)
        assert granted.returncode == 0, granted.stderr
        lines = granted.stdout.splitlines()
        assert (f"removed {os.path.dirname(earlier)}, this install's copy of another build "
                f"(tavro-packet 0.0.1)") in lines, lines
        assert (f"removed {gone}, the copy for {os.path.realpath(twin.package)} (tavro-packet "
                f"{VERSION}), which no longer exists") in lines, lines
    finally:
        os.rename(twin.root + ".gone", twin.root)
    # Only this install's copy of this build holds a capability now, and the
    # earlier version's directory is gone with it.
    assert capability_files(PREFIX) == [copy.granted]
    assert sorted(os.listdir(PREFIX)) == [".lock", VERSION]
    assert "other granted copy" not in copy.run("status").stdout


def staging_directories():
    try:
        return [n for n in os.listdir(VERSION_DIR) if ".new-" in n]
    except OSError:
        return []


def kill_while_staging(copy):
    """install-helper killed with SIGKILL while it fills its staging
    directory; the directory it left, or None when it finished first."""
    run = subprocess.Popen([sys.executable, "-m", "tavro_packet", "install-helper"],
                           cwd=copy.root, env=copy.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        while run.poll() is None:
            if staging_directories():
                run.send_signal(signal.SIGKILL)
                break
            time.sleep(0.001)
    finally:
        run.wait(60)
    left = staging_directories()
    return os.path.join(VERSION_DIR, left[0]) if left else None


@needs_root
def test_a_staging_directory_a_killed_run_left_is_named_and_removed_next_time(
        copy, capture_group):
    for _ in range(5):
        left = kill_while_staging(copy)
        if left is not None:
            break
    else:
        pytest.fail("install-helper finished each time before it could be killed")
    lines = copy.run("status").stdout.splitlines()
    assert (f"  left by an interrupted install-helper: {left}; the next install-helper removes "
            f"it, or: sudo rm -r {left}") in lines, lines
    granted = copy.run("install-helper")
    assert granted.returncode == 0, granted.stderr
    assert f"removed {left}, left by an install-helper that did not finish" in (
        granted.stdout.splitlines())
    assert os.listdir(VERSION_DIR) == [os.path.basename(os.path.dirname(copy.granted))]
    assert "interrupted" not in copy.run("status").stdout


def _setcap(text, path):
    subprocess.run(["setcap", text, path], check=True, capture_output=True, timeout=30)


@needs_root
@pytest.mark.parametrize("damage, defect", [
    ("chown", "it holds no file capabilities (a chown, or a copy or restore without extended "
              "attributes, clears them)"),
    ("restore without extended attributes",
     "it holds no file capabilities (a chown, or a copy or restore without extended "
     "attributes, clears them)"),
    ("no effective flag", "its file capabilities lack the effective flag"),
    ("cap_net_admin only", "its file capabilities lack cap_net_raw"),
])
def test_status_says_no_when_the_copy_cannot_give_its_capabilities(copy, member, damage,
                                                                   defect):
    copy.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    granted = copy.granted
    if damage == "chown":
        st = os.stat(granted)
        os.chown(granted, st.st_uid, st.st_gid)
    elif damage == "restore without extended attributes":
        os.removexattr(granted, "security.capability")
    elif damage == "no effective flag":
        _setcap("cap_net_raw,cap_net_admin=p", granted)
    else:
        _setcap("cap_net_admin=ep", granted)
    sudo = copy.command("sudo_command")
    cause = (f"the granted copy {granted} cannot give a capture its capabilities: {defect}; "
             f"grant it again with: {sudo}")
    out = copy.run("status", as_user=as_member(member))
    assert out.returncode == 1, out.stdout
    lines = out.stdout.splitlines()
    assert lines[0] == f"helper: {copy.helper}"
    assert f"  granted copy: {granted}, which this capture cannot use" in lines
    assert lines[-2:] == ["capture permitted: no", f"  - {cause}"], lines
    assert copy.python(HELPER_PATH, as_member(member)).stdout == f"{copy.helper}\n"
    assert cause_of(copy, as_member(member)) == ("cannot_use", cause)
    message = refused(copy, as_member(member))
    assert message.endswith("\n\n" + remediation(sudo, copy.command("status_command"),
                                                 "cannot_use", cause=cause)), message


@needs_root
def test_a_bounding_set_without_cap_net_raw_gives_capture_permission_error(copy, member):
    copy.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    granted = copy.granted
    without = as_member(member) + ["--bounding-set", "-net_raw"]
    cause = (f"cap_net_raw is outside this process's capability bounding set (a container or a "
             f"service that drops it), so the kernel refuses to run {granted}; capture from a "
             f"process that keeps cap_net_raw,cap_net_admin")
    out = copy.run("status", as_user=without)
    assert out.returncode == 1, out.stdout
    assert out.stdout.splitlines()[-2:] == ["capture permitted: no", f"  - {cause}"]
    # The capture runs the package's own helper, which the kernel runs, and
    # says why the grant does not reach it.
    assert copy.python(HELPER_PATH, without).stdout == f"{copy.helper}\n"
    message = refused(copy, without)
    assert message.endswith("\n\n" + remediation(
        copy.command("sudo_command"), copy.command("status_command"), "cannot_use",
        cause=cause)), message
    # Made to run the copy all the same, the kernel's refusal says the same.
    message = refused(copy, without, {"TAVRO_PACKET_HELPER": granted})
    assert message.startswith(f"permission denied opening a capture on lo: the kernel refused "
                              f"to run the capture helper at {granted} ("), message
    assert ("the program carries the file capabilities cap_net_admin,cap_net_raw and this "
            "process's capability bounding set lacks cap_net_raw") in message
    # With the bounding set whole, the same member captures through the copy.
    assert copy.run("status", as_user=as_member(member)).returncode == 0


USER_NAMESPACE = ("this process runs in a user namespace that does not own its network "
                  "namespace (unshare -U, a rootless container): capabilities held there, "
                  "root's or a granted helper's, open no capture on this network namespace's "
                  "interfaces; capture from the initial user namespace, or in a network "
                  "namespace that this user namespace owns")


@needs_root
def test_uid_0_in_a_user_namespace_is_told_why_and_not_to_grant(copy, granted_dir):
    inside = ["unshare", "--user", "--map-root-user"]
    out = copy.run("status", as_user=inside)
    assert out.returncode == 1, out.stdout
    lines = out.stdout.splitlines()
    assert "  running as root: yes" in lines
    assert lines[lines.index("capture permitted: no") + 1] == f"  - {USER_NAMESPACE}"
    assert cause_of(copy, inside) == ("cannot_use", USER_NAMESPACE)
    message = refused(copy, inside)
    assert message.endswith("\n\n" + remediation(
        copy.command("sudo_command"), copy.command("status_command"), "cannot_use",
        cause=USER_NAMESPACE)), message
    # A network namespace of that user namespace's own is root's to capture on.
    owned = copy.run("status", as_user=inside + ["--net"])
    assert owned.returncode == 0, owned.stdout
    assert USER_NAMESPACE not in owned.stdout


@needs_root
def test_root_with_secbit_noroot_captures_through_the_copy_alone(copy, member):
    noroot = ["setpriv", "--securebits", "+noroot"]
    out = copy.run("status", as_user=noroot)
    assert out.returncode == 1, out.stdout
    assert ("  - this process runs as root with SECBIT_NOROOT, so root's capabilities do not "
            "pass to the helper; grant a copy with install-helper, or capture without "
            "SECBIT_NOROOT") in out.stdout.splitlines()
    assert copy.run("install-helper").returncode == 0
    out = copy.run("status", as_user=noroot)
    assert out.returncode == 0, out.stdout
    assert out.stdout.splitlines()[0] == f"helper: {copy.granted}"
    assert copy.python(HELPER_PATH, noroot).stdout == f"{copy.granted}\n"


@needs_root
def test_no_new_privs_keeps_a_member_from_the_copy_and_status_says_so(copy, member):
    copy.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    nnp = as_member(member) + ["--no-new-privs"]
    cause = "this process runs with no_new_privs, which ignores file capabilities"
    out = copy.run("status", as_user=nnp)
    assert out.returncode == 1, out.stdout
    assert out.stdout.splitlines()[-2:] == ["capture permitted: no", f"  - {cause}"]
    assert copy.python(HELPER_PATH, nnp).stdout == f"{copy.helper}\n"
    assert cause_of(copy, nnp) == ("cannot_use", cause)
