"""A capture under the group grant: a member of the capture group captures,
and the helper holds no capability while it reads frames; a user refused a
capture reads the remediation once."""

from __future__ import annotations

import json
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tavro_packet
from test_cli import UNPRIVILEGED, as_member, capture_group, copy, member  # noqa: F401

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")
UDP_PORT = 47331


class Lines:
    """A process's stdout read line by line on a thread of its own."""

    def __init__(self, stream) -> None:
        self.queue: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream) -> None:
        for line in stream:
            self.queue.put(line)

    def next(self, timeout: float) -> str:
        return self.queue.get(timeout=timeout)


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


def capability_lines(pid: int) -> dict[str, set[str]]:
    """CapEff, CapPrm, CapInh, CapAmb and NoNewPrivs over the threads of the
    process: the values each shows. libarrow's allocator thread, started when
    the library is loaded before main, keeps what the process began with: no
    thread changes another's sets."""
    seen: dict[str, set[str]] = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm", encoding="ascii") as f:
            if f.read().strip() == "jemalloc_bg_thd":
                continue
        with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("CapEff", "CapPrm", "CapInh", "CapAmb", "NoNewPrivs"):
                    seen.setdefault(key, set()).add(value.strip())
    return seen


def promiscuity(ns: list[str]) -> int:
    out = subprocess.run(ns + ["ip", "-d", "link", "show", "lo"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return int(re.search(r"promiscuity (\d+)", out).group(1))


def rows_to_port(record: str, port: int) -> int:
    count = 0
    with open(record, encoding="utf-8") as f:
        for line in f:
            for message in json.loads(line).get("messages", []):
                count += sum(1 for r in message.get("rows") or [] if r.get("dst_port") == port)
    return count


def test_a_member_captures_with_no_capability_left(copy, member, netns, tmp_path):  # noqa: F811
    assert copy.run("install-helper", sudo_user=member).returncode == 0
    record = str(tmp_path / "agent.jsonl")
    agent = subprocess.Popen(netns + [sys.executable, AGENT, "--record", record, "--rows"],
                             stdout=subprocess.PIPE, text=True)
    helper = None
    try:
        port = int(agent.stdout.readline())
        # Granted, the helper runs in secure-execution mode, where the loader
        # ignores LD_LIBRARY_PATH.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        helper = subprocess.Popen(
            netns + as_member(member) + [
                copy.helper, "capture", "--interface", "lo", "--name", "grant", "--agent-url",
                f"http://127.0.0.1:{port}", "--stats-interval", "0.2", "--promiscuous"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=env)
        lines = Lines(helper.stdout)
        started = json.loads(lines.next(30))
        assert started["type"] == "started", started
        # ip netns exec and setpriv both exec: the pid is the helper's.
        assert os.readlink(f"/proc/{helper.pid}/exe") == copy.helper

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
        assert rows_to_port(record, UDP_PORT) >= 3

        # While it dissects, every thread holds nothing and can gain nothing.
        caps = capability_lines(helper.pid)
        zero = {"0000000000000000"}
        assert caps["CapEff"] == zero and caps["CapPrm"] == zero, caps
        assert caps["CapInh"] == zero and caps["CapAmb"] == zero, caps
        assert caps["NoNewPrivs"] == {"1"}, caps
        assert promiscuity(netns) == 1

        # The stop still ends cleanly, and promiscuous mode goes with the socket.
        helper.send_signal(signal.SIGTERM)
        last = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            last = json.loads(lines.next(15))
            if last["type"] == "stopped":
                break
        assert last is not None and last["type"] == "stopped" and last["reason"] == "signal", last
        assert helper.wait(15) == 0
        assert promiscuity(netns) == 0
    finally:
        if helper is not None and helper.poll() is None:
            helper.kill()
            helper.wait(15)
        agent.terminate()
        agent.wait(30)


def test_a_refused_capture_shows_the_remediation_once(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("setpriv needs root to change user")
    installed = tavro_packet.helper_path()
    if not os.stat(installed).st_mode & stat.S_IXOTH:
        pytest.skip("the installed helper is granted to the capture group")
    script = textwrap.dedent("""
        import sys, tavro_packet
        c = tavro_packet.PacketCapture("lo", agent_url="http://127.0.0.1:1")
        try:
            c.start()
        except tavro_packet.CapturePermissionError as e:
            sys.stdout.write(str(e) + "\\n--\\n" + tavro_packet.permission_remediation())
            sys.exit(0)
        sys.exit("started without privileges")
    """)
    out = subprocess.run(UNPRIVILEGED + [sys.executable, "-c", script], capture_output=True,
                         text=True, timeout=60, cwd="/")
    assert out.returncode == 0, out.stdout + out.stderr
    message, remediation = out.stdout.split("\n--\n")
    assert message.endswith("\n\n" + remediation)
    # The helper's own report names the error; the remediation is the exception's.
    assert "tavro-packet-helper: permission_denied: " in out.stderr
    assert "Live packet capture on this machine needs a one-time grant" not in out.stderr
