"""PacketCapture with the installed helper on lo, streaming to the stand-in
agent. Skipped when the installed helper cannot capture (not built yet, or
no privilege to capture here)."""

from __future__ import annotations

import json
import os
import re
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import tavro_packet
from tavro_packet import CapturePermissionError, InterfaceNotFoundError, PacketCapture

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")


class Agent:
    def __init__(self, record: str, *args: str) -> None:
        self.record = record
        self.process = subprocess.Popen(
            [sys.executable, AGENT, "--record", record, "--rows", *args], stdout=subprocess.PIPE,
            text=True)
        assert self.process.stdout is not None
        self.port = int(self.process.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def rows(self, event_name: str) -> list[dict]:
        out: list[dict] = []
        with open(self.record, encoding="utf-8") as f:
            for line in f:
                record = json.loads(line)
                for message in record.get("messages", []):
                    if message.get("event_name") == event_name:
                        out.extend(message.get("rows", []))
        return out

    def calls(self) -> int:
        with open(self.record, encoding="utf-8") as f:
            return sum(1 for line in f if line.strip() and json.loads(line).get("event") == "call")

    def ended(self, how: str) -> bool:
        """Whether a call has ended as `how` ("failed", "closed" ...)."""
        with open(self.record, encoding="utf-8") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except json.JSONDecodeError:
                    continue  # a line still being written
                if record.get("event") == "end" and record.get("how") == how:
                    return True
        return False

    def connected(self, calls_before: int, timeout: float = 20.0) -> bool:
        """Waits until a new publish call reaches the agent: a capture that
        stops before that has reached no agent, which is a failure."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.calls() > calls_before:
                return True
            time.sleep(0.02)
        return False

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(30)


@pytest.fixture
def agent(tmp_path, monkeypatch):
    monkeypatch.delenv("TAVRO_PACKET_HELPER", raising=False)
    a = Agent(str(tmp_path / "agent.jsonl"))
    yield a
    a.close()


def live_capture(agent: Agent, **kwargs) -> PacketCapture:
    return PacketCapture("lo", agent_url=agent.url, stats_interval=0.2, **kwargs)


@pytest.fixture
def can_capture(agent):
    """Skips unless the installed helper captures on lo here."""
    if not os.access(tavro_packet.helper_path(), os.X_OK):
        pytest.skip("no helper is installed")
    c = live_capture(agent, name="probe")
    before = agent.calls()
    try:
        c.start()
    except (RuntimeError, PermissionError) as e:
        pytest.skip(f"the installed helper cannot capture yet: {e}")
    agent.connected(before)
    try:
        c.stop()
    except RuntimeError as e:
        pytest.skip(f"the installed helper cannot capture yet: {e}")


def send_udp(port: int, count: int) -> int:
    """Sends `count` datagrams on loopback to `port`; returns the source port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        for i in range(count):
            s.sendto(b"tavro %d" % i, ("127.0.0.1", port))
        return s.getsockname()[1]


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def own_rows(agent: Agent, event_name: str, source_port: int, port: int) -> dict[int, int]:
    """How often each of this test's datagrams (its port pair; the number
    after the marker in the payload) is at the agent."""
    seen: dict[int, int] = {}
    for r in agent.rows(event_name):
        if r.get("src_port") != source_port or r.get("dst_port") != port:
            continue
        marker = re.search(rb"tavro (\d+)", bytes.fromhex(r.get("frame") or ""))
        assert marker, r
        n = int(marker.group(1))
        seen[n] = seen.get(n, 0) + 1
    return seen


def test_rows_reach_the_agent(tmp_path, can_capture):
    # The receiving socket holds the port for the whole test, and the agent
    # records only the rows of this port pair (and of its own port, which
    # must have none): other traffic on lo, other captures' floods among
    # it, is neither counted as this test's nor written out.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        receiver.bind(("127.0.0.1", 0))
        port = receiver.getsockname()[1]
        s.bind(("127.0.0.1", 0))
        source_port = s.getsockname()[1]
        agent = Agent(str(tmp_path / "own.jsonl"), "--row-ports", str(port))
        try:
            c = live_capture(agent, name="e2e")
            before = agent.calls()
            c.start()
            assert c.is_active and c.link_type == 1
            assert agent.connected(before)
            sent = {n: 1 for n in range(20)}
            for n in sent:
                s.sendto(b"tavro %d" % n, ("127.0.0.1", port))
            # Wait for this test's rows at the agent. A flood can make the
            # kernel drop some before the capture reads them; only then
            # are the missing ones sent again.
            deadline = time.monotonic() + 60
            drops = c.stats().kernel_drops
            while True:
                seen = own_rows(agent, "e2e/packets", source_port, port)
                if set(seen) == set(sent) or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
                now_drops = c.stats().kernel_drops
                if now_drops > drops:
                    drops = now_drops
                    for n in set(sent) - set(seen):
                        sent[n] += 1
                        s.sendto(b"tavro %d" % n, ("127.0.0.1", port))
            c.stop()
            assert c.error is None and not c.is_active
            seen = own_rows(agent, "e2e/packets", source_port, port)
            assert sorted(seen) == list(range(20))
            # Each row once for each time its datagram was sent, at most.
            assert all(seen[n] <= sent[n] for n in seen), (seen, sent)
            assert c.stats().packets_read >= 20 and c.metrics().packets_emitted >= 20
            # The agent's own traffic is excluded by the derived filter.
            assert not [r for r in agent.rows("e2e/packets")
                        if agent.port in (r.get("src_port"), r.get("dst_port"))]
        finally:
            agent.close()


def test_context_manager_with_the_real_helper(agent, can_capture):
    before = agent.calls()
    with live_capture(agent, name="ctx") as c:
        assert c.is_active
        send_udp(free_udp_port(), 3)
        assert agent.connected(before)
    assert not c.is_active and c.error is None


def test_a_refusing_agent_is_named_in_the_error(tmp_path, can_capture):
    """An agent that answers every call with an error is reachable: the
    capture's error names its code and its words, not an absent agent."""
    refusing = Agent(str(tmp_path / "refusing.jsonl"), "--mode", "refuse", "--code",
                     "PERMISSION_DENIED", "--message", "bad token")
    try:
        c = PacketCapture("lo", agent_url=refusing.url, stats_interval=0.2, name="refused")
        c.start()
        assert refusing.connected(0)
        with pytest.raises(RuntimeError) as raised:
            c.stop()
        text = str(raised.value)
        assert text.startswith(f"capture on lo: the agent at '{refusing.url}' refused every "
                               "publish call of this capture (last: PERMISSION_DENIED: bad "
                               "token)"), text
        assert "never reachable" not in text
    finally:
        refusing.close()


def test_a_stop_right_after_a_failed_stream_names_the_failure(tmp_path, can_capture):
    """The agent ends the stream with an error and the stop comes before the
    client's next attempt: the error of stop() says how the stream failed."""
    failing = Agent(str(tmp_path / "failing.jsonl"), "--mode", "fail", "--after", "2", "--code",
                    "UNAVAILABLE", "--message", "draining for a restart")
    try:
        c = PacketCapture("lo", agent_url=failing.url, stats_interval=0.2, name="failed")
        c.start()
        deadline = time.monotonic() + 20
        while not failing.ended("failed"):
            assert time.monotonic() < deadline, "the agent never failed a stream"
            time.sleep(0.02)
        with pytest.raises(RuntimeError) as raised:
            c.stop()
        text = str(raised.value)
        assert text.startswith("capture on lo failed: the helper's shutdown exceeded its "
                               "bound: the capture stopped cleanly but the trace tail was not "
                               "confirmed delivered: "), text
        assert "UNAVAILABLE: draining for a restart" in text, text
        assert "UNAVAILABLE: draining for a restart" in (c.error or ""), c.error
    finally:
        failing.close()


def test_missing_interface(agent):
    with pytest.raises(InterfaceNotFoundError):
        PacketCapture("tavro-none0", agent_url=agent.url)


def test_unprivileged_start_is_a_permission_error(agent, can_capture):
    script = textwrap.dedent(f"""
        import sys, tavro_packet
        c = tavro_packet.PacketCapture("lo", agent_url={agent.url!r})
        try:
            c.start()
        except tavro_packet.CapturePermissionError as e:
            sys.stdout.write(str(e))
            sys.stdout.write("\\n--\\n" + tavro_packet.permission_remediation())
            sys.exit(0)
        sys.exit("started without privileges")
    """)
    if os.geteuid() != 0:
        pytest.skip("setpriv needs root to change user")
    out = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                          sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, cwd="/")
    assert out.returncode == 0, out.stdout + out.stderr
    message, remediation = out.stdout.split("\n--\n")
    assert message.startswith("permission denied opening a capture on lo: packet capture needs "
                              "elevated privileges. The capture helper ran but the kernel "
                              "refused it \u2014 ")
    assert message.endswith("\n\n" + remediation)
