"""The sample capture every checkout has: its script writes the committed bytes, and it holds a
frame of every link type the dissector reads and of every protocol it labels."""

import re
import subprocess
import sys

import tavro_sdk
from tavro_packet import _native

from capture_bytes import pylist
from conftest import ROOT, SAMPLE

WRITER = SAMPLE.parent / "write_every_label.py"
DISSECT = ROOT / "src" / "dissect"

# Frame by frame: interface, link type, protocol label, the start of the info text.
EXPECTED = [
    ("eth0", 1, "ARP", "Who has 192.0.2.1? Tell 192.0.2.20"),
    ("eth0", 1, "ARP", "192.0.2.1 is at 02:00:5e:10:00:01"),
    ("eth0", 1, "UDP", "53124 → 53 Len=29"),
    ("eth0", 1, "UDP", "53 → 53124 Len=45"),
    ("eth0", 1, "TCP", "41000 → 443 [SYN] Seq=1000 Win=64240 Len=0"),
    ("eth0", 1, "TCP", "443 → 41000 [SYN, ACK] Seq=5000 Ack=1001 Win=65160 Len=0"),
    ("eth0", 1, "TCP", "41000 → 443 [ACK] Seq=1001 Ack=5001 Win=64240 Len=0"),
    ("eth0", 1, "ICMP", "Echo (ping) request id=0x0042 seq=1"),
    ("eth0", 1, "ICMP", "Echo (ping) reply id=0x0042 seq=1"),
    ("eth0", 1, "ICMPv6", "Neighbor solicitation"),
    ("eth0", 1, "ICMPv6", "Neighbor advertisement"),
    ("eth0", 1, "Ethernet", None),
    ("eth0", 1, "UDP", "68 → 67 Len=244"),
    ("eth0", 1, "TCP", "50500 → 80 [SYN] Seq=7000 Win=64240 Len=0"),
    ("eth0", 1, "IPv4", None),  # OSPF
    ("eth0", 1, "IPv6", None),  # ESP
    ("eth0", 1, "HomePlug AV", "CM_SLAC_PARM.REQ"),
    ("eth0", 1, "HomePlug AV", "CM_SLAC_PARM.CNF"),
    ("eth0", 1, "HomePlug AV", "CM_START_ATTEN_CHAR.IND"),
    ("eth0", 1, "HomePlug AV", "CM_MNBC_SOUND.IND"),
    ("eth0", 1, "HomePlug AV", "CM_ATTEN_CHAR.IND"),
    ("eth0", 1, "HomePlug AV", "CM_ATTEN_CHAR.RSP"),
    ("eth0", 1, "HomePlug AV", "CM_SLAC_MATCH.REQ"),
    ("eth0", 1, "HomePlug AV", "CM_SLAC_MATCH.CNF"),
    ("eth0", 1, "SDP", "SDP request 50001 → 15118 Len=10"),
    ("eth0", 1, "SDP", "SDP response 15118 → 50001 Len=28"),
    ("eth0", 1, "TCP", "50002 → 61851 [SYN] Seq=100 Win=64240 Len=0"),
    ("eth0", 1, "TCP", "61851 → 50002 [SYN, ACK] Seq=900 Ack=101 Win=64240 Len=0"),
    ("eth0", 1, "TCP", "50002 → 61851 [ACK] Seq=101 Ack=901 Win=64240 Len=0"),
    ("eth0", 1, "V2GTP", "V2GTP EXI 50002 → 61851 [PSH, ACK] Seq=101 Ack=901 Win=64240 Len=40"),
    ("eth0", 1, "V2GTP", "V2GTP EXI 61851 → 50002 [PSH, ACK] Seq=901 Ack=141 Win=64240 Len=12"),
    ("any", 113, "UDP", "40123 → 123 Len=48"),
    ("any", 113, "UDP", "123 → 40123 Len=48"),
    ("any2", 276, "TCP", "45000 → 22 [SYN] Seq=3000 Win=64240 Len=0"),
    ("any2", 276, "TCP", "22 → 45000 [SYN, ACK] Seq=8000 Ack=3001 Win=64240 Len=0"),
    ("any2", 276, "ARP", "Who has 192.0.2.20? Tell 192.0.2.1"),
    ("tun0", 101, "ICMP", "Time-to-live exceeded"),
    ("tun0", 101, "ICMPv6", "Echo (ping) request id=0x0007 seq=1"),
    ("lo0-bsd", 0, "UDP", "5353 → 5353 Len=29"),
    ("lo0-openbsd", 108, "ICMPv6", "Echo (ping) reply id=0x0007 seq=1"),
    ("ipv4", 228, "TCP", "5000 → 8080 [FIN, ACK] Seq=42 Ack=77 Win=64240 Len=0"),
    ("ipv6", 229, "UDP", "40053 → 53 Len=29"),
]


def test_the_script_writes_the_committed_bytes(tmp_path):
    out = tmp_path / "again.pcapng"
    subprocess.run([sys.executable, WRITER, out], check=True, capture_output=True, timeout=60)
    assert out.read_bytes() == SAMPLE.read_bytes(), f"rerun {WRITER.name} to update {SAMPLE.name}"


def decoded() -> list[dict]:
    decoder = _native.PacketDecoder(name="sample", source=tavro_sdk.TraceSource("sample"))
    assert decoder.convert_file(str(SAMPLE)) == len(EXPECTED)
    return pylist(tavro_sdk.standin.tables()["sample/packets"])


def test_every_frame_decodes_as_written():
    rows = decoded()
    got = [(r["iface"], r["link_type"], r["proto"], r["info"]) for r in rows]
    assert got == EXPECTED
    # The tags: 802.1Q names VLAN 20, QinQ its outer (service) tag.
    assert [r["vlan_id"] for r in rows if r["vlan_id"] is not None] == [20, 100]


def test_it_holds_every_link_type_and_label_the_dissector_knows():
    """Read from the dissector's own sources, so that a link type or label added there and not
    to the sample fails here."""
    labels = set(re.findall(r'k\w+ = "([^"]+)";', (DISSECT / "protocol_labels.hpp").read_text()))
    link_types = {int(n) for n in re.findall(r"case (\d+):", (DISSECT / "link_type.hpp").read_text())}
    assert len(labels) > 10 and len(link_types) == 8
    rows = decoded()
    assert {r["proto"] for r in rows} == labels - {"Unknown"}
    assert {r["link_type"] for r in rows} == link_types
