/*
 * Builds synthetic Ethernet frames in memory for benchmarks. ethernet starts each frame with fixed
 * MAC addresses, an optional VLAN tag and an EtherType. ipv4 or ipv6 then appends a network header
 * with fixed addresses whose length field comes from the caller's payload argument. tcp or udp
 * appends the transport header and filler payload. Each frame must be built in that order on one
 * Bytes. Nothing checks that the payload passed to the IP step matches what the transport step
 * appends. traffic_mix assembles 93 frames: 48, 12, 8, 16 and 8 from its loops, plus one ARP
 * frame.
 */
#pragma once
// A realistic traffic mix for throughput benchmarks: Ethernet frames of
// IPv4 and IPv6 TCP bulk data and acks, UDP (DNS, QUIC), ICMP and ICMPv6,
// some VLAN-tagged frames and a little ARP: 93 frames.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::bench {

using Bytes = std::vector<std::uint8_t>;

// Appends the high byte first, so 0x86DD becomes 0x86 then 0xDD.
inline void be16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Writes the high 16 bits, then the low 16 bits, so 0x60000000 becomes 60 00 00 00.
inline void be32(Bytes& b, std::uint32_t v) {
    be16(b, static_cast<std::uint16_t>(v >> 16));
    be16(b, static_cast<std::uint16_t>(v));
}

// A vlan of 0 means untagged, giving a 14-byte header. Any other value inserts a 0x8100 tag and
// the value before the type, giving 18 bytes.
inline Bytes ethernet(std::uint16_t type, std::uint16_t vlan = 0) {
    Bytes b = {0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30, 0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
    if (vlan != 0) {
        be16(b, 0x8100);
        be16(b, vlan);
    }
    be16(b, type);
    return b;
}
// payload counts only the bytes after the 20-byte header, so the total-length field is 20 +
// payload. The checksum stays zero, and `last` picks the final destination octet.
inline void ipv4(Bytes& b, std::uint8_t proto, std::uint16_t payload, std::uint8_t last) {
    b.insert(b.end(), {0x45, 0});
    be16(b, static_cast<std::uint16_t>(20 + payload));
    b.insert(b.end(), {0x12, 0x34, 0x40, 0, 64, proto, 0, 0, 192, 168, 1, 20, 93, 184, 216, last});
}
// The payload-length field excludes the fixed 40-byte IPv6 header.
inline void ipv6(Bytes& b, std::uint8_t next, std::uint16_t payload) {
    be32(b, 0x60000000);
    be16(b, payload);
    b.insert(b.end(), {next, 64});
    b.insert(b.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
    b.insert(b.end(), {0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x10, 0x85, 0xe5});
}
// Writes a 32-byte header (20 bytes plus 12 option bytes), which is why callers pass 32 + data to
// the IP step. A bulk IPv4 frame is 14 + 20 + 32 + 1448 = 1514 bytes.
inline void tcp(Bytes& b, std::uint16_t sport, std::uint16_t dport, std::uint8_t flags,
                std::size_t data) {
    be16(b, sport);
    be16(b, dport);
    be32(b, 0x9a3c1f00);
    be32(b, 0x11223344);
    // Per the TCP layout, the upper nibble 8 gives a data offset of 8 words, or 32 bytes, matching
    // the header written here.
    b.insert(b.end(), {0x80, flags});
    be16(b, 501);
    b.insert(b.end(), {0, 0, 0, 0});
    b.insert(b.end(), 12, 0x01);  // options: NOP padding and timestamps
    b.insert(b.end(), data, 0xAB);
}
// The length field is 8 + data with a zero checksum, so callers pass 8 + data as the IP payload.
inline void udp(Bytes& b, std::uint16_t sport, std::uint16_t dport, std::size_t data) {
    be16(b, sport);
    be16(b, dport);
    be16(b, static_cast<std::uint16_t>(8 + data));
    be16(b, 0);
    b.insert(b.end(), data, 0xCD);
}

// Mostly TCP bulk and acks, some UDP (DNS, QUIC), ICMP and ICMPv6, some tagged frames, a little
// ARP.
inline std::vector<Bytes> traffic_mix() {
    std::vector<Bytes> frames;
    // Each pass adds a bulk segment and its ack, which differ only by client port 50000 + i and
    // destination octet i.
    for (int i = 0; i < 24; ++i) {
        Bytes data = ethernet(0x0800);
        ipv4(data, 6, 32 + 1448, static_cast<std::uint8_t>(i));
        tcp(data, 443, static_cast<std::uint16_t>(50000 + i), 0x10, 1448);
        frames.push_back(data);
        Bytes ack = ethernet(0x0800);
        ipv4(ack, 6, 32, static_cast<std::uint8_t>(i));
        tcp(ack, static_cast<std::uint16_t>(50000 + i), 443, 0x10, 0);
        frames.push_back(ack);
    }
    for (int i = 0; i < 12; ++i) {
        Bytes b = ethernet(0x86DD);
        ipv6(b, 6, static_cast<std::uint16_t>(32 + 512));
        tcp(b, 443, static_cast<std::uint16_t>(40000 + i), 0x18, 512);
        frames.push_back(b);
    }
    for (int i = 0; i < 8; ++i) {
        Bytes b = ethernet(0x0800, static_cast<std::uint16_t>(100 + i));
        ipv4(b, 6, 32 + 100, 7);
        tcp(b, 22, 51000, 0x18, 100);
        frames.push_back(b);
    }
    for (int i = 0; i < 8; ++i) {
        Bytes dns = ethernet(0x0800);
        ipv4(dns, 17, 8 + 40, 53);
        udp(dns, static_cast<std::uint16_t>(53000 + i), 53, 40);
        frames.push_back(dns);
        Bytes quic = ethernet(0x86DD);
        ipv6(quic, 17, 8 + 1200);
        udp(quic, 443, static_cast<std::uint16_t>(60000 + i), 1200);
        frames.push_back(quic);
    }
    // The echo body is 8 header bytes plus 56 zeros, matching IPv4 payload 64. The ICMPv6 body is
    // 4 + 28 = 32 bytes.
    for (int i = 0; i < 4; ++i) {
        Bytes ping = ethernet(0x0800);
        ipv4(ping, 1, 64, 8);
        ping.insert(ping.end(), {8, 0, 0, 0, 0x1a, 0x2b, 0, static_cast<std::uint8_t>(i)});
        ping.insert(ping.end(), 56, 0);
        frames.push_back(ping);
        Bytes ns = ethernet(0x86DD);
        ipv6(ns, 58, 32);
        ns.insert(ns.end(), {135, 0, 0, 0});
        ns.insert(ns.end(), 28, 0);
        frames.push_back(ns);
    }
    // The ARP body is 28 bytes placed directly after the Ethernet header, with no IP layer.
    Bytes arp = ethernet(0x0806);
    arp.insert(arp.end(), {0,   1,   8, 0,  6, 4, 0, 1, 0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc,
                           192, 168, 1, 20, 0, 0, 0, 0, 0,    0,    192,  168,  1,    1});
    frames.push_back(arp);
    return frames;
}

}  // namespace tavro::bench
