#!/usr/bin/env python3
"""Differential test of the dissector against tshark.

Runs the dissect_dump driver over the project's sample capture and every
capture of the corpus and compares, packet by packet, the fields that both
dissect: addresses, ports, lengths,
TCP flags, raw sequence and acknowledgement numbers, window, VLAN id, ICMP
type and code, IP fragment offsets, the ARP operation and the HomePlug AV
MMTYPE (both read back from our info text), and the protocol label against
the layer tshark found after the first IP header.

A mismatch fails the test unless KNOWN_DIFFERENCES lists it with the reason;
a listed difference that no longer occurs fails too, so the list stays true.

The driver must also never crash: it must exit 0 (or 1 for a file that ends
in a read error) on every file, malformed ones included.

V2GTP and SDP, which this tshark cannot dissect, are checked against
hand-built frames written with scapy.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import logging
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

TSHARK_FIELDS = [
    "frame.number", "frame.protocols", "frame.len", "frame.cap_len",
    "eth.src", "eth.dst", "eth.type", "sll.src.eth", "sll.etype", "sll.pkttype", "sll.hatype", "sll.halen",
    "vlan.id", "vlan.etype", "ieee8021ad.id",
    "ip.src", "ip.dst", "ip.proto", "ip.ttl", "ip.len", "ip.frag_offset", "ip.flags.mf",
    "ipv6.src", "ipv6.dst", "ipv6.hlim", "ipv6.plen", "ipv6.fraghdr.offset", "ipv6.fraghdr.ident",
    "arp.opcode", "arp.src.proto_ipv4", "arp.dst.proto_ipv4", "arp.hw.type", "arp.proto.type",
    "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.seq_raw", "tcp.ack_raw", "tcp.window_size_value",
    "udp.srcport", "udp.dstport", "udp.length",
    "icmp.type", "icmp.code", "icmpv6.type", "icmpv6.code",
    "homeplug_av.mmhdr.mmtype",
]

# Reassembly and sequence analysis would move fields between frames or
# rewrite them; compare each frame as captured.
TSHARK_PREFS = [
    "ip.defragment:FALSE", "ipv6.defragment:FALSE", "tcp.desegment_tcp_streams:FALSE",
    "tcp.analyze_sequence_numbers:FALSE", "udp.try_heuristic_first:FALSE",
]

IPV6_EXTENSION_LAYERS = {"ipv6.hopopts", "ipv6.routing", "ipv6.fraghdr", "ipv6.dstopts"}
TRANSPORT_LABELS = {
    "tcp": {"TCP", "V2GTP"},
    "udp": {"UDP", "V2GTP", "SDP"},
    "icmp": {"ICMP"},
    "icmpv6": {"ICMPv6"},
}

HOMEPLUG_AV_NAMES = {
    0x6008: "CM_SET_KEY", 0x601C: "CM_AMP_MAP", 0x6038: "CM_NW_INFO", 0x6064: "CM_SLAC_PARM",
    0x6068: "CM_START_ATTEN_CHAR", 0x606C: "CM_ATTEN_CHAR", 0x6070: "CM_PKCS_CERT", 0x6074: "CM_MNBC_SOUND",
    0x6078: "CM_VALIDATE", 0x607C: "CM_SLAC_MATCH", 0x6080: "CM_SLAC_USER_DATA", 0x6084: "CM_ATTEN_PROFILE",
}


@dataclass(frozen=True)
class Known:
    """A deliberate difference: where it occurs and why."""

    file: str
    frame: int | None  # None: every frame of the file
    field: str
    reason: str


# Every difference between this dissector and tshark on the corpus, each
# following from a rule of this dissector.
KNOWN_DIFFERENCES: list[Known] = [
    # Hardware address length 14: ARP addresses are read only for Ethernet
    # hardware (length 6) carrying IPv4 (length 4); tshark reads any lengths.
    Known("arp-too-long-tha.pcap", 1, "src_ip", "ARP addresses only for 6-byte MACs and 4-byte IPv4 addresses"),
    Known("arp-too-long-tha.pcap", 1, "dst_ip", "ARP addresses only for 6-byte MACs and 4-byte IPv4 addresses"),
    Known("arp-too-long-tha.pcap", 1, "info_prefix", "a request without addresses has no summary"),
    # Payload length 0 with a whole fragment header captured: length fields
    # only steer offsets, so the captured header is read; tshark stops at the
    # payload length and marks the packet malformed.
    Known("ipv6_frag6_negative_len.pcap", 1, "frag_offset", "headers are read as far as captured"),
    # ::a.b.c.d (IPv4-compatible, deprecated) is written in hexadecimal; only
    # IPv4-mapped addresses get the dotted tail. tshark dots both.
    Known("synthetic-*.pcap", 15, "dst_ip", "only ::ffff:0:0/96 is written dotted"),
]


def tshark_rows(path: Path) -> dict[int, dict[str, list[str]]]:
    cmd = ["tshark", "-n", "-r", str(path), "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
           "-E", "aggregator=,"]
    for pref in TSHARK_PREFS:
        cmd += ["-o", pref]
    for field in TSHARK_FIELDS:
        cmd += ["-e", field]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows: dict[int, dict[str, list[str]]] = {}
    for line in out.splitlines():
        cells = line.split("\t")
        cells += [""] * (len(TSHARK_FIELDS) - len(cells))
        row = {f: (c.split(",") if c else []) for f, c in zip(TSHARK_FIELDS, cells)}
        if f := row["frame.protocols"]:
            row["frame.protocols"] = ",".join(f).split(":")
        rows[int(row["frame.number"][0])] = row
    return rows


def driver_rows(driver: str, path: Path) -> tuple[dict[int, dict[str, Any]], int, str]:
    proc = subprocess.run([driver, str(path)], capture_output=True, text=True)
    rows = {}
    for line in proc.stdout.splitlines():
        obj = json.loads(line)
        rows[obj["frame_no"]] = obj
    return rows, proc.returncode, proc.stderr


def num(values: list[str], index: int = 0) -> int | None:
    if len(values) <= index:
        return None
    v = values[index]
    if v in ("True", "False"):
        return int(v == "True")
    return int(v, 0)


def first(values: list[str]) -> str | None:
    return values[0] if values else None


def arp_info(opcode: int, src: str | None, dst: str | None) -> str | None:
    """The first words our ARP summary must start with for this operation."""
    if opcode == 1:
        return f"Who has {dst}? Tell {src}" if src and dst else None
    if opcode == 2:
        return f"{src} is at " if src else None
    return {3: "RARP request", 4: "RARP reply"}.get(opcode, f"ARP opcode {opcode}")


def homeplug_info(mmtype: int) -> str:
    name = HOMEPLUG_AV_NAMES.get(mmtype & ~3)
    if name is None:
        return f"MMTYPE 0x{mmtype:04X}"
    return f"{name}.{('REQ', 'CNF', 'IND', 'RSP')[mmtype & 3]}"


def expected_fields(t: dict[str, list[str]]) -> dict[str, Any]:
    """Our field names with the values tshark read; only what both dissect."""
    layers = t["frame.protocols"]
    exp: dict[str, Any] = {
        "cap_len": num(t["frame.cap_len"]),
        "orig_len": num(t["frame.len"]),
    }
    if layers and layers[0] == "eth":
        exp["eth_dst"] = first(t["eth.dst"])
        exp["eth_src"] = first(t["eth.src"])
        link_type = num(t["eth.type"])
    elif layers and layers[0] == "sll":
        # A frame this host sent (packet type 4) names no source: the address is our own.
        exp["eth_src"] = None if num(t["sll.pkttype"]) == 4 else first(t["sll.src.eth"])
        link_type = num(t["sll.etype"])
    else:
        link_type = None

    # The VLAN walk: the outermost tag's id, the type after the last tag taken (at most four).
    tags = [name for name in layers if name in ("vlan", "ieee8021ad")][:4]
    if tags:
        ids = {"vlan": iter(t["vlan.id"]), "ieee8021ad": iter(t["ieee8021ad.id"])}
        outer = next(ids[tags[0]], None)
        exp["vlan_id"] = int(outer, 0) if outer is not None else None
        vlan_tags = tags.count("vlan")
        if tags[-1] == "vlan" and len(t["vlan.etype"]) >= vlan_tags:
            exp["eth_type"] = num(t["vlan.etype"], vlan_tags - 1)
    elif link_type is not None:
        exp["eth_type"] = link_type

    net = next((i for i, name in enumerate(layers) if name in ("ip", "ipv6", "arp")), None)
    if net is None:
        return exp
    if layers[net] == "arp":
        src, dst = first(t["arp.src.proto_ipv4"]), first(t["arp.dst.proto_ipv4"])
        exp["src_ip"], exp["dst_ip"] = src, dst
        exp["proto"] = "ARP"
        if (opcode := num(t["arp.opcode"])) is not None:
            exp["info_prefix"] = arp_info(opcode, src, dst)
        return exp

    if layers[net] == "ip":
        exp.update(ip_version=4, src_ip=first(t["ip.src"]), dst_ip=first(t["ip.dst"]), ip_proto=num(t["ip.proto"]),
                   ip_ttl=num(t["ip.ttl"]), ip_len=num(t["ip.len"]))
        offset, more = num(t["ip.frag_offset"]), num(t["ip.flags.mf"])
        if offset is not None and more is not None:
            exp["frag_offset"] = offset * 8 if offset or more else None
        label = "IPv4"
    else:
        plen = num(t["ipv6.plen"])
        exp.update(ip_version=6, src_ip=first(t["ipv6.src"]), dst_ip=first(t["ipv6.dst"]), ip_ttl=num(t["ipv6.hlim"]),
                   ip_len=min(plen + 40, 65535) if plen is not None else None)
        label = "IPv6"

    after_index = next((i for i in range(net + 1, len(layers)) if layers[i] not in IPV6_EXTENSION_LAYERS), len(layers))
    after = layers[after_index] if after_index < len(layers) else None
    # Only a fragment header of the first IPv6 header chain is ours; later ones sit in quoted or tunnelled packets.
    if label == "IPv6" and "ipv6.fraghdr" in layers[net + 1:after_index] and t["ipv6.fraghdr.ident"]:
        exp["frag_offset"] = num(t["ipv6.fraghdr.offset"]) * 8
    exp["proto"] = TRANSPORT_LABELS.get(after, {label})
    if after == "tcp":
        flags = num(t["tcp.flags"])
        exp.update(src_port=num(t["tcp.srcport"]), dst_port=num(t["tcp.dstport"]), tcp_seq=num(t["tcp.seq_raw"]),
                   tcp_ack=num(t["tcp.ack_raw"]), tcp_window=num(t["tcp.window_size_value"]),
                   tcp_flags=flags & 0xFF if flags is not None else None)
    elif after == "udp":
        exp.update(src_port=num(t["udp.srcport"]), dst_port=num(t["udp.dstport"]), udp_len=num(t["udp.length"]))
    elif after in ("icmp", "icmpv6"):
        exp.update(icmp_type=num(t[f"{after}.type"]), icmp_code=num(t[f"{after}.code"]))
    return exp


def homeplug_expected(t: dict[str, list[str]]) -> dict[str, Any]:
    if "homeplug-av" not in t["frame.protocols"]:
        return {}
    exp: dict[str, Any] = {"proto": "HomePlug AV"}
    if (mmtype := num(t["homeplug_av.mmhdr.mmtype"])) is not None:
        exp["info_prefix"] = homeplug_info(mmtype)
    return exp


def matches(field: str, ours: dict[str, Any], theirs: Any) -> bool:
    if field == "proto":
        return ours["proto"] in theirs if isinstance(theirs, set) else ours["proto"] == theirs
    if field == "info_prefix":
        return theirs is None and ours["info"] is None or (ours["info"] or "").startswith(theirs or "\0")
    return ours[field] == theirs


def compare_file(driver: str, path: Path, used: set[Known], counts: dict[str, int]) -> list[str]:
    problems = []
    ours_rows, rc, stderr = driver_rows(driver, path)
    if rc not in (0, 1) or "Sanitizer" in stderr:
        return [f"{path.name}: driver exited {rc}: {stderr.strip()[-2000:]}"]
    theirs_rows = tshark_rows(path)
    if set(ours_rows) != set(theirs_rows):
        problems.append(f"{path.name}: frames differ: ours {len(ours_rows)}, tshark {len(theirs_rows)}")
    for frame_no in sorted(set(ours_rows) & set(theirs_rows)):
        ours, t = ours_rows[frame_no], theirs_rows[frame_no]
        exp = expected_fields(t) | homeplug_expected(t)
        # Fields tshark does not reach must be absent from ours too.
        for field in ("src_port", "dst_port", "tcp_flags", "tcp_seq", "udp_len", "icmp_type", "vlan_id", "src_ip",
                      "ip_version", "frag_offset"):
            exp.setdefault(field, None)
        for field, theirs in exp.items():
            counts[field] = counts.get(field, 0) + 1
            if matches(field, ours, theirs):
                continue
            known = next((k for k in KNOWN_DIFFERENCES if fnmatch.fnmatchcase(path.name, k.file) and k.field == field
                          and k.frame in (None, frame_no)), None)
            if known:
                used.add(known)
                continue
            got = ours["info"] if field == "info_prefix" else ours[field]
            problems.append(f"{path.name} frame {frame_no}: {field}: ours {got!r}, tshark {theirs!r} "
                            f"(layers {':'.join(t['frame.protocols'])})")
    return problems


# Crafted captures compared against tshark like the corpus, for what the
# corpus lacks: IPv4 and IPv6 fragments, IPv6 extension headers, stacked
# tags, SLL2, OpenBSD loopback, every TCP flag, ICMP errors.
def synthetic_captures(directory: Path) -> list[Path]:
    from scapy.layers.inet import GRE, ICMP, IP, TCP, UDP, UDPerror
    from scapy.layers.inet6 import (ICMPv6EchoRequest, ICMPv6ND_NS, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment,
                                    IPv6ExtHdrHopByHop, IPv6ExtHdrRouting)
    from scapy.layers.l2 import ARP, Dot1AD, Dot1Q, CookedLinux, CookedLinuxV2, Ether, Loopback
    from scapy.packet import Raw
    from scapy.utils import wrpcap

    a, b = "192.0.2.1", "198.51.100.7"
    a6, b6 = "2001:db8::1", "2001:db8:0:0:1::2"
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    ip_frames = [
        IP(src=a, dst=b) / TCP(sport=40000, dport=80, seq=1, flags="S", window=64240),
        IP(src=b, dst=a) / TCP(sport=80, dport=40000, seq=7, ack=2, flags="SA", window=512),
        IP(src=a, dst=b) / TCP(sport=40000, dport=80, seq=2, ack=8, flags="FSRPAUEC", window=1,
                               options=[("MSS", 1460), ("NOP", None), ("WScale", 7)]) / Raw(b"x" * 10),
        IP(src=a, dst=b, flags="MF", frag=0, id=77) / UDP(sport=5000, dport=6000, len=1008) / Raw(b"y" * 32),
        IP(src=a, dst=b, frag=185, id=77, proto=17) / Raw(b"z" * 40),
        IP(src=a, dst=b) / ICMP(type=8, id=0x1a2b, seq=7),
        IP(src=b, dst=a) / ICMP(type=3, code=3) / IP(src=a, dst=b) / UDPerror(sport=5000, dport=53),
        IP(src=a, dst=b) / GRE() / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1, dport=2),
        IP(src=a, dst=b, proto=50) / Raw(bytes(16)),
        IPv6(src=a6, dst=b6, hlim=9) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting() / IPv6ExtHdrDestOpt()
        / TCP(sport=443, dport=50000, seq=99, ack=100, flags="PA", window=3) / Raw(b"q" * 5),
        IPv6(src=a6, dst=b6) / IPv6ExtHdrFragment(m=1, offset=0, id=5) / UDP(sport=1, dport=2, len=1000)
        / Raw(b"w" * 16),
        IPv6(src=a6, dst=b6) / IPv6ExtHdrFragment(m=0, offset=100, id=5, nh=17) / Raw(b"w" * 16),
        IPv6(src=a6, dst="ff02::1:ff00:2") / ICMPv6ND_NS(tgt=b6),
        IPv6(src=b6, dst=a6) / ICMPv6EchoRequest(id=3, seq=4),
        IPv6(src="::ffff:10.0.0.1", dst="::10.0.0.2") / UDP(sport=7, dport=9) / Raw(b"m"),
    ]
    link_frames = [
        eth / Dot1Q(vlan=100) / IP(src=a, dst=b) / UDP(sport=53, dport=53),
        eth / Dot1AD(vlan=200) / Dot1Q(vlan=300) / IPv6(src=a6, dst=b6) / UDP(sport=1, dport=2),
        Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x9100) / Dot1Q(vlan=5) / Dot1Q(vlan=6)
        / IP(src=a, dst=b) / ICMP(),
        eth / ARP(op=1, psrc=a, pdst=b, hwsrc="02:00:00:00:00:01"),
        eth / ARP(op=2, psrc=b, pdst=a, hwsrc="02:00:00:00:00:09"),
        Ether(src="02:00:00:00:00:01", dst="ff:ff:ff:ff:ff:ff", type=0x8035) / ARP(op=3),
        Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x88E1)
        / Raw(bytes([0x01, 0x64, 0x60, 0x00, 0x00]) + bytes(40)),
    ]
    captures = {
        "synthetic-ethernet.pcap": ([eth / f for f in ip_frames] + link_frames, 1),
        "synthetic-raw.pcap": ([Raw(bytes(f)) for f in ip_frames], 101),
        "synthetic-sll.pcap": ([CookedLinux(pkttype=0, lladdrtype=1, lladdrlen=6, src=b"\x02\0\0\0\0\x05\0\0")
                                / f for f in ip_frames], 113),
        "synthetic-sll2.pcap": ([CookedLinuxV2(pkttype=0, lladdrtype=1, lladdrlen=6, ifindex=2,
                                               src=b"\x02\0\0\0\0\x06\0\0") / f for f in ip_frames], 276),
        "synthetic-null.pcap": ([Loopback(type=2 if f.version == 4 else 30) / f for f in ip_frames], 0),
        "synthetic-loop.pcap": ([Raw((2 if f.version == 4 else 24).to_bytes(4, "big") + bytes(f)) for f in ip_frames],
                                108),
    }
    paths = []
    for name, (frames, linktype) in captures.items():
        path = directory / name
        wrpcap(str(path), frames, linktype=linktype)
        paths.append(path)
    return paths


# Hand-built frames for what tshark cannot dissect here: V2GTP over TCP and
# UDP, and its SDP request and response. Each row: scapy frame, then the
# fields our record must hold.
def v2gtp_cases() -> list[tuple[str, Any, dict[str, Any]]]:
    from scapy.layers.inet import IP, TCP, UDP
    from scapy.layers.inet6 import IPv6
    from scapy.layers.l2 import Ether
    from scapy.packet import Raw

    def v2gtp(payload_type: int, body: bytes) -> bytes:
        return bytes([0x01, 0xFE]) + payload_type.to_bytes(2, "big") + len(body).to_bytes(4, "big") + body

    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    ev, evse = "fe80::1", "fe80::2"
    return [
        ("SDP request", eth / IPv6(src=ev, dst="ff02::1", hlim=1) / UDP(sport=50000, dport=15118)
         / Raw(v2gtp(0x9000, bytes([0x10, 0x00]))),
         {"proto": "SDP", "info": "SDP request 50000 \u2192 15118 Len=10", "udp_len": 18, "src_port": 50000}),
        ("SDP response", eth / IPv6(src=evse, dst=ev) / UDP(sport=15118, dport=50000)
         / Raw(v2gtp(0x9001, bytes(16) + bytes([0xD2, 0x04, 0x10, 0x00]))),
         {"proto": "SDP", "info": "SDP response 15118 \u2192 50000 Len=28", "ip_version": 6}),
        ("V2GTP of another type over UDP", eth / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1, dport=2)
         / Raw(v2gtp(0x8002, b"")),
         {"proto": "V2GTP", "info": "V2GTP 0x8002 1 \u2192 2 Len=8"}),
        ("EXI over TCP", eth / IPv6(src=ev, dst=evse) / TCP(sport=50123, dport=15118, seq=1000, ack=2000, flags="PA",
                                                             window=4096)
         / Raw(v2gtp(0x8001, bytes(16))),
         {"proto": "V2GTP", "info": "V2GTP EXI 50123 \u2192 15118 [PSH, ACK] Seq=1000 Ack=2000 Win=4096 Len=24",
          "tcp_flags": 0x18}),
        ("SDP type over TCP stays V2GTP", eth / IP(src="10.0.0.1", dst="10.0.0.2")
         / TCP(sport=3000, dport=15118, seq=1, ack=1, flags="A", window=10) / Raw(v2gtp(0x9000, bytes(2))),
         {"proto": "V2GTP", "info": "V2GTP SDP request 3000 \u2192 15118 [ACK] Seq=1 Ack=1 Win=10 Len=10"}),
        ("V2GTP header cut short is plain UDP", eth / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1, dport=2)
         / Raw(bytes([0x01, 0xFE, 0x90, 0x00, 0, 0, 0])),
         {"proto": "UDP", "info": "1 \u2192 2 Len=7"}),
    ]


def check_v2gtp(driver: str) -> list[str]:
    from scapy.utils import wrpcap

    cases = v2gtp_cases()
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "v2gtp.pcap"
        wrpcap(str(path), [frame for _, frame, _ in cases])
        rows, rc, stderr = driver_rows(driver, path)
        if rc != 0:
            return [f"v2gtp frames: driver exited {rc}: {stderr.strip()}"]
        for index, (name, _, expected) in enumerate(cases, start=1):
            for field, value in expected.items():
                if rows[index][field] != value:
                    problems.append(f"v2gtp {name}: {field}: ours {rows[index][field]!r}, expected {value!r}")
    return problems


# The exit status ctest reads as a skip (the test's SKIP_RETURN_CODE).
SKIPPED = 77


def main() -> int:
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--corpus", required=True, type=Path)
    parser.add_argument("--sample", required=True, type=Path, help="the project's own sample capture")
    args = parser.parse_args()

    # Without the corpus the sample and the crafted captures are still
    # compared; the run then ends as skipped (or, under CI=true, failed).
    missing = None if args.corpus.is_dir() else (
        f"the corpus of real captures is missing: no folder {args.corpus} "
        "(the CMake cache variable TAVRO_CORPUS_DIR names another)")
    files = [] if missing else sorted(p for p in args.corpus.iterdir() if p.suffix in (".pcap", ".pcapng"))
    if not missing and not files:
        print(f"no captures in {args.corpus}", file=sys.stderr)
        return 1
    used: set[Known] = set()
    counts: dict[str, int] = {}
    problems = []
    compared = []
    with tempfile.TemporaryDirectory() as tmp:
        for path in [args.sample, *files, *synthetic_captures(Path(tmp))]:
            compared.append(path.name)
            problems += compare_file(args.driver, path, used, counts)
    problems += check_v2gtp(args.driver)
    for known in KNOWN_DIFFERENCES:
        reached = any(fnmatch.fnmatchcase(name, known.file) for name in compared)
        if reached and known not in used:
            problems.append(f"listed difference no longer occurs: {known}")

    print(f"compared the sample, {len(files)} corpus captures and the crafted ones; checks per field: "
          + ", ".join(f"{k}={v}" for k, v in sorted(counts.items())))
    for p in problems:
        print(p)
    if problems:
        return 1
    if missing:
        if os.environ.get("CI") == "true":
            print(f"{missing}; under CI=true that is a failure", file=sys.stderr)
            return 1
        print(f"skipped: {missing}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
