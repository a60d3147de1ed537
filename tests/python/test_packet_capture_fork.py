"""A PacketCapture in a forked child, with the installed helper on lo
streaming to the stand-in agent: the child's copy never stops the parent's
capture. Skipped when the installed helper cannot capture here."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

import pytest

from test_packet_capture_live import (  # noqa: F401  (fixtures)
    agent,
    can_capture,
    free_udp_port,
    live_capture,
    send_udp,
)


def fork_and_wait(child) -> int:
    """Runs child() in a forked copy of this process and returns its exit
    code; the copy never returns into pytest."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = child()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def wait_packets(capture, count: int, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while capture.stats().packets_read < count and time.monotonic() < deadline:
        time.sleep(0.05)


def child_drops_its_copy(held: dict) -> int:
    # What a child that exits normally does: its copy is destroyed.
    if sys.getrefcount(held["capture"]) != 2:  # the dict's and the call's
        return 20
    del held["capture"]
    return 0


def child_stops_its_copy(held: dict) -> int:
    capture = held["capture"]
    if capture.is_active:
        return 10
    # The first stop() lets go of the parent's capture; every later call
    # answers the same.
    stops = [capture.stop, capture.stop, lambda: capture.__exit__(None, None, None)]
    for n, stop in enumerate(stops):
        try:
            stop()
        except RuntimeError as e:
            if "this process is a fork of it and cannot stop it" not in str(e):
                return 11
        else:
            return 12 + n
    return 0


@pytest.mark.parametrize("child", [child_drops_its_copy, child_stops_its_copy])
def test_a_forked_child_leaves_the_parents_capture_running(agent, can_capture, child):
    # The one reference is the dict's, so the child can drop the last one.
    held = {"capture": live_capture(agent, name="fork")}
    before = agent.calls()
    held["capture"].start()
    assert agent.connected(before)
    port = free_udp_port()
    first = send_udp(port, 5)
    wait_packets(held["capture"], 5)

    assert fork_and_wait(lambda: child(held)) == 0

    # Still capturing: not a stop reported as success.
    c = held["capture"]
    time.sleep(0.5)
    assert c.is_active and c.error is None
    second = send_udp(port, 5)
    wait_packets(c, 10)
    c.stop()
    assert c.error is None and not c.is_active
    rows = agent.rows("fork/packets")
    for source_port in (first, second):
        assert len([r for r in rows if r.get("src_port") == source_port
                    and r.get("dst_port") == port]) == 5


# The issue as a user meets it: a script that forks after starting a
# capture, whose child leaves through the interpreter's normal exit (which
# finalises the module and destroys the child's copy of the capture).
EXITING_CHILD = textwrap.dedent("""
    import os, sys, time
    from tavro_packet import PacketCapture

    c = PacketCapture("lo", agent_url=sys.argv[1], stats_interval=0.2, name="exit")
    c.start()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    time.sleep(0.5)
    active, error = c.is_active, c.error
    try:
        c.stop()
        stopped = "clean"
    except Exception as e:
        stopped = f"{type(e).__name__}: {e}"
    print(os.waitstatus_to_exitcode(status), active, error, stopped, c.error)
""")


def test_a_child_that_exits_normally_leaves_the_capture_running(agent, can_capture):
    out = subprocess.run([sys.executable, "-c", EXITING_CHILD, agent.url], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True", "None", "clean", "None"], out.stdout + out.stderr
