#!/usr/bin/env python3
"""Writes every_label.pcapng: a small pcapng capture, built byte by byte,
with a frame of every link type the dissector reads and of every protocol
it labels, so that a plain checkout has a capture to decode.

One interface per link type (Ethernet, Linux cooked v1 and v2, raw IP, BSD
and OpenBSD loopback, bare IPv4 and IPv6). On the Ethernet interface a small
home network (ARP, DNS over UDP, a TCP handshake, a ping, IPv6 neighbour
discovery, LLDP, 802.1Q and QinQ tags, OSPF and IPsec ESP) and an EV charging session (HomePlug
AV SLAC, then SDP and V2GTP over IPv6). Addresses are documentation ones
(192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32), multicast or
link-local; times are fixed, so the output is the same bytes on every run.

Usage: write_every_label.py [OUTPUT]   (default: every_label.pcapng beside this script)
"""

from __future__ import annotations

import ipaddress
import pathlib
import struct
import sys

OUTPUT = pathlib.Path(__file__).resolve().parent / "every_label.pcapng"
# 2024-05-01 10:00:00 UTC, in microseconds (the interfaces' default resolution).
T0_US = 1_714_557_600_000_000

# ---- checksums and headers ----------------------------------------------------------------------


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_bytes(address: str) -> bytes:
    return ipaddress.ip_address(address).packed


def mac(text: str) -> bytes:
    return bytes.fromhex(text.replace(":", ""))


def pseudo_header(src: str, dst: str, proto: int, length: int) -> bytes:
    if ":" in src:
        return ip_bytes(src) + ip_bytes(dst) + struct.pack("!IxxxB", length, proto)
    return ip_bytes(src) + ip_bytes(dst) + struct.pack("!xBH", proto, length)


def ipv4(src: str, dst: str, proto: int, payload: bytes, ttl: int = 64, ident: int = 0) -> bytes:
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, ttl, proto, 0,
                         ip_bytes(src), ip_bytes(dst))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def ipv6(src: str, dst: str, next_header: int, payload: bytes, hop_limit: int = 64) -> bytes:
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), next_header, hop_limit, ip_bytes(src),
                       ip_bytes(dst)) + payload


def ip(src: str, dst: str, proto: int, payload: bytes, **kwargs) -> bytes:
    return (ipv6 if ":" in src else ipv4)(src, dst, proto, payload, **kwargs)


def udp(src: str, dst: str, sport: int, dport: int, payload: bytes, **kwargs) -> bytes:
    length = 8 + len(payload)
    segment = struct.pack("!HHHH", sport, dport, length, 0) + payload
    sum_ = checksum(pseudo_header(src, dst, 17, length) + segment) or 0xFFFF
    return ip(src, dst, 17, segment[:6] + struct.pack("!H", sum_) + segment[8:], **kwargs)


TCP_FLAGS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10}


def tcp(src: str, dst: str, sport: int, dport: int, seq: int, ack: int, flags: str, payload: bytes = b"",
        window: int = 64240, options: bytes = b"", **kwargs) -> bytes:
    bits = sum(TCP_FLAGS[f] for f in flags)
    offset = (20 + len(options)) // 4
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, ack if "A" in flags else 0, offset << 4, bits,
                          window, 0, 0) + options + payload
    sum_ = checksum(pseudo_header(src, dst, 6, len(segment)) + segment)
    return ip(src, dst, 6, segment[:16] + struct.pack("!H", sum_) + segment[18:], **kwargs)


def icmp(src: str, dst: str, type_: int, code: int, body: bytes, **kwargs) -> bytes:
    message = struct.pack("!BBH", type_, code, 0) + body
    return ipv4(src, dst, 1, message[:2] + struct.pack("!H", checksum(message)) + message[4:], **kwargs)


def icmpv6(src: str, dst: str, type_: int, code: int, body: bytes, hop_limit: int = 255) -> bytes:
    message = struct.pack("!BBH", type_, code, 0) + body
    sum_ = checksum(pseudo_header(src, dst, 58, len(message)) + message)
    return ipv6(src, dst, 58, message[:2] + struct.pack("!H", sum_) + message[4:], hop_limit=hop_limit)


def ethernet(dst: str, src: str, ethertype: int, payload: bytes, tags: tuple[tuple[int, int], ...] = ()) -> bytes:
    """An Ethernet frame without its FCS, padded to the 60 bytes a NIC hands over; tags are
    (TPID, VLAN id) pairs, outermost first."""
    header = mac(dst) + mac(src)
    for tpid, vlan in tags:
        header += struct.pack("!HH", tpid, vlan)
    frame = header + struct.pack("!H", ethertype) + payload
    return frame + b"\0" * max(0, 60 - len(frame))


ETH_IPV4, ETH_IPV6, ETH_ARP, ETH_HOMEPLUG_AV, ETH_LLDP = 0x0800, 0x86DD, 0x0806, 0x88E1, 0x88CC

# ---- the Ethernet interface: a home network -----------------------------------------------------

HOST_MAC, ROUTER_MAC = "02:00:5e:10:00:14", "02:00:5e:10:00:01"
HOST, ROUTER, WEB = "192.0.2.20", "192.0.2.1", "203.0.113.80"
HOST6_LL, ROUTER6_LL = "fe80::5eff:fe10:14", "fe80::5eff:fe10:1"
GUEST_MAC = "02:00:5e:20:00:30"


def arp(operation: int, sender_mac: str, sender_ip: str, target_mac: str, target_ip: str) -> bytes:
    return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, operation, mac(sender_mac), ip_bytes(sender_ip),
                       mac(target_mac), ip_bytes(target_ip))


def dns_query(ident: int, name: str, answer: bytes | None = None) -> bytes:
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack("!HH", 1, 1)
    if answer is None:
        return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + answer
    return struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record


def dhcp_discover() -> bytes:
    fixed = struct.pack("!BBBBIHH4s4s4s4s16s", 1, 1, 6, 0, 0x5EED0001, 0, 0x8000, b"", b"", b"", b"",
                        mac(GUEST_MAC))
    return fixed + b"\0" * (64 + 128) + bytes.fromhex("63825363") + b"\x35\x01\x01\xff"


def ospf_hello() -> bytes:
    """OSPFv2 Hello from the router on 192.0.2.0/24, no authentication."""
    hello = struct.pack("!4sHBBI4s4s", ip_bytes("255.255.255.0"), 10, 0x02, 1, 40, ip_bytes(ROUTER),
                        ip_bytes("0.0.0.0"))
    header = struct.pack("!BBH4s4sHHQ", 2, 1, 24 + len(hello), ip_bytes(ROUTER), ip_bytes("0.0.0.0"), 0, 0, 0)
    packet = header + hello
    return packet[:12] + struct.pack("!H", checksum(packet)) + packet[14:]


def esp(spi: int, seq: int) -> bytes:
    """An IPsec ESP packet: its header, then what only the peers can read."""
    return struct.pack("!II", spi, seq) + bytes((i * 37 + 11) & 0xFF for i in range(48))


def lldp() -> bytes:
    def tlv(type_: int, value: bytes) -> bytes:
        return struct.pack("!H", type_ << 9 | len(value)) + value

    return (tlv(1, b"\x04" + mac(ROUTER_MAC)) + tlv(2, b"\x05port1") + tlv(3, struct.pack("!H", 120)) +
            tlv(0, b""))


def home_network() -> list[bytes]:
    mss = struct.pack("!BBH", 2, 4, 1460)
    frames = [
        ethernet("ff:ff:ff:ff:ff:ff", HOST_MAC, ETH_ARP, arp(1, HOST_MAC, HOST, "00:00:00:00:00:00", ROUTER)),
        ethernet(HOST_MAC, ROUTER_MAC, ETH_ARP, arp(2, ROUTER_MAC, ROUTER, HOST_MAC, HOST)),
        ethernet(ROUTER_MAC, HOST_MAC, ETH_IPV4, udp(HOST, ROUTER, 53124, 53, dns_query(0x1A2B, "example.org"),
                                                     ident=0x1001)),
        ethernet(HOST_MAC, ROUTER_MAC, ETH_IPV4,
                 udp(ROUTER, HOST, 53, 53124, dns_query(0x1A2B, "example.org", ip_bytes(WEB)), ident=0x2001)),
        ethernet(ROUTER_MAC, HOST_MAC, ETH_IPV4,
                 tcp(HOST, WEB, 41000, 443, 1000, 0, "S", options=mss, ident=0x1002)),
        ethernet(HOST_MAC, ROUTER_MAC, ETH_IPV4,
                 tcp(WEB, HOST, 443, 41000, 5000, 1001, "SA", window=65160, options=mss, ttl=55)),
        ethernet(ROUTER_MAC, HOST_MAC, ETH_IPV4, tcp(HOST, WEB, 41000, 443, 1001, 5001, "A", ident=0x1003)),
        ethernet(ROUTER_MAC, HOST_MAC, ETH_IPV4,
                 icmp(HOST, ROUTER, 8, 0, struct.pack("!HH", 0x0042, 1) + bytes(range(32)), ident=0x1004)),
        ethernet(HOST_MAC, ROUTER_MAC, ETH_IPV4,
                 icmp(ROUTER, HOST, 0, 0, struct.pack("!HH", 0x0042, 1) + bytes(range(32)), ident=0x2002)),
        ethernet("33:33:ff:10:00:01", HOST_MAC, ETH_IPV6,
                 icmpv6(HOST6_LL, "ff02::1:ff10:1", 135, 0,
                        b"\0" * 4 + ip_bytes(ROUTER6_LL) + b"\x01\x01" + mac(HOST_MAC))),
        ethernet(HOST_MAC, ROUTER_MAC, ETH_IPV6,
                 icmpv6(ROUTER6_LL, HOST6_LL, 136, 0,
                        b"\xe0\0\0\0" + ip_bytes(ROUTER6_LL) + b"\x02\x01" + mac(ROUTER_MAC))),
        ethernet("01:80:c2:00:00:0e", ROUTER_MAC, ETH_LLDP, lldp()),
        # A guest network on VLAN 20 (802.1Q), then a provider's QinQ: S-tag 100, C-tag 20.
        ethernet("ff:ff:ff:ff:ff:ff", GUEST_MAC, ETH_IPV4, udp("0.0.0.0", "255.255.255.255", 68, 67, dhcp_discover()),
                 tags=((0x8100, 20),)),
        ethernet(ROUTER_MAC, GUEST_MAC, ETH_IPV4,
                 tcp("198.51.100.30", WEB, 50500, 80, 7000, 0, "S", options=mss, ident=0x3001),
                 tags=((0x88A8, 100), (0x8100, 20))),
        # IP carrying protocols without a label of their own: OSPF, and IPsec ESP over IPv6.
        ethernet("01:00:5e:00:00:05", ROUTER_MAC, ETH_IPV4, ipv4(ROUTER, "224.0.0.5", 89, ospf_hello(), ttl=1)),
        ethernet(ROUTER_MAC, HOST_MAC, ETH_IPV6, ipv6("2001:db8:1::20", "2001:db8:4::1", 50, esp(0x0000C0DE, 1))),
    ]
    return frames


# ---- the Ethernet interface: EV charging --------------------------------------------------------

EV_MAC, EVSE_MAC = "02:00:5e:e5:00:01", "02:00:5e:e5:00:02"
EV_LL, EVSE_LL = "fe80::ff:fee5:1", "fe80::ff:fee5:2"
RUN_ID = bytes.fromhex("0102030405060708")
SECC_PORT, EVCC_SDP_PORT, EVCC_TCP_PORT = 61851, 50001, 50002


def homeplug(mmtype: int, body: bytes) -> bytes:
    """A HomePlug AV 1.1 management message: version, type (little-endian) and a fragment field."""
    return struct.pack("<BHH", 0x01, mmtype, 0) + body


def v2gtp(payload_type: int, payload: bytes) -> bytes:
    return struct.pack("!BBHI", 0x01, 0xFE, payload_type, len(payload)) + payload


def ev_charging() -> list[bytes]:
    broadcast = "ff:ff:ff:ff:ff:ff"
    ev, evse = EV_MAC, EVSE_MAC
    sdp_request = v2gtp(0x9000, b"\x10\x00")  # no TLS, over TCP
    sdp_response = v2gtp(0x9001, ip_bytes(EVSE_LL) + struct.pack("!H", SECC_PORT) + b"\x10\x00")
    # EXI bodies (supportedAppProtocol), abridged: their bytes are not dissected.
    exi_request = v2gtp(0x8001, bytes.fromhex("8000ebab9371d34b9b79d189a98989c1d191d191818981d26b9b3a232b302000"))
    exi_response = v2gtp(0x8001, bytes.fromhex("80400040"))
    return [
        ethernet(broadcast, ev, ETH_HOMEPLUG_AV, homeplug(0x6064, b"\x00\x00" + RUN_ID)),  # CM_SLAC_PARM.REQ
        ethernet(ev, evse, ETH_HOMEPLUG_AV,
                 homeplug(0x6065, mac(broadcast) + b"\x0a\x06\x01" + mac(ev) + b"\x00\x00" + RUN_ID)),
        ethernet(broadcast, ev, ETH_HOMEPLUG_AV,
                 homeplug(0x606A, b"\x00\x00\x0a\x06\x01" + mac(ev) + b"\x00" * 17 + RUN_ID)),
        ethernet(broadcast, ev, ETH_HOMEPLUG_AV,
                 homeplug(0x6076, b"\x00\x00" + b"\x00" * 17 + b"\x09" + RUN_ID + b"\x00" * 8 + b"\x00" * 16)),
        ethernet(ev, evse, ETH_HOMEPLUG_AV,
                 homeplug(0x606E, b"\x00\x00" + mac(ev) + b"\x0a" + b"\x00" * 17 + b"\x00" * 17 + RUN_ID +
                          b"\x3a" + bytes([20 + i % 8 for i in range(58)]))),
        ethernet(evse, ev, ETH_HOMEPLUG_AV,
                 homeplug(0x606F, b"\x00\x00" + mac(ev) + b"\x00" * 17 + b"\x00" * 17 + RUN_ID + b"\x00")),
        ethernet(evse, ev, ETH_HOMEPLUG_AV,
                 homeplug(0x607C, b"\x00\x00\x3e\x00" + b"\x00" * 17 + mac(ev) + b"\x00" * 17 + mac(evse) +
                          RUN_ID + b"\x00" * 8)),
        ethernet(ev, evse, ETH_HOMEPLUG_AV,
                 homeplug(0x607D, b"\x00\x00\x56\x00" + b"\x00" * 17 + mac(ev) + b"\x00" * 17 + mac(evse) +
                          RUN_ID + b"\x00" * 8 + bytes(7) + bytes(range(1, 17)) + bytes(1))),
        ethernet("33:33:00:00:00:01", ev, ETH_IPV6, udp(EV_LL, "ff02::1", EVCC_SDP_PORT, 15118, sdp_request)),
        ethernet(ev, evse, ETH_IPV6, udp(EVSE_LL, EV_LL, 15118, EVCC_SDP_PORT, sdp_response)),
        ethernet(evse, ev, ETH_IPV6, tcp(EV_LL, EVSE_LL, EVCC_TCP_PORT, SECC_PORT, 100, 0, "S")),
        ethernet(ev, evse, ETH_IPV6, tcp(EVSE_LL, EV_LL, SECC_PORT, EVCC_TCP_PORT, 900, 101, "SA")),
        ethernet(evse, ev, ETH_IPV6, tcp(EV_LL, EVSE_LL, EVCC_TCP_PORT, SECC_PORT, 101, 901, "A")),
        ethernet(evse, ev, ETH_IPV6, tcp(EV_LL, EVSE_LL, EVCC_TCP_PORT, SECC_PORT, 101, 901, "PA", exi_request)),
        ethernet(ev, evse, ETH_IPV6,
                 tcp(EVSE_LL, EV_LL, SECC_PORT, EVCC_TCP_PORT, 901, 101 + len(exi_request), "PA", exi_response)),
    ]


# ---- the other link types -----------------------------------------------------------------------


def sll(packet_type: int, source: str, protocol: int, payload: bytes) -> bytes:
    return struct.pack("!HHH8sH", packet_type, 1, 6, mac(source), protocol) + payload


def sll2(protocol: int, ifindex: int, packet_type: int, source: str, payload: bytes) -> bytes:
    return struct.pack("!HHIHBB8s", protocol, 0, ifindex, 1, packet_type, 6, mac(source)) + payload


def ntp_request() -> bytes:
    return b"\x23" + b"\0" * 47


def other_links() -> list[tuple[int, bytes]]:
    """(interface index, frame) pairs for interfaces 1 to 7."""
    original = ipv4(HOST, "198.51.100.99", 17, struct.pack("!HHHH", 33434, 33434, 8, 0), ttl=1)
    return [
        # Linux cooked v1 ("any"): an NTP request going out, a reply coming in.
        (1, sll(4, HOST_MAC, ETH_IPV4, udp(HOST, "192.0.2.123", 40123, 123, ntp_request(), ident=0x4001))),
        (1, sll(0, ROUTER_MAC, ETH_IPV4, udp("192.0.2.123", HOST, 123, 40123, b"\x24" + b"\0" * 47, ttl=63))),
        # Linux cooked v2: SSH's handshake over IPv6, and an ARP request.
        (2, sll2(ETH_IPV6, 2, 4, HOST_MAC, tcp("2001:db8:1::20", "2001:db8:2::22", 45000, 22, 3000, 0, "S"))),
        (2, sll2(ETH_IPV6, 2, 0, ROUTER_MAC,
                 tcp("2001:db8:2::22", "2001:db8:1::20", 22, 45000, 8000, 3001, "SA"))),
        (2, sll2(ETH_ARP, 2, 1, ROUTER_MAC, arp(1, ROUTER_MAC, ROUTER, "00:00:00:00:00:00", HOST))),
        # Raw IP (a tunnel): a traceroute's time-exceeded, and an IPv6 ping.
        (3, icmp("198.51.100.254", HOST, 11, 0, b"\0" * 4 + original)),
        (3, icmpv6("2001:db8:1::20", "2001:db8:3::1", 128, 0, struct.pack("!HH", 0x0007, 1) + b"tavro", 64)),
        # BSD loopback (the family in the host's order, little-endian here).
        (4, struct.pack("<I", 2) + udp("127.0.0.1", "127.0.0.1", 5353, 5353, dns_query(0, "tavro.local"))),
        # OpenBSD loopback (the family in network order; AF_INET6 is 24 there).
        (5, struct.pack("!I", 24) + icmpv6("::1", "::1", 129, 0, struct.pack("!HH", 0x0007, 1) + b"tavro", 64)),
        # Bare IPv4 and bare IPv6 link types.
        (6, tcp("198.51.100.7", "203.0.113.9", 5000, 8080, 42, 77, "FA", ident=0x5001)),
        (7, udp("2001:db8:1::20", "2001:db8:53::53", 40053, 53, dns_query(0x2B3C, "example.net"))),
    ]


# ---- pcapng --------------------------------------------------------------------------------------

INTERFACES = [  # (link type, name)
    (1, "eth0"),
    (113, "any"),
    (276, "any2"),
    (101, "tun0"),
    (0, "lo0-bsd"),
    (108, "lo0-openbsd"),
    (228, "ipv4"),
    (229, "ipv6"),
]


def option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def block(type_: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", type_, length) + body + struct.pack("<I", length)


def section() -> bytes:
    options = option(4, b"tavro-packet tools/sample_capture/write_every_label.py") + option(0, b"")
    return block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + options)


def interface(link_type: int, name: str) -> bytes:
    return block(1, struct.pack("<HHI", link_type, 0, 262144) + option(2, name.encode()) + option(0, b""))


def packet(iface: int, time_us: int, data: bytes) -> bytes:
    body = struct.pack("<IIIII", iface, time_us >> 32, time_us & 0xFFFFFFFF, len(data), len(data))
    return block(6, body + data + b"\0" * (-len(data) % 4))


def frames() -> list[tuple[int, bytes]]:
    return [(0, f) for f in home_network()] + [(0, f) for f in ev_charging()] + other_links()


def capture() -> bytes:
    out = section() + b"".join(interface(link, name) for link, name in INTERFACES)
    for n, (iface, data) in enumerate(frames()):
        out += packet(iface, T0_US + n * 12_500, data)
    return out


def main(argv: list[str]) -> int:
    path = pathlib.Path(argv[1]) if len(argv) > 1 else OUTPUT
    path.write_bytes(capture())
    print(f"wrote {path} ({len(frames())} frames)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
