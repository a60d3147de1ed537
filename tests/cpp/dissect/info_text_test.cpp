// The proto labels and one-line summaries, checked through dissect.

#include "dissect/info_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dissect/dissect.hpp"
#include "support/frame_bytes.hpp"
#include "support/packet_text.hpp"

namespace tavro::dissect {
namespace {

using test_support::FrameBytes;
using test_support::kHost6A;
using test_support::kHost6B;
using test_support::kHostA;
using test_support::kHostB;

// orig_len is passed straight to frame(); the cut rows give a wire length larger than what is
// captured so that the info Len can come from the wire.
struct Case {
    const char* name;
    FrameBytes bytes;
    const char* proto;
    const char* info;  // nullptr: absent
    std::uint32_t orig_len = 0;
    LinkType link = LinkType::ethernet();
};

// Each row checks both the proto label and the info text, with absent info shown as "<absent>" so
// a mismatch stays readable.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        DissectedPacket p = dissect(c.link, c.bytes.frame(c.orig_len));
        EXPECT_EQ(p.proto, c.proto) << c.name;
        if (c.info == nullptr) {
            // The streamed message is built only when the check fails, that is when info holds a
            // value, so view() is reached only then.
            EXPECT_FALSE(p.info) << c.name << ": " << p.info->view();
        } else {
            EXPECT_EQ(p.info ? std::string(p.info->view()) : "<absent>", c.info) << c.name;
        }
    }
}

// Ethernet/ARP for IPv4: sender 02:00:00:00:00:0a 10.0.0.1, target 10.0.0.2.
FrameBytes arp(std::uint16_t ethertype, std::uint16_t op, std::uint16_t hw = 1,
               std::uint16_t pro = 0x0800) {
    FrameBytes b;
    b.ethernet(ethertype).be16(hw).be16(pro).u8(6).u8(4).be16(op);
    b.raw({0x02, 0, 0, 0, 0, 0x0a}).raw(kHostA).zeros(6).raw(kHostB);
    return b;
}

FrameBytes cut(const FrameBytes& b, std::size_t n) {
    FrameBytes out;
    out.raw(std::span(b.bytes()).first(n));
    return out;
}

FrameBytes homeplug(std::initializer_list<std::uint8_t> payload) {
    FrameBytes b;
    b.ethernet(0x88E1).raw(payload);
    return b;
}

// Cut at 27 body bytes the target IP is incomplete, so a request gets no text; a reply needs the
// sender IP, present at 18 bytes but not at 17. Under 8 bytes the frame is not labelled ARP at
// all. The hardware and protocol types must both match, or the text is dropped.
TEST(InfoText, Arp) {
    run_cases({
        {"request", arp(0x0806, 1), "ARP", "Who has 10.0.0.2? Tell 10.0.0.1"},
        {"reply", arp(0x0806, 2), "ARP", "10.0.0.1 is at 02:00:00:00:00:0a"},
        {"request without the target address", cut(arp(0x0806, 1), 14 + 27), "ARP", nullptr},
        {"reply without the sender address", cut(arp(0x0806, 2), 14 + 17), "ARP", nullptr},
        {"reply with sender address only", cut(arp(0x0806, 2), 14 + 18), "ARP",
         "10.0.0.1 is at 02:00:00:00:00:0a"},
        {"operation 3 under the ARP ethertype", arp(0x0806, 3), "ARP", "RARP request"},
        {"operation 4 under the RARP ethertype", arp(0x8035, 4), "ARP", "RARP reply"},
        {"operation 9", arp(0x0806, 9), "ARP", "ARP opcode 9"},
        {"not Ethernet hardware", arp(0x0806, 1, 6), "ARP", nullptr},
        {"not IPv4 protocol addresses", arp(0x0806, 2, 1, 0x86DD), "ARP", nullptr},
        {"under 8 bytes", cut(arp(0x0806, 1), 14 + 7), "Ethernet", nullptr},
    });
    // A request cut before the target IP still gives src_ip, with no dst_ip and no flow.
    DissectedPacket p = dissect(LinkType::ethernet(), cut(arp(0x0806, 1), 14 + 27).frame());
    EXPECT_EQ(p.src_ip, "10.0.0.1");
    EXPECT_FALSE(p.dst_ip);
    EXPECT_FALSE(p.flow_id);
    EXPECT_FALSE(dissect(LinkType::ethernet(), arp(0x0806, 1, 6).frame()).src_ip);
}

// The cases show MMTYPE read little-endian from payload bytes 1 and 2 ({1, 0x03, 0x60} prints as
// 0x6003), with its low two bits naming the suffix: 0x6064 REQ, 0x6065 CNF, 0x6067 RSP. A 2-byte
// payload still gets the HomePlug AV label but no text; an empty one stays Ethernet.
TEST(InfoText, HomePlugAv) {
    run_cases({
        {"2-byte payload", homeplug({1, 0x64}), "HomePlug AV", nullptr},
        {"empty payload", homeplug({}), "Ethernet", nullptr},
        {"REQ", homeplug({1, 0x64, 0x60, 0, 0}), "HomePlug AV", "CM_SLAC_PARM.REQ"},
        {"CNF", homeplug({1, 0x65, 0x60}), "HomePlug AV", "CM_SLAC_PARM.CNF"},
        {"IND", homeplug({1, 0x6A, 0x60}), "HomePlug AV", "CM_START_ATTEN_CHAR.IND"},
        {"RSP", homeplug({1, 0x67, 0x60}), "HomePlug AV", "CM_SLAC_PARM.RSP"},
        {"set key", homeplug({1, 0x08, 0x60}), "HomePlug AV", "CM_SET_KEY.REQ"},
        {"amplitude map", homeplug({1, 0x1D, 0x60}), "HomePlug AV", "CM_AMP_MAP.CNF"},
        {"network info", homeplug({1, 0x38, 0x60}), "HomePlug AV", "CM_NW_INFO.REQ"},
        {"attenuation characteristics", homeplug({1, 0x6E, 0x60}), "HomePlug AV",
         "CM_ATTEN_CHAR.IND"},
        {"certificate", homeplug({1, 0x70, 0x60}), "HomePlug AV", "CM_PKCS_CERT.REQ"},
        {"sounding", homeplug({1, 0x76, 0x60}), "HomePlug AV", "CM_MNBC_SOUND.IND"},
        {"validate", homeplug({1, 0x79, 0x60}), "HomePlug AV", "CM_VALIDATE.CNF"},
        {"match", homeplug({1, 0x7D, 0x60}), "HomePlug AV", "CM_SLAC_MATCH.CNF"},
        {"user data", homeplug({1, 0x80, 0x60}), "HomePlug AV", "CM_SLAC_USER_DATA.REQ"},
        {"profile", homeplug({1, 0x86, 0x60}), "HomePlug AV", "CM_ATTEN_PROFILE.IND"},
        {"vendor type", homeplug({1, 0x00, 0xA0}), "HomePlug AV", "MMTYPE 0xA000"},
        {"unknown keeps its low bits", homeplug({1, 0x03, 0x60}), "HomePlug AV", "MMTYPE 0x6003"},
    });
}

// Raw IPv4 carrying a TCP header and `payload` bytes of data.
FrameBytes tcp4(std::uint8_t flags, std::size_t payload = 0, std::uint32_t ack = 1,
                std::uint8_t data_offset = 5) {
    FrameBytes b;
    // The IP payload length covers the whole TCP header plus payload: data_offset 15 gives 60 + 0
    // bytes.
    auto seg = static_cast<std::uint16_t>(data_offset * 4 + payload);
    b.ipv4(6, kHostA, kHostB, seg).tcp(1234, 80, 1, ack, flags, 512, data_offset).zeros(payload);
    return b;
}

// Len is the TCP payload length, taken from the IP length when it is set and from the wire length
// otherwise, and never counting link padding.
TEST(InfoText, Tcp) {
    // The IP total length says 40, so the 6 zero bytes after it are padding and Len stays 0.
    FrameBytes padded =
        FrameBytes().ethernet(0x0800).ipv4(6, kHostA, kHostB, 20).tcp(1234, 80, 1, 1, 0x10, 512);
    padded.zeros(6);
    FrameBytes tso =
        FrameBytes().ethernet(0x0800).ipv4(6, kHostA, kHostB, 20).tcp(1234, 80, 1, 1, 0x10, 512);
    // Bytes 16 and 17 are the IP total length (14 Ethernet bytes in); zeroing them makes the
    // captured 100 bytes of payload give Len=100.
    tso.patch(16, 0).patch(17, 0).zeros(100);
    FrameBytes v6 = FrameBytes().ipv6(6, kHost6A, kHost6B, 30).tcp(1, 2, 3, 4, 0x18, 5).zeros(10);
    // Cut at 13 TCP bytes the flags byte is missing, so no brackets, Ack or Win appear; Len=10
    // comes from the wire length 50 minus 20 IP and 20 TCP bytes. Ack appears only when the ACK
    // flag is set, whatever the ack number.
    run_cases({
        {"SYN-ACK", FrameBytes().ipv4(6, kHostA, kHostB, 20).tcp(80, 443, 0, 1, 0x12, 512), "TCP",
         "80 \u2192 443 [SYN, ACK] Seq=0 Ack=1 Win=512 Len=0", 0, LinkType::raw()},
        {"ECE and CWR", tcp4(0xC0), "TCP", "1234 \u2192 80 [ECE, CWR] Seq=1 Win=512 Len=0", 0,
         LinkType::raw()},
        {"no flags", tcp4(0x00), "TCP", "1234 \u2192 80 [] Seq=1 Win=512 Len=0", 0,
         LinkType::raw()},
        {"every flag", tcp4(0xFF, 3), "TCP",
         "1234 \u2192 80 [FIN, SYN, RST, PSH, ACK, URG, ECE, CWR] Seq=1 Ack=1 Win=512 Len=3", 0,
         LinkType::raw()},
        {"ack number without the ACK flag", tcp4(0x02, 0, 99), "TCP",
         "1234 \u2192 80 [SYN] Seq=1 Win=512 Len=0", 0, LinkType::raw()},
        // Cut before the flags byte: no brackets, no Ack (its flag is unknown), no Win.
        {"header cut at 13 bytes", cut(tcp4(0x10, 10), 20 + 13), "TCP",
         "1234 \u2192 80 Seq=1 Len=10", 50, LinkType::raw()},
        {"header cut at 6 bytes", cut(tcp4(0x10, 10), 20 + 6), "TCP", "1234 \u2192 80 Len=10", 50,
         LinkType::raw()},
        {"60-byte header, nothing after it", tcp4(0x10, 0, 1, 15), "TCP",
         "1234 \u2192 80 [ACK] Seq=1 Ack=1 Win=512 Len=0", 0, LinkType::raw()},
        {"Ethernet padding is not payload", padded, "TCP",
         "1234 \u2192 80 [ACK] Seq=1 Ack=1 Win=512 Len=0"},
        {"total length 0 (segmentation offload): the wire decides", tso, "TCP",
         "1234 \u2192 80 [ACK] Seq=1 Ack=1 Win=512 Len=100"},
        {"IPv6 payload length bounds Len", v6, "TCP",
         "1 \u2192 2 [PSH, ACK] Seq=3 Ack=4 Win=5 Len=10", 0, LinkType::raw()},
    });
}

// UDP over raw IPv4 with the given UDP length field and datagram bytes after the header.
FrameBytes udp4(std::uint16_t udp_len, std::initializer_list<std::uint8_t> data,
                std::uint16_t sport = 50000, std::uint16_t dport = 15118) {
    FrameBytes b;
    // The IP length always matches the real datagram, so udp_len can be set independently to test
    // how Len is bounded.
    b.ipv4(17, kHostA, kHostB, static_cast<std::uint16_t>(8 + data.size()))
        .udp(sport, dport, udp_len)
        .raw(data);
    return b;
}

TEST(InfoText, Udp) {
    // Len is the UDP length field minus 8, bounded by the datagram: 12 gives 4, a field below 8
    // gives 0, and 100 is cut back to the 4 data bytes. Cut at 25 bytes the length field (UDP
    // bytes 4 and 5) is incomplete, so Len is left out.
    run_cases({
        {"length field", udp4(12, {1, 2, 3, 4}, 53, 5353), "UDP", "53 \u2192 5353 Len=4", 0,
         LinkType::raw()},
        {"length field below 8", udp4(4, {1, 2, 3, 4}, 53, 53), "UDP", "53 \u2192 53 Len=0", 0,
         LinkType::raw()},
        {"length field past the datagram", udp4(100, {1, 2, 3, 4}, 53, 53), "UDP",
         "53 \u2192 53 Len=4", 0, LinkType::raw()},
        {"length field not captured", cut(udp4(12, {}, 53, 53), 25), "UDP", "53 \u2192 53", 0,
         LinkType::raw()},
    });
}

TEST(InfoText, V2gtp) {
    // An EXI V2GTP header over TCP from a port the UDP cases do not use.
    FrameBytes exi;
    exi.ipv6(6, kHost6A, kHost6B, 52)
        .tcp(50123, 15118, 10, 20, 0x18, 30)
        .raw({1, 0xFE, 0x80, 1, 0, 0, 0, 16});
    exi.zeros(16);
    FrameBytes sdp_over_tcp;
    // IP length 30 is 20 TCP bytes plus a 10-byte V2GTP message, so Len=10.
    sdp_over_tcp.ipv4(6, kHostA, kHostB, 30)
        .tcp(1, 2, 3, 4, 0x18, 5)
        .raw({1, 0xFE, 0x90, 0, 0, 0, 0, 2, 0, 0});
    FrameBytes short_tcp;
    // IP length 27 leaves a 7-byte TCP payload, one short of a V2GTP header, so the segment stays
    // plain TCP.
    short_tcp.ipv4(6, kHostA, kHostB, 27).tcp(1, 2, 3, 4, 0x18, 5).raw({1, 0xFE, 0x80, 1, 0, 0, 0});
    // A data offset of 0 must not make the TCP ports (510 = 0x01FE) read as a V2GTP header.
    FrameBytes bogus_offset;
    bogus_offset.ipv4(6, kHostA, kHostB, 28).tcp(510, 0x8001, 0, 0, 0x18, 5).zeros(8);
    // Byte 32 is the TCP data-offset byte (20 IP bytes + 12).
    bogus_offset.patch(32, 0x00);
    // A V2GTP header needs 8 bytes and the second byte must be the inverse of the first. Over UDP,
    // SDP types get the SDP label and other types the V2GTP label; over TCP every type is labelled
    // V2GTP. With the payload cut off, the label falls back to TCP while Len=10 comes from the
    // wire length 50.
    run_cases({
        {"SDP request over UDP", udp4(18, {1, 0xFE, 0x90, 0, 0, 0, 0, 2, 0x10, 0x00}), "SDP",
         "SDP request 50000 \u2192 15118 Len=10", 0, LinkType::raw()},
        {"SDP response over UDP", udp4(28, {1, 0xFE, 0x90, 1, 0, 0, 0, 20}), "SDP",
         "SDP response 50000 \u2192 15118 Len=8", 0, LinkType::raw()},
        {"unknown type over UDP", udp4(16, {1, 0xFE, 0x80, 2, 0, 0, 0, 0}), "V2GTP",
         "V2GTP 0x8002 50000 \u2192 15118 Len=8", 0, LinkType::raw()},
        {"EXI over UDP on any port", udp4(16, {1, 0xFE, 0x80, 1, 0, 0, 0, 0}, 7, 9), "V2GTP",
         "V2GTP EXI 7 \u2192 9 Len=8", 0, LinkType::raw()},
        {"V2GTP header cut short over UDP", udp4(16, {1, 0xFE, 0x90, 0, 0, 0, 0}), "UDP",
         "50000 \u2192 15118 Len=7", 0, LinkType::raw()},
        {"wrong inverted version", udp4(16, {1, 0xFF, 0x90, 0, 0, 0, 0, 0}), "UDP",
         "50000 \u2192 15118 Len=8", 0, LinkType::raw()},
        {"EXI over TCP", exi, "V2GTP",
         "V2GTP EXI 50123 \u2192 15118 [PSH, ACK] Seq=10 Ack=20 Win=30 Len=24", 0, LinkType::raw()},
        {"SDP type over TCP is still V2GTP", sdp_over_tcp, "V2GTP",
         "V2GTP SDP request 1 \u2192 2 [PSH, ACK] Seq=3 Ack=4 Win=5 Len=10", 0, LinkType::raw()},
        {"TCP Len under 8", short_tcp, "TCP", "1 \u2192 2 [PSH, ACK] Seq=3 Ack=4 Win=5 Len=7", 0,
         LinkType::raw()},
        {"TCP payload not captured", cut(sdp_over_tcp, 40 + 7), "TCP",
         "1 \u2192 2 [PSH, ACK] Seq=3 Ack=4 Win=5 Len=10", 50, LinkType::raw()},
        {"bogus data offset", bogus_offset, "TCP",
         "510 \u2192 32769 [PSH, ACK] Seq=0 Ack=0 Win=5 Len=8", 0, LinkType::raw()},
    });
}

// Builds the longest summary the code can produce, to show it fits InfoText's fixed capacity.
TEST(InfoText, LongestSummaryFits) {
    // Total length 0 lets the wire length (here the largest there is) give Len.
    FrameBytes b;
    b.ipv4(6, kHostA, kHostB, 0).tcp(65535, 65535, 4294967295u, 4294967295u, 0xFF, 65535);
    b.raw({1, 0xFE, 0x90, 1, 0, 0, 0, 0});
    // Zeroes the IP total length, so Len is the wire length 4294967295 minus 20 IP and 20 TCP
    // bytes, 4294967255.
    b.patch(2, 0).patch(3, 0);
    DissectedPacket p = dissect(LinkType::raw(), b.frame(4294967295u));
    const std::string expected =
        "V2GTP SDP response 65535 \u2192 65535 [FIN, SYN, RST, PSH, ACK, URG, ECE, CWR] "
        "Seq=4294967295 "
        "Ack=4294967295 Win=65535 Len=4294967255";
    ASSERT_TRUE(p.info);
    EXPECT_EQ(p.info->view(), expected);
    EXPECT_LT(expected.size(), InfoText::capacity);
}

// proto lets a row put ICMP bytes under another protocol number; the IP length always equals the
// message size.
FrameBytes icmp4(std::initializer_list<std::uint8_t> msg, std::uint8_t proto = 1) {
    FrameBytes b;
    b.ipv4(proto, kHostA, kHostB, static_cast<std::uint16_t>(msg.size())).raw(msg);
    return b;
}
FrameBytes icmp6(std::initializer_list<std::uint8_t> msg, std::uint8_t proto = 58) {
    FrameBytes b;
    b.ipv6(proto, kHost6A, kHost6B, static_cast<std::uint16_t>(msg.size())).raw(msg);
    return b;
}

TEST(InfoText, Icmp) {
    const LinkType raw = LinkType::raw();
    // Echo id and seq are read big-endian from bytes 4 to 7, so {0, 1, 1, 0} gives id=0x0001
    // seq=256; with only 6 bytes both are left out. A single byte prints the type without a code,
    // and no bytes leave the label at IPv4 with no text. ICMPv6 type 8 has no name, so it prints
    // as Type 8 Code 0.
    run_cases({
        {"echo request", icmp4({8, 0, 0, 0, 0x1a, 0x2b, 0, 7}), "ICMP",
         "Echo (ping) request id=0x1a2b seq=7", 0, raw},
        {"echo reply", icmp4({0, 0, 0, 0, 0, 1, 1, 0}), "ICMP",
         "Echo (ping) reply id=0x0001 seq=256", 0, raw},
        {"echo request of 6 bytes", icmp4({8, 0, 0, 0, 0x1a, 0x2b}), "ICMP", "Echo (ping) request",
         0, raw},
        {"destination unreachable", icmp4({3, 1, 0, 0}), "ICMP", "Destination unreachable", 0, raw},
        {"redirect", icmp4({5, 0}), "ICMP", "Redirect", 0, raw},
        {"time-to-live exceeded", icmp4({11, 0}), "ICMP", "Time-to-live exceeded", 0, raw},
        {"parameter problem", icmp4({12, 0}), "ICMP", "Parameter problem", 0, raw},
        {"timestamp request", icmp4({13, 0}), "ICMP", "Timestamp request", 0, raw},
        {"timestamp reply", icmp4({14, 0}), "ICMP", "Timestamp reply", 0, raw},
        {"unnamed type", icmp4({9, 0}), "ICMP", "Type 9 Code 0", 0, raw},
        {"unnamed type without a code", icmp4({42}), "ICMP", "Type 42", 0, raw},
        {"no ICMP bytes", icmp4({}), "IPv4", nullptr, 0, raw},
        {"v6 echo request", icmp6({128, 0, 0, 0, 0, 1, 0, 2}), "ICMPv6",
         "Echo (ping) request id=0x0001 seq=2", 0, raw},
        {"v6 echo reply", icmp6({129, 0, 0, 0, 0xAB, 0xCD, 0, 2}), "ICMPv6",
         "Echo (ping) reply id=0xabcd seq=2", 0, raw},
        {"v6 destination unreachable", icmp6({1, 4}), "ICMPv6", "Destination unreachable", 0, raw},
        {"v6 packet too big", icmp6({2, 0}), "ICMPv6", "Packet too big", 0, raw},
        {"v6 time exceeded", icmp6({3, 0}), "ICMPv6", "Time exceeded", 0, raw},
        {"v6 parameter problem", icmp6({4, 0}), "ICMPv6", "Parameter problem", 0, raw},
        {"v6 router solicitation", icmp6({133, 0}), "ICMPv6", "Router solicitation", 0, raw},
        {"v6 router advertisement", icmp6({134, 0}), "ICMPv6", "Router advertisement", 0, raw},
        {"v6 neighbor solicitation", icmp6({135, 0}), "ICMPv6", "Neighbor solicitation", 0, raw},
        {"v6 neighbor advertisement", icmp6({136, 0}), "ICMPv6", "Neighbor advertisement", 0, raw},
        {"v6 redirect", icmp6({137, 0}), "ICMPv6", "Redirect", 0, raw},
        {"v6 type 200 without a code", icmp6({200}), "ICMPv6", "Type 200", 0, raw},
        {"v6 type 8 is not an echo", icmp6({8, 0, 0, 0, 0, 1, 0, 2}), "ICMPv6", "Type 8 Code 0", 0,
         raw},
        // The protocol number picks the table, not the IP version.
        {"protocol 58 over IPv4", icmp4({128, 0, 0, 0, 0, 1, 0, 2}, 58), "ICMPv6",
         "Echo (ping) request id=0x0001 seq=2", 0, raw},
        {"protocol 1 over IPv6", icmp6({11, 0}, 1), "ICMP", "Time-to-live exceeded", 0, raw},
    });
    // With one byte the type is stored but the code stays absent, matching the "Type 200" text.
    DissectedPacket p = dissect(raw, icmp6({200}).frame());
    EXPECT_EQ(p.icmp_type, 200);
    EXPECT_FALSE(p.icmp_code);
    DissectedPacket q = dissect(raw, icmp4({3, 1, 0, 0}).frame());
    EXPECT_EQ(q.icmp_type, 3);
    EXPECT_EQ(q.icmp_code, 1);
}

// Types with no label are printed as 0x followed by four upper-case hex digits.
TEST(InfoText, V2gtpPayloadLabels) {
    EXPECT_EQ(v2gtp_payload_label(0x8001), "EXI");
    EXPECT_EQ(v2gtp_payload_label(0x9000), "SDP request");
    EXPECT_EQ(v2gtp_payload_label(0x9001), "SDP response");
    EXPECT_EQ(v2gtp_payload_label(0x00ab), "0x00AB");
    EXPECT_EQ(v2gtp_payload_label(0xFFFF), "0xFFFF");
}

}  // namespace
}  // namespace tavro::dissect
