"""The README's "From Python" examples run as written, from the project's top
folder, against the installed package: the decode example with the stand-in
SDK, the live one with the stand-in agent (skipped where the helper cannot
capture)."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys

import pytest

import tavro_packet

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")


def examples(heading: str = "From Python") -> list[str]:
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(f"## {heading}\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def run(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    environ = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
    return subprocess.run([sys.executable, "-c", code], cwd=REPO, env={**environ, **env},
                          capture_output=True, text=True, timeout=120)


def test_the_section_has_the_live_and_the_decode_example():
    live, decode = examples()
    assert "PacketCapture(" in live and "PacketDecoder(" in decode


def test_the_decode_example_runs_as_written():
    out = run(examples()[1])
    assert out.returncode == 0, out.stderr
    counts, rows, stats = out.stdout.splitlines()
    count, num_rows = counts.split()[:2]
    assert count == num_rows and int(count) > 2
    assert "'frame_no': 1" in rows
    # The stats row reads whole, its time as integer nanoseconds.
    assert re.search(r"'time_ns': \d{19}, 'iface': '[^']*', 'packets_captured': \d+", stats), stats


def test_the_decode_example_needs_nothing_beside_the_checkout(tmp_path):
    """A user's copy is the repository alone: from a top folder that holds
    only the sample capture, with nothing beside it, the example still runs."""
    top = tmp_path / "tavro-packet"
    sample = top / "tools" / "sample_capture" / "every_label.pcapng"
    sample.parent.mkdir(parents=True)
    sample.write_bytes(open(os.path.join(REPO, "tools", "sample_capture", "every_label.pcapng"), "rb").read())
    environ = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
    out = subprocess.run([sys.executable, "-c", examples()[1]], cwd=top, env=environ, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[:2] == ["85", "85"]  # the sample's 42 frames twice, and the ARP frame


def can_capture() -> bool:
    if not os.access(tavro_packet.helper_path(), os.X_OK):
        return False
    if os.geteuid() == 0:
        return True
    out = subprocess.run(["getcap", tavro_packet.helper_path()], capture_output=True, text=True)
    return "cap_net_raw" in out.stdout


@pytest.mark.skipif(not can_capture(), reason="the installed helper cannot capture here")
def test_the_live_example_runs_with_the_standin_agent(tmp_path):
    live = examples()[0]
    # The README starts the agent on 2300, the default URL's port; here a
    # free port, named by the variable the default gives way to.
    agent = subprocess.Popen([sys.executable, AGENT, "--record", str(tmp_path / "agent.jsonl")],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert agent.stdout is not None
        port = int(agent.stdout.readline())
        out = run(live, TAVRO_AGENT_URL=f"http://127.0.0.1:{port}")
    finally:
        agent.terminate()
        agent.wait(30)
    assert out.returncode == 0, out.stderr
    fields = out.stdout.split()
    assert fields[-1] == "None"  # no error
    assert all(f.isdigit() for f in fields[:3])


@pytest.mark.skipif(not can_capture(), reason="the installed helper cannot capture here")
def test_the_agents_record_reads_as_the_readme_says(tmp_path):
    """The live example into an agent that records rows (to one port only:
    other traffic on lo would make the record slow to write), then the
    README's reading of the record, run where the record is."""
    port_of_ours = 47333
    agent = subprocess.Popen([sys.executable, AGENT, "--record", str(tmp_path / "agent.jsonl"),
                              "--rows", "--row-ports", str(port_of_ours)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert agent.stdout is not None
        port = int(agent.stdout.readline())
        sender = subprocess.Popen([sys.executable, "-c", (
            "import socket, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "for _ in range(60):\n"
            f"    s.sendto(b'readme', ('127.0.0.1', {port_of_ours}))\n"
            "    time.sleep(0.05)\n")])
        out = run(examples()[0], TAVRO_AGENT_URL=f"http://127.0.0.1:{port}")
        sender.wait(30)
    finally:
        agent.terminate()
        agent.wait(30)
    assert out.returncode == 0, out.stderr
    (reading,) = examples("Reading the agent's record")
    read = subprocess.run([sys.executable, "-c", reading], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert read.returncode == 0, read.stderr
    count, first = read.stdout.split(" ", 1)
    assert int(count) > 0, read.stdout
    assert f"'dst_port': {port_of_ours}" in first and "'time_ns': 1" in first, first


@pytest.mark.skipif(not can_capture(), reason="the installed helper cannot capture here")
def test_the_live_example_raises_when_no_agent_was_reached():
    # As the README says: leaving the with block raises, and says why.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed once the block ends: nothing listens
    out = run(examples()[0], TAVRO_AGENT_URL=f"http://127.0.0.1:{port}")
    assert out.returncode == 1
    assert "RuntimeError" in out.stderr and "agent" in out.stderr
