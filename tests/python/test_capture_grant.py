"""A capture under the group grant, tried as the user who owns the
virtualenv would attack it: a member captures through PacketCapture and no
thread of the helper holds a capability; a library planted in the
virtualenv or a helper replaced there runs no code with one; a user who
cannot capture is told which of the three things is missing."""

from __future__ import annotations

import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from grant_fixtures import (  # noqa: F401
    UNPRIVILEGED,
    VERSION,
    as_member,
    capture_group,
    copy,
    file_caps,
    granted_dir,
    granted_path,
    member,
    needs_root,
    other_copy,
    rebuild,
    twin,
)
from remediation_texts import remediation

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")
UDP_PORT = 47331
ZERO = "0000000000000000"

# Built into a planted library (its constructor) and a replacement helper
# (its main): leaves a line in MARKER only when it runs with a capability.
PLANTED_C = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void mark_if_privileged(const char* who) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long held = 0;
    while (status && fgets(line, sizeof line, status)) {
        if (!strncmp(line, "CapEff:", 7) || !strncmp(line, "CapPrm:", 7))
            held |= strtoull(line + 7, NULL, 16);
    }
    if (status) fclose(status);
    if (!held) return;
    int fd = open(MARKER, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        dprintf(fd, "%s ran with capabilities %llx\n", who, held);
        close(fd);
    }
}

#ifdef PROGRAM
int main(void) { mark_if_privileged("replaced helper"); return 3; }
#else
__attribute__((constructor)) static void planted(void) { mark_if_privileged("planted library"); }
#endif
"""


@pytest.fixture
def marker():
    """A file a planted piece of code writes only when it runs with a
    capability, in a folder any user may write; its path."""
    folder = tempfile.mkdtemp(prefix="tavro-marker-")
    os.chmod(folder, 0o1777)
    try:
        yield os.path.join(folder, "ran-with-capabilities")
    finally:
        shutil.rmtree(folder)


def member_ids(user):
    entry = pwd.getpwnam(user)
    return entry.pw_uid, entry.pw_gid


def build_planted(marker_path, output, program):
    source = output + ".c"
    with open(source, "w", encoding="utf-8") as f:
        f.write(PLANTED_C)
    flags = ["-DPROGRAM"] if program else ["-shared", "-fPIC"]
    subprocess.run(["cc", *flags, f'-DMARKER="{marker_path}"', "-o", output, source],
                   check=True, capture_output=True, timeout=120)
    os.remove(source)


@pytest.fixture
def netns():
    """A network namespace of the test's own with lo up; removed afterwards."""
    name = f"tavro-gt-{os.getpid()}"
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True, timeout=30)
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"],
                       check=True, capture_output=True, timeout=30)
        yield ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def task_capabilities(pid: int) -> dict[str, dict[str, str]]:
    """Per thread of the process (by name and id): CapEff, CapPrm, CapInh,
    CapAmb and NoNewPrivs."""
    tasks: dict[str, dict[str, str]] = {}
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        with open(f"/proc/{pid}/task/{task}/comm", encoding="ascii") as f:
            name = f.read().strip()
        lines = {}
        with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("CapEff", "CapPrm", "CapInh", "CapAmb", "NoNewPrivs"):
                    lines[key] = value.strip()
        tasks[f"{name}/{task}"] = lines
    return tasks


def children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                    stat_line = f.read()
            except OSError:
                continue
            if int(stat_line.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def rows_to_port(record: str, port: int) -> int:
    count = 0
    with open(record, encoding="utf-8") as f:
        for line in f:
            for message in json.loads(line).get("messages", []):
                count += sum(1 for r in message.get("rows") or [] if r.get("dst_port") == port)
    return count


CAPTURE_SCRIPT = textwrap.dedent("""
    import sys, tavro_packet
    c = tavro_packet.PacketCapture("lo", agent_url=sys.argv[1], stats_interval=0.2)
    c.start()
    print("live", flush=True)
    sys.stdin.readline()
    c.stop()
    print("stopped", c.error, flush=True)
""")


def member_capture(copy, user, netns, tmp_path):
    """A capture on the namespace's lo through PacketCapture, run by the
    member: what the helper's threads held while it dissected, the files it
    had mapped, its program, and whether rows reached the agent."""
    record = str(tmp_path / "agent.jsonl")
    agent = subprocess.Popen(netns + [sys.executable, AGENT, "--record", record, "--rows"],
                             stdout=subprocess.PIPE, text=True)
    script = None
    try:
        port = int(agent.stdout.readline())
        script = subprocess.Popen(
            netns + as_member(user) + [sys.executable, "-c", CAPTURE_SCRIPT,
                                       f"http://127.0.0.1:{port}"],
            cwd="/", env=copy.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        assert script.stdout.readline() == "live\n", script.stderr.read()
        # ip netns exec and setpriv both exec: the script's pid is python's.
        (helper,) = children(script.pid)
        send = textwrap.dedent(f"""
            import socket
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for _ in range(3):
                s.sendto(b"grant", ("127.0.0.1", {UDP_PORT}))
        """)
        subprocess.run(netns + [sys.executable, "-c", send], check=True, timeout=30)
        deadline = time.monotonic() + 30
        while rows_to_port(record, UDP_PORT) < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        seen = {
            "program": os.readlink(f"/proc/{helper}/exe"),
            "tasks": task_capabilities(helper),
            "mapped": sorted({line.split(None, 5)[5].strip()
                              for line in open(f"/proc/{helper}/maps", encoding="utf-8")
                              if len(line.split(None, 5)) == 6 and "/" in line}),
            "rows": rows_to_port(record, UDP_PORT),
        }
        script.stdin.write("\n")
        script.stdin.flush()
        assert script.stdout.readline() == "stopped None\n", script.stderr.read()
        assert script.wait(30) == 0
        return seen
    finally:
        if script is not None and script.poll() is None:
            script.kill()
            script.wait(15)
        agent.terminate()
        agent.wait(30)


@needs_root
def test_a_member_captures_through_the_copy_with_no_capability_in_any_thread(
        copy, member, netns, tmp_path):
    copy.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    seen = member_capture(copy, member, netns, tmp_path)
    assert seen["program"] == copy.granted
    assert seen["rows"] >= 3
    # Every task, the ones libraries started before main among them.
    assert any(name.startswith("jemalloc_bg_thd/") for name in seen["tasks"]), seen["tasks"]
    for name, lines in seen["tasks"].items():
        assert lines == {"CapEff": ZERO, "CapPrm": ZERO, "CapInh": ZERO, "CapAmb": ZERO,
                         "NoNewPrivs": "1"}, name


@needs_root
def test_two_installs_of_one_version_keep_a_grant_each(copy, other_copy, member, netns,
                                                       tmp_path):
    """Granting a second install of the same version takes capture from
    neither: each build has a copy of its own."""
    for install in (copy, other_copy):
        install.give_to(member)
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    # Before its own grant, the other install is told that the copy there
    # is another install's, and how to make its own.
    waiting = other_copy.run("status", as_user=as_member(member))
    assert waiting.returncode == 1
    assert waiting.stdout.splitlines()[-1] == (
        f"  - no grant is installed for this install of tavro-packet {VERSION}; the "
        f"copies in {os.path.dirname(os.path.dirname(copy.granted))} are other installs' "
        f"({copy.package}) and stay theirs; make one for this install with: "
        f"{other_copy.command('sudo_command')}")
    granted = other_copy.run("install-helper", sudo_user=member)
    assert granted.returncode == 0, granted.stderr
    assert "removed" not in granted.stdout
    first, second = granted_path(copy.helper), granted_path(other_copy.helper)
    assert first == copy.granted and second != first
    for name, install, program in (("first", copy, first), ("second", other_copy, second)):
        out = install.run("status", as_user=as_member(member))
        assert out.returncode == 0, (name, out.stdout)
        assert out.stdout.splitlines()[0] == f"helper: {program}", name
        folder = tmp_path / name
        folder.mkdir()
        seen = member_capture(install, member, netns, folder)
        assert seen["program"] == program, name
        assert seen["rows"] >= 3, name


@needs_root
def test_installs_with_the_same_bytes_keep_a_copy_each_through_a_rebuild(copy, twin, member,
                                                                        netns, tmp_path):
    """Two installs from one wheel (or a copied virtualenv) share no copy:
    rebuilding and granting one again leaves the other's grant whole."""
    for install in (copy, twin):
        install.give_to(member)
        granted = install.run("install-helper", sudo_user=member)
        assert granted.returncode == 0, granted.stderr
        assert "removed" not in granted.stdout
    first, second = copy.granted, twin.granted
    assert first != second and os.path.isfile(first) and os.path.isfile(second)
    rebuild(twin)
    again = twin.run("install-helper", sudo_user=member)
    assert again.returncode == 0, again.stderr
    assert (f"removed {os.path.dirname(second)}, this install's copy of another build "
            f"(tavro-packet {VERSION})") in again.stdout.splitlines()
    assert not os.path.lexists(second)
    # The first install's copy is untouched, and it still captures through it.
    assert file_caps(first) == f"{first} cap_net_admin,cap_net_raw=ep"
    assert copy.run("status", as_user=as_member(member)).returncode == 0
    seen = member_capture(copy, member, netns, tmp_path)
    assert seen["program"] == first and seen["rows"] >= 3


@needs_root
@pytest.mark.parametrize("when", ["after the grant", "before the grant"])
def test_a_library_planted_in_the_virtualenv_runs_with_no_capability(
        copy, member, netns, tmp_path, marker, when):
    copy.give_to(member)
    # Libraries the helper needs, by name, in the folder the package's
    # helper searches first: after the grant with no further sudo, or before
    # it under a name the system provides.
    planted = [os.path.join(copy.pyarrow, name)
               for name in ("libatomic.so.1", "libabsl_log_severity.so.20220623")]

    def plant():
        for path in planted:
            if os.path.lexists(path):
                os.remove(path)
            build_planted(marker, path, program=False)
            os.chown(path, *member_ids(member))

    if when == "before the grant":
        plant()
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    if when == "after the grant":
        plant()
    seen = member_capture(copy, member, netns, tmp_path)
    assert not os.path.exists(marker), open(marker, encoding="utf-8").read()
    # The capture still works, from root's files only.
    assert seen["program"] == copy.granted and seen["rows"] >= 3
    assert [m for m in seen["mapped"] if m.startswith(copy.root)] == []
    ran = subprocess.run(as_member(member) + [copy.granted, "--version"], env=copy.env(),
                         capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert not os.path.exists(marker)


START_SCRIPT = textwrap.dedent("""
    import tavro_packet
    print(tavro_packet.helper_path(), flush=True)
    try:
        tavro_packet.PacketCapture("lo", agent_url="http://127.0.0.1:1").start()
    except Exception as e:
        print(type(e).__name__, flush=True)
""")

MAP_SCRIPT = textwrap.dedent("""
    import mmap, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR)
    view = mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
    print("mapped", flush=True)
    sys.stdin.readline()
    replacement = open(sys.argv[2], "rb").read()
    view[:len(replacement)] = replacement
    view.flush()
    print("written", flush=True)
""")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@needs_root
@pytest.mark.parametrize("how", ["replaced after the grant", "written through a mapping"])
def test_a_replaced_helper_runs_with_no_capability(copy, member, marker, how):
    copy.give_to(member)
    # Beside the marker, where the member can read it.
    program = os.path.join(os.path.dirname(marker), "replacement")
    build_planted(marker, program, program=True)
    os.chmod(program, 0o755)
    mapper = None
    if how == "written through a mapping":
        # Opened by the owner before the grant; such a mapping survives
        # chown, chmod and setcap of the file it maps.
        mapper = subprocess.Popen(as_member(member) + [sys.executable, "-c", MAP_SCRIPT,
                                                       copy.helper, program],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert mapper.stdout.readline() == "mapped\n"
    try:
        assert copy.run("install-helper", sudo_user=member).returncode == 0
        granted_copy = copy.granted
        granted = digest(granted_copy)
        if mapper is not None:
            mapper.stdin.write("\n")
            mapper.stdin.flush()
            assert mapper.stdout.readline() == "written\n"
            assert mapper.wait(30) == 0
        else:
            replaced = copy.helper + ".new"
            shutil.copyfile(program, replaced)
            os.chmod(replaced, 0o755)
            os.chown(replaced, *member_ids(member))
            os.replace(replaced, copy.helper)
    finally:
        if mapper is not None and mapper.poll() is None:
            mapper.kill()
            mapper.wait(15)
    out = copy.python(START_SCRIPT, as_member(member))
    # The copy no longer matches the package's helper: the capture runs
    # that helper, which the user may change, without any capability.
    assert out.stdout.splitlines()[0] == copy.helper, out.stdout + out.stderr
    assert not os.path.exists(marker), open(marker, encoding="utf-8").read()
    # The granted copy itself is what it was.
    assert digest(granted_copy) == granted


def refused_capture(copy, user):
    script = textwrap.dedent("""
        import sys, tavro_packet
        c = tavro_packet.PacketCapture("lo", agent_url="http://127.0.0.1:1")
        try:
            c.start()
        except tavro_packet.CapturePermissionError as e:
            sys.stdout.write(str(e))
            sys.exit(0)
        sys.exit("started without privileges")
    """)
    out = copy.python(script, user)
    assert out.returncode == 0, out.stdout + out.stderr
    # The helper's own report names the error; the remediation is the
    # exception's, shown once.
    assert "tavro-packet-helper: permission_denied: " in out.stderr
    assert "Live packet capture on this machine" not in out.stderr
    return out.stdout


@needs_root
def test_a_refused_capture_says_which_of_three_things_is_missing(copy, member):
    install = copy.command("sudo_command")
    status = copy.command("status_command")

    def assert_told(user, gap, add_member=""):
        message = refused_capture(copy, user)
        assert message.startswith("permission denied opening a capture on lo"), message
        assert message.endswith("\n\n" + remediation(install, status, gap, add_member)), message

    # Nothing granted.
    assert_told(UNPRIVILEGED, "not_granted")
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    # Granted, but to a group this user is not in: the command that adds them.
    assert_told(UNPRIVILEGED, "not_in_group", "sudo usermod --append --groups tavro-capture nobody")
    # In the group, but in a session that began before.
    assert_told(as_member(member, session_has_group=False), "not_in_this_login")


@needs_root
def test_the_helper_stops_cleanly_under_the_grant(copy, member, netns, tmp_path):
    """Started by hand by a member, the granted copy ends on SIGTERM with its
    stopped line, and promiscuous mode goes with the socket."""
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    record = str(tmp_path / "agent.jsonl")
    agent = subprocess.Popen(netns + [sys.executable, AGENT, "--record", record],
                             stdout=subprocess.PIPE, text=True)
    helper = None
    try:
        port = int(agent.stdout.readline())
        helper = subprocess.Popen(
            netns + as_member(member) + [
                copy.granted, "capture", "--interface", "lo", "--name", "grant", "--agent-url",
                f"http://127.0.0.1:{port}", "--stats-interval", "0.2", "--promiscuous"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=copy.env())
        started = json.loads(helper.stdout.readline())
        assert started["type"] == "started", started
        assert promiscuity(netns) == 1
        helper.send_signal(signal.SIGTERM)
        last = None
        for line in helper.stdout:
            last = json.loads(line)
        assert last is not None and last["type"] == "stopped" and last["reason"] == "signal"
        assert helper.wait(15) == 0
        assert promiscuity(netns) == 0
    finally:
        if helper is not None and helper.poll() is None:
            helper.kill()
            helper.wait(15)
        agent.terminate()
        agent.wait(30)


def promiscuity(ns: list[str]) -> int:
    out = subprocess.run(ns + ["ip", "-d", "link", "show", "lo"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return int(re.search(r"promiscuity (\d+)", out).group(1))
