/*
 * Checks dissect() end to end: each case builds frame bytes with the FrameBytes helper, dissects
 * them under a chosen link type, and compares the one-line text that describe() makes of the
 * result with an expected string. Table tests cover Ethernet with stacked VLAN tags, Linux cooked
 * headers of both versions, Null and Loop headers, raw IP links, IPv4 and IPv6 parsing cut at each
 * field boundary, and fragments. Separate tests check fields describe() leaves out (iface,
 * truncated, the info text), that flow ids equal those of flow_key, and a sweep of every prefix of
 * several fixtures under every link type.
 */
#include "dissect/dissect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dissect/flow_key.hpp"
#include "support/frame_bytes.hpp"
#include "support/packet_text.hpp"

namespace tavro::dissect {
namespace {

using test_support::describe;
using test_support::FrameBytes;
using test_support::kHost6A;
using test_support::kHost6B;
using test_support::kHostA;
using test_support::kHostB;

// One table row: name is printed only when the row fails, link picks how the bytes are read, and
// expected is the whole describe() string, field order included.
struct Case {
    const char* name;
    LinkType link;
    FrameBytes bytes;
    const char* expected;
};

// EXPECT_EQ rather than ASSERT keeps going after a failing row, so one run reports every bad row.
// The expected strings show orig_len equal to cap_len, so frame() with no argument takes the wire
// length from the captured size.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(dissect(c.link, c.bytes.frame())), c.expected) << c.name;
    }
}

// Copies only the first n bytes into a fresh builder to make a truncated capture; n must not
// exceed b's size, as span::first requires. b is taken by value, so the span refers to a copy that
// lives for the whole call.
FrameBytes cut(FrameBytes b, std::size_t n) {
    FrameBytes out;
    out.raw(std::span(b.bytes()).first(n));
    return out;
}

// An SLL (v1) header: packet type, ARPHRD type, address length, 8 address bytes, protocol.
FrameBytes sll(std::uint16_t packet_type, std::uint16_t arphrd, std::uint16_t addr_len,
               std::uint16_t protocol) {
    // The header is always 16 bytes (2 + 2 + 2 + 8 + 2), as the 16-byte outgoing case shows; the 8
    // address bytes are written whatever addr_len says, so only the dissector decides how many of
    // them count.
    FrameBytes b;
    b.be16(packet_type)
        .be16(arphrd)
        .be16(addr_len)
        .raw({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01, 0, 0})
        .be16(protocol);
    return b;
}

// An SLL2 header: protocol, reserved, ifindex, ARPHRD type, packet type, address length, 8 address
// bytes.
FrameBytes sll2(std::uint16_t protocol, std::uint16_t arphrd, std::uint8_t packet_type,
                std::uint8_t addr_len) {
    // The header is always 20 bytes (2 + 2 + 4 + 2 + 1 + 1 + 8); the protocol comes first, so even
    // a 2-byte capture yields eth_type, while the address starts at offset 12 and needs 18 bytes
    // to be read whole.
    FrameBytes b;
    b.be16(protocol).be16(0).be32(2).be16(arphrd).u8(packet_type).u8(addr_len);
    b.raw({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02, 0, 0});
    return b;
}

// The cases show the outermost tag's id is kept, the type after the last tag read is reported, and
// no more than four tags are unwrapped.
TEST(Dissect, EthernetAndVlanTags) {
    // Worked cases: TCI 0x2064 gives vlan_id=100 because only its low 12 bits (0x064) form the id.
    // With five 0x8100 tags the TPID read after four tags stays the type, so eth_type=0x8100 and
    // no IP fields. A 13-byte frame gives both MACs but no type; ethertype 0x0800 over an IPv6
    // header gives no IP fields, since the version nibble must agree. A tag cut after its TCI
    // gives no vlan_id.
    run_cases({
        {"5 bytes", LinkType::ethernet(), FrameBytes().raw({1, 2, 3, 4, 5}),
         "frame_no=0 link_type=1 orig_len=5 cap_len=5 proto=Ethernet"},
        {"13 bytes: both MACs, no type", LinkType::ethernet(),
         cut(FrameBytes().ethernet(0x0800), 13),
         "frame_no=0 link_type=1 orig_len=13 cap_len=13 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 proto=Ethernet"},
        {"unlisted ethertype", LinkType::ethernet(), FrameBytes().ethernet(0x88CC).zeros(10),
         "frame_no=0 link_type=1 orig_len=24 cap_len=24 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x88cc proto=Ethernet"},
        {"IPv4 type with no payload", LinkType::ethernet(), FrameBytes().ethernet(0x0800),
         "frame_no=0 link_type=1 orig_len=14 cap_len=14 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x0800 proto=Ethernet"},
        {"IPv4 type carrying IPv6", LinkType::ethernet(),
         FrameBytes().ethernet(0x0800).ipv6(59, kHost6A, kHost6B, 0),
         "frame_no=0 link_type=1 orig_len=54 cap_len=54 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x0800 proto=Ethernet"},
        {"802.1ad outer, 802.1Q inner, IPv4", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x88A8)
             .vlan_tag(0x2064, 0x8100)
             .vlan_tag(0x0005, 0x0800)
             .ipv4(17, kHostA, kHostB, 8)
             .udp(1000, 2000, 8),
         "frame_no=0 link_type=1 orig_len=50 cap_len=50 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x0800 vlan_id=100 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=17 ip_ttl=64 ip_len=28 src_port=1000 dst_port=2000 udp_len=8 "
         "flow_id direction=0 proto=UDP info=\"1000 \u2192 2000 Len=0\""},
        {"0x9100 tag", LinkType::ethernet(),
         FrameBytes().ethernet(0x9100).vlan_tag(7, 0x88CC).zeros(4),
         "frame_no=0 link_type=1 orig_len=22 cap_len=22 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x88cc vlan_id=7 proto=Ethernet"},
        {"five stacked tags: the fifth TPID is the payload type", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x8100)
             .vlan_tag(1, 0x8100)
             .vlan_tag(2, 0x8100)
             .vlan_tag(3, 0x8100)
             .vlan_tag(4, 0x8100)
             .vlan_tag(5, 0x0800)
             .ipv4(59, kHostA, kHostB, 0),
         "frame_no=0 link_type=1 orig_len=54 cap_len=54 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x8100 vlan_id=1 proto=Ethernet"},
        {"four tags then IPv4", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x8100)
             .vlan_tag(1, 0x8100)
             .vlan_tag(2, 0x8100)
             .vlan_tag(3, 0x8100)
             .vlan_tag(4, 0x0800)
             .ipv4(59, kHostA, kHostB, 0),
         "frame_no=0 link_type=1 orig_len=50 cap_len=50 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x0800 vlan_id=1 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=59 ip_ttl=64 ip_len=20 proto=IPv4"},
        {"tag cut after 2 bytes", LinkType::ethernet(), FrameBytes().ethernet(0x8100).be16(0x0064),
         "frame_no=0 link_type=1 orig_len=16 cap_len=16 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x8100 proto=Ethernet"},
        {"second tag cut: outer id kept, last type read", LinkType::ethernet(),
         FrameBytes().ethernet(0x88A8).vlan_tag(100, 0x8100).be16(7),
         "frame_no=0 link_type=1 orig_len=20 cap_len=20 eth_src=02:00:00:00:00:01 "
         "eth_dst=02:00:00:00:00:02 eth_type=0x8100 vlan_id=100 proto=Ethernet"},
    });
}

// eth_src appears only for packet type 0 with ARPHRD 1 and address length 6; outgoing,
// non-Ethernet and length-8 headers drop it but keep the protocol.
TEST(Dissect, LinuxCookedHeaders) {
    // Cut at 15 bytes, the 6 address bytes (offsets 6 to 11) are whole but the protocol at 14 and
    // 15 is not, so eth_src shows without eth_type; cut at 11 the address is one byte short. For
    // SLL2, 17 bytes hold the protocol but not the address ending at byte 18, and 1 byte holds
    // nothing. VLAN tags after either header are unwrapped as on Ethernet.
    run_cases({
        {"SLL incoming from an Ethernet device", LinkType::linux_sll(),
         sll(0, 1, 6, 0x0800).ipv4(1, kHostA, kHostB, 4).raw({8, 0, 0, 0}),
         "frame_no=0 link_type=113 orig_len=40 cap_len=40 eth_src=aa:bb:cc:dd:ee:01 "
         "eth_type=0x0800 ip_version=4 src_ip=10.0.0.1 dst_ip=10.0.0.2 ip_proto=1 ip_ttl=64 "
         "ip_len=24 icmp_type=8 icmp_code=0 flow_id direction=0 proto=ICMP info=\"Echo (ping) "
         "request\""},
        {"SLL outgoing: no source MAC", LinkType::linux_sll(), sll(4, 1, 6, 0x88CC),
         "frame_no=0 link_type=113 orig_len=16 cap_len=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL from a non-Ethernet device", LinkType::linux_sll(), sll(0, 772, 6, 0x88CC),
         "frame_no=0 link_type=113 orig_len=16 cap_len=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL address length 8", LinkType::linux_sll(), sll(0, 1, 8, 0x88CC),
         "frame_no=0 link_type=113 orig_len=16 cap_len=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL cut at 15 bytes", LinkType::linux_sll(), cut(sll(0, 1, 6, 0x0800), 15),
         "frame_no=0 link_type=113 orig_len=15 cap_len=15 eth_src=aa:bb:cc:dd:ee:01 "
         "proto=Ethernet"},
        {"SLL cut at 11 bytes", LinkType::linux_sll(), cut(sll(0, 1, 6, 0x0800), 11),
         "frame_no=0 link_type=113 orig_len=11 cap_len=11 proto=Ethernet"},
        {"SLL with a VLAN tag", LinkType::linux_sll(), sll(0, 1, 6, 0x8100).vlan_tag(42, 0x88CC),
         "frame_no=0 link_type=113 orig_len=20 cap_len=20 eth_src=aa:bb:cc:dd:ee:01 "
         "eth_type=0x88cc vlan_id=42 proto=Ethernet"},
        {"SLL2 incoming IPv6", LinkType::linux_sll2(),
         sll2(0x86DD, 1, 0, 6).ipv6(17, kHost6A, kHost6B, 8).udp(5353, 5353, 8),
         "frame_no=0 link_type=276 orig_len=68 cap_len=68 eth_src=aa:bb:cc:dd:ee:02 "
         "eth_type=0x86dd ip_version=6 src_ip=2001:db8::1 dst_ip=2001:db8::2 ip_proto=17 ip_ttl=64 "
         "ip_len=48 src_port=5353 dst_port=5353 udp_len=8 flow_id direction=0 proto=UDP "
         "info=\"5353 \u2192 5353 Len=0\""},
        {"SLL2 outgoing", LinkType::linux_sll2(), sll2(0x88CC, 1, 4, 6),
         "frame_no=0 link_type=276 orig_len=20 cap_len=20 eth_type=0x88cc proto=Ethernet"},
        {"SLL2 cut at 17 bytes", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 17),
         "frame_no=0 link_type=276 orig_len=17 cap_len=17 eth_type=0x0800 proto=Ethernet"},
        {"SLL2 of 2 bytes", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 2),
         "frame_no=0 link_type=276 orig_len=2 cap_len=2 eth_type=0x0800 proto=Ethernet"},
        {"SLL2 of 1 byte", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 1),
         "frame_no=0 link_type=276 orig_len=1 cap_len=1 proto=Ethernet"},
    });
}

// The loopback header is 4 bytes of address family, read in either byte order; the cases show the
// payload kind follows the IP version nibble, since family 2 over an IPv6 header still decodes as
// IPv6 and unlisted family 99 still decodes IPv4.
TEST(Dissect, Loopback) {
    // One UDP and one IPv6 payload shared by every row, so only the 4-byte header changes between
    // rows.
    FrameBytes v4;
    v4.ipv4(17, kHostA, kHostB, 8).udp(53, 53, 8);
    FrameBytes v6;
    v6.ipv6(59, kHost6A, kHost6B, 0);
    // Payload fields are the same under Null and Loop; only the link_type number and lengths in
    // front differ.
    const char* v4_fields =
        "ip_version=4 src_ip=10.0.0.1 dst_ip=10.0.0.2 ip_proto=17 ip_ttl=64 ip_len=28 src_port=53 "
        "dst_port=53 udp_len=8 flow_id direction=0 proto=UDP info=\"53 \u2192 53 Len=0\"";
    const char* v6_fields =
        "ip_version=6 src_ip=2001:db8::1 dst_ip=2001:db8::2 ip_proto=59 ip_ttl=64 ip_len=40 "
        "proto=IPv6";
    // Builds owning strings because Case holds only a const char*; the four strings below must
    // outlive run_cases, which they do as locals of this test.
    auto str = [](const char* head, const char* tail) { return std::string(head) + tail; };
    // 32 = 4 header bytes + 20 IPv4 + 8 UDP; 44 below = 4 + 40 IPv6.
    const std::string null_v4 = str("frame_no=0 link_type=0 orig_len=32 cap_len=32 ", v4_fields);
    const std::string loop_v4 = str("frame_no=0 link_type=108 orig_len=32 cap_len=32 ", v4_fields);
    const std::string null_v6 = str("frame_no=0 link_type=0 orig_len=44 cap_len=44 ", v6_fields);
    const std::string loop_v6 = str("frame_no=0 link_type=108 orig_len=44 cap_len=44 ", v6_fields);
    // A nibble of 5 gives Unknown; a header with nothing after it, or fewer than 4 bytes, gives
    // Unknown too.
    run_cases({
        {"Null, family 2 little-endian", LinkType::null(), FrameBytes().le32(2).raw(v4.bytes()),
         null_v4.c_str()},
        {"Null, family 2 big-endian", LinkType::null(), FrameBytes().be32(2).raw(v4.bytes()),
         null_v4.c_str()},
        {"Null, family 24", LinkType::null(), FrameBytes().le32(24).raw(v6.bytes()),
         null_v6.c_str()},
        {"Loop, family 30", LinkType::loop(), FrameBytes().be32(30).raw(v6.bytes()),
         loop_v6.c_str()},
        {"Loop, family 10 little-endian", LinkType::loop(), FrameBytes().le32(10).raw(v6.bytes()),
         loop_v6.c_str()},
        {"Loop, family 2", LinkType::loop(), FrameBytes().be32(2).raw(v4.bytes()), loop_v4.c_str()},
        {"unlisted family, IPv4 by its nibble", LinkType::null(),
         FrameBytes().le32(99).raw(v4.bytes()), null_v4.c_str()},
        {"family 2 but an IPv6 header", LinkType::null(), FrameBytes().le32(2).raw(v6.bytes()),
         null_v6.c_str()},
        {"unlisted family, unknown nibble", LinkType::null(),
         FrameBytes().le32(99).raw({0x50, 0, 0}),
         "frame_no=0 link_type=0 orig_len=7 cap_len=7 proto=Unknown"},
        {"header only", LinkType::null(), FrameBytes().le32(2),
         "frame_no=0 link_type=0 orig_len=4 cap_len=4 proto=Unknown"},
        {"3 bytes", LinkType::loop(), FrameBytes().raw({0, 0, 0}),
         "frame_no=0 link_type=108 orig_len=3 cap_len=3 proto=Unknown"},
    });
}

// A raw link picks IPv4 or IPv6 by nibble, while the ipv4 and ipv6 links accept only their own
// version: an IPv6 header on the ipv4 link gives Unknown. An unlisted link number is reported as
// link_type but its bytes are not read, even when they hold Ethernet and IPv4.
TEST(Dissect, RawIpAndOtherLinks) {
    FrameBytes v6;
    v6.ipv6(59, kHost6A, kHost6B, 0);
    run_cases({
        {"Raw, nibble 5", LinkType::raw(), FrameBytes().raw({0x55, 1, 2, 3}),
         "frame_no=0 link_type=101 orig_len=4 cap_len=4 proto=Unknown"},
        {"Raw, no bytes", LinkType::raw(), FrameBytes(),
         "frame_no=0 link_type=101 orig_len=0 cap_len=0 proto=Unknown"},
        {"Raw IPv6", LinkType::raw(), v6,
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=59 ip_ttl=64 ip_len=40 proto=IPv6"},
        {"IPv4 link given IPv6", LinkType::ipv4(), v6,
         "frame_no=0 link_type=228 orig_len=40 cap_len=40 proto=Unknown"},
        {"IPv6 link", LinkType::ipv6(), v6,
         "frame_no=0 link_type=229 orig_len=40 cap_len=40 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=59 ip_ttl=64 ip_len=40 proto=IPv6"},
        {"IPv4 link", LinkType::ipv4(), FrameBytes().ipv4(47, kHostA, kHostB, 4).zeros(4),
         "frame_no=0 link_type=228 orig_len=24 cap_len=24 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=47 ip_ttl=64 ip_len=24 proto=IPv4"},
        {"Other(147)", LinkType::other(147),
         FrameBytes().ethernet(0x0800).ipv4(6, kHostA, kHostB, 0),
         "frame_no=0 link_type=147 orig_len=34 cap_len=34 proto=Unknown"},
    });
}

// Each IPv4 field is reported only once its bytes are captured, and ports need the transport
// header to start inside the capture.
TEST(Dissect, Ipv4) {
    // Cut at 19 bytes, src at 12 to 15 is whole but dst at 16 to 19 is not; cut at 9, ttl at byte
    // 8 is there but proto at byte 9 is not. IHL 4 (first byte 0x44) keeps the header fields but
    // no ports; ICMP under it keeps a flow but no ICMP fields. With 8 option bytes, ip_len=40 is
    // 20 + 8 + a 12-byte datagram. Offset field 185 gives frag_offset=1480 (185 × 8) and no ports;
    // 0x2000 alone is a first fragment, with offset 0 and ports; 0x4000 adds no frag_offset. ESP
    // gets a flow with ports 0.
    run_cases({
        {"header cut at 19 bytes", LinkType::raw(),
         cut(FrameBytes().ipv4(6, kHostA, kHostB, 20), 19),
         "frame_no=0 link_type=101 orig_len=19 cap_len=19 ip_version=4 src_ip=10.0.0.1 ip_proto=6 "
         "ip_ttl=64 ip_len=40 proto=IPv4"},
        {"header cut at 9 bytes", LinkType::raw(), cut(FrameBytes().ipv4(6, kHostA, kHostB, 20), 9),
         "frame_no=0 link_type=101 orig_len=9 cap_len=9 ip_version=4 ip_ttl=64 ip_len=40 "
         "proto=IPv4"},
        {"1 byte", LinkType::raw(), FrameBytes().u8(0x45),
         "frame_no=0 link_type=101 orig_len=1 cap_len=1 ip_version=4 proto=IPv4"},
        {"IHL below 5", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20).tcp(1, 2, 0, 0, 2, 0).patch(0, 0x44),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=6 ip_ttl=64 ip_len=40 proto=IPv4"},
        {"IHL below 5, ICMP keeps a flow", LinkType::raw(),
         FrameBytes().ipv4(1, kHostA, kHostB, 8).raw({8, 0, 0, 0, 0, 1, 0, 1}).patch(0, 0x43),
         "frame_no=0 link_type=101 orig_len=28 cap_len=28 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=1 ip_ttl=64 ip_len=28 flow_id direction=0 proto=IPv4"},
        {"options are skipped", LinkType::raw(),
         FrameBytes().ipv4(17, kHostA, kHostB, 12, 0, 0x1234, 8).udp(7, 9, 12).raw({1, 2, 3, 4}),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=17 ip_ttl=64 ip_len=40 src_port=7 dst_port=9 udp_len=12 flow_id "
         "direction=0 proto=UDP info=\"7 \u2192 9 Len=4\""},
        {"options not all captured", LinkType::raw(),
         cut(FrameBytes().ipv4(17, kHostA, kHostB, 8, 0, 1, 8), 24),
         "frame_no=0 link_type=101 orig_len=24 cap_len=24 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=17 ip_ttl=64 ip_len=36 proto=IPv4"},
        {"second fragment", LinkType::raw(), FrameBytes().ipv4(6, kHostA, kHostB, 8, 185).zeros(8),
         "frame_no=0 link_type=101 orig_len=28 cap_len=28 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=6 ip_ttl=64 ip_len=28 frag_offset=1480 proto=IPv4"},
        {"first fragment", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20, 0x2000).tcp(1234, 80, 1, 0, 0x02, 1024),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=6 ip_ttl=64 ip_len=40 frag_offset=0 src_port=1234 dst_port=80 "
         "tcp_flags=0x02 tcp_seq=1 tcp_ack=0 tcp_window=1024 flow_id direction=0 proto=TCP "
         "info=\"1234 \u2192 80 [SYN] Seq=1 Win=1024 Len=0\""},
        {"don't-fragment is not a fragment", LinkType::raw(),
         FrameBytes().ipv4(6, kHostB, kHostA, 20, 0x4000).tcp(80, 1234, 7, 2, 0x12, 512),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=4 src_ip=10.0.0.2 "
         "dst_ip=10.0.0.1 ip_proto=6 ip_ttl=64 ip_len=40 src_port=80 dst_port=1234 tcp_flags=0x12 "
         "tcp_seq=7 tcp_ack=2 tcp_window=512 flow_id direction=1 proto=TCP info=\"80 \u2192 1234 "
         "[SYN, ACK] Seq=7 Ack=2 Win=512 Len=0\""},
        {"ICMP fragment gets a port-less flow", LinkType::raw(),
         FrameBytes().ipv4(1, kHostA, kHostB, 8, 100).zeros(8),
         "frame_no=0 link_type=101 orig_len=28 cap_len=28 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=1 ip_ttl=64 ip_len=28 frag_offset=800 flow_id direction=0 "
         "proto=IPv4"},
        {"ESP: flow with ports 0", LinkType::raw(),
         FrameBytes().ipv4(50, kHostB, kHostA, 8).zeros(8),
         "frame_no=0 link_type=101 orig_len=28 cap_len=28 ip_version=4 src_ip=10.0.0.2 "
         "dst_ip=10.0.0.1 ip_proto=50 ip_ttl=64 ip_len=28 flow_id direction=1 proto=IPv4"},
        {"TCP header under 4 bytes", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20).raw({0, 1, 0}),
         "frame_no=0 link_type=101 orig_len=23 cap_len=23 ip_version=4 src_ip=10.0.0.1 "
         "dst_ip=10.0.0.2 ip_proto=6 ip_ttl=64 ip_len=40 proto=IPv4"},
    });
}

// Extension headers are walked to find the final protocol, which replaces ip_proto; ports need the
// walk to reach a whole transport header.
TEST(Dissect, Ipv6) {
    // Payload length 80 is nine 8-byte headers plus an 8-byte UDP header; the first eight point to
    // header 60 again and the ninth to UDP.
    FrameBytes nine_dest_opts;
    nine_dest_opts.ipv6(60, kHost6A, kHost6B, 80);
    // The expected row keeps ip_proto=60 and has no ports, so the walk gives up before the ninth
    // header reaches UDP.
    for (int i = 0; i < 9; ++i) nine_dest_opts.ipv6_ext(i < 8 ? 60 : 17);
    nine_dest_opts.udp(1, 2, 8);

    // ip_len adds the 40 fixed bytes to the payload length (0 gives 40, 8 gives 48), yet the 65535
    // row gives 65535. A fragment header at offset 3 gives frag_offset=24 (3 × 8); an atomic one
    // gives 0 and still decodes UDP. With 6 of its 8 bytes the fragment header yields ip_proto=17
    // but no frag_offset. A length of 200 past the capture keeps next header 6 but gives no ports.
    // A 6-byte fixed header yields only the version and ip_len (20 + 40 = 60), since proto and ttl
    // sit at bytes 6 and 7.
    run_cases({
        {"Hop-by-Hop before TCP", LinkType::raw(),
         FrameBytes().ipv6(0, kHost6A, kHost6B, 28).ipv6_ext(6).tcp(443, 50000, 9, 10, 0x18, 100),
         "frame_no=0 link_type=101 orig_len=68 cap_len=68 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=6 ip_ttl=64 ip_len=68 src_port=443 dst_port=50000 "
         "tcp_flags=0x18 tcp_seq=9 tcp_ack=10 tcp_window=100 flow_id direction=0 proto=TCP "
         "info=\"443 \u2192 50000 [PSH, ACK] Seq=9 Ack=10 Win=100 Len=0\""},
        {"nine Destination Options headers", LinkType::raw(), nine_dest_opts,
         "frame_no=0 link_type=101 orig_len=120 cap_len=120 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=60 ip_ttl=64 ip_len=120 proto=IPv6"},
        {"ESP", LinkType::raw(), FrameBytes().ipv6(50, kHost6A, kHost6B, 8).zeros(8),
         "frame_no=0 link_type=101 orig_len=48 cap_len=48 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=50 ip_ttl=64 ip_len=48 flow_id direction=0 proto=IPv6"},
        {"No Next Header", LinkType::raw(), FrameBytes().ipv6(59, kHost6A, kHost6B, 0),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=59 ip_ttl=64 ip_len=40 proto=IPv6"},
        {"payload length 65535", LinkType::raw(), FrameBytes().ipv6(59, kHost6A, kHost6B, 65535),
         "frame_no=0 link_type=101 orig_len=40 cap_len=40 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=59 ip_ttl=64 ip_len=65535 proto=IPv6"},
        {"atomic fragment", LinkType::raw(),
         FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 0, false, 7).udp(1, 2, 8),
         "frame_no=0 link_type=101 orig_len=56 cap_len=56 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=17 ip_ttl=64 ip_len=56 frag_offset=0 src_port=1 dst_port=2 "
         "udp_len=8 flow_id direction=0 proto=UDP info=\"1 \u2192 2 Len=0\""},
        {"non-first fragment", LinkType::raw(),
         FrameBytes().ipv6(44, kHost6B, kHost6A, 16).ipv6_fragment(17, 3, true, 7).zeros(8),
         "frame_no=0 link_type=101 orig_len=56 cap_len=56 ip_version=6 src_ip=2001:db8::2 "
         "dst_ip=2001:db8::1 ip_proto=17 ip_ttl=64 ip_len=56 frag_offset=24 proto=IPv6"},
        {"fragment header cut at 3 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 3, true, 7), 43),
         "frame_no=0 link_type=101 orig_len=43 cap_len=43 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=44 ip_ttl=64 ip_len=56 proto=IPv6"},
        {"fragment header cut at 6 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 3, true, 7), 46),
         "frame_no=0 link_type=101 orig_len=46 cap_len=46 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=17 ip_ttl=64 ip_len=56 proto=IPv6"},
        {"extension header cut at 1 byte", LinkType::raw(),
         cut(FrameBytes().ipv6(43, kHost6A, kHost6B, 8).ipv6_ext(6), 41),
         "frame_no=0 link_type=101 orig_len=41 cap_len=41 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=43 ip_ttl=64 ip_len=48 proto=IPv6"},
        {"extension length runs past the capture", LinkType::raw(),
         FrameBytes().ipv6(0, kHost6A, kHost6B, 8).u8(6).u8(200).zeros(6),
         "frame_no=0 link_type=101 orig_len=48 cap_len=48 ip_version=6 src_ip=2001:db8::1 "
         "dst_ip=2001:db8::2 ip_proto=6 ip_ttl=64 ip_len=48 proto=IPv6"},
        {"fixed header cut at 30 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(6, kHost6A, kHost6B, 20), 30),
         "frame_no=0 link_type=101 orig_len=30 cap_len=30 ip_version=6 src_ip=2001:db8::1 "
         "ip_proto=6 ip_ttl=64 ip_len=60 proto=IPv6"},
        {"fixed header cut at 6 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(6, kHost6A, kHost6B, 20), 6),
         "frame_no=0 link_type=101 orig_len=6 cap_len=6 ip_version=6 ip_len=60 proto=IPv6"},
    });
}

// Checks fields describe() leaves out: frame_no, iface, both lengths and the truncated flag, with
// the info text computed from the wire length.
TEST(Dissect, StartFields) {
    FrameBytes b;
    b.ethernet(0x0800).ipv4(6, kHostA, kHostB, 1480).tcp(1234, 80, 1, 1, 0x10, 100);
    // Zero-fills to exactly 96 captured bytes, less than the 1500-byte IP datagram the header
    // claims.
    b.zeros(96 - b.size());
    // A wire length of 1514 above the 96 captured bytes makes the frame truncated.
    CapturedFrame f = b.frame(1514);
    f.iface = "eth0";
    f.time_ns = 123;
    DissectedPacket p = dissect(LinkType::ethernet(), f);
    EXPECT_EQ(p.frame_no, 0u);
    EXPECT_EQ(p.iface, "eth0");
    EXPECT_EQ(p.cap_len, 96u);
    EXPECT_EQ(p.orig_len, 1514u);
    EXPECT_TRUE(p.truncated);
    // The segment length comes from the wire, not from what was captured.
    EXPECT_EQ(p.info->view(), "1234 \u2192 80 [ACK] Seq=1 Ack=1 Win=100 Len=1460");

    // With frame() taking the wire length from the bytes, orig_len equals cap_len, so the frame is
    // not truncated; no iface was set, so it stays empty.
    DissectedPacket whole = dissect(LinkType::ethernet(), b.frame());
    EXPECT_FALSE(whole.truncated);
    EXPECT_FALSE(whole.iface);
}

// The pinned id is the worked example in flow_key_test, so this ties the dissector's flow ids to
// flow_key's output.
TEST(Dissect, FlowIdsMatchFlowKey) {
    FrameBytes request = FrameBytes().ipv4(6, kHostA, kHostB, 20).tcp(1234, 80, 0, 0, 0x02, 0);
    FrameBytes reply = FrameBytes().ipv4(6, kHostB, kHostA, 20).tcp(80, 1234, 0, 1, 0x12, 0);
    DissectedPacket a = dissect(LinkType::raw(), request.frame());
    DissectedPacket b = dissect(LinkType::raw(), reply.frame());
    // The request goes from the lower endpoint, so direction 0; the reply shares the id with
    // direction 1.
    EXPECT_EQ(a.flow_id, 0x02b89248af7c186cULL);
    EXPECT_EQ(a.direction, 0);
    EXPECT_EQ(b.flow_id, a.flow_id);
    EXPECT_EQ(b.direction, 1);

    FrameBytes ping = FrameBytes().ipv6(58, kHost6A, kHost6B, 8).raw({128, 0, 0, 0, 0, 1, 0, 1});
    DissectedPacket p = dissect(LinkType::raw(), ping.frame());
    auto a6 = IpAddress::v6(kHost6A);
    auto b6 = IpAddress::v6(kHost6B);
    // ICMPv6 has no ports, so the dissector must key it with ports 0 and protocol 58.
    EXPECT_EQ(p.flow_id, flow_key(a6, 0, b6, 0, 58).flow_id);
}

// Every prefix of every fixture, read as every link type: nothing may read
// past the captured bytes (the sanitizer build checks), and every record has
// a label and its own captured length.
TEST(Dissect, EveryPrefixUnderEveryLinkType) {
    // The fixtures are chosen to reach deep paths: two VLAN tags, IPv4 options, a V2GTP header
    // over TCP, IPv6 chains ending in a fragment, ARP, HomePlug AV, both cooked headers and a Null
    // header.
    std::vector<FrameBytes> fixtures;
    fixtures.push_back(FrameBytes()
                           .ethernet(0x88A8)
                           .vlan_tag(1, 0x8100)
                           .vlan_tag(2, 0x0800)
                           .ipv4(6, kHostA, kHostB, 32, 0, 1, 4)
                           .tcp(1, 2, 3, 4, 0xFF, 5, 7)
                           .raw({1, 0xFE, 0x80, 1, 0, 0, 0, 0}));
    fixtures.push_back(FrameBytes()
                           .ethernet(0x86DD)
                           .ipv6(0, kHost6A, kHost6B, 40)
                           .ipv6_ext(43)
                           .ipv6_ext(44)
                           .ipv6_fragment(17, 0, true, 9)
                           .udp(1, 2, 16)
                           .raw({1, 0xFE, 0x90, 0, 0, 0, 0, 0}));
    fixtures.push_back(
        FrameBytes().ethernet(0x0806).be16(1).be16(0x0800).u8(6).u8(4).be16(1).zeros(20));
    fixtures.push_back(FrameBytes().ethernet(0x88E1).raw({1, 0x64, 0x60, 0, 0}));
    fixtures.push_back(
        sll(0, 1, 6, 0x0800).ipv4(1, kHostA, kHostB, 8).raw({8, 0, 0, 0, 0, 1, 0, 2}));
    fixtures.push_back(
        sll2(0x86DD, 1, 0, 6).ipv6(58, kHost6A, kHost6B, 8).raw({128, 0, 0, 0, 0, 1, 0, 2}));
    fixtures.push_back(FrameBytes().le32(2).ipv4(17, kHostA, kHostB, 8).udp(1, 2, 8));
    // Every fixture is read under every link type, including one it was not built for and an
    // unlisted number, so mismatched bytes also pass through each parser.
    const LinkType links[] = {LinkType::ethernet(), LinkType::linux_sll(), LinkType::linux_sll2(),
                              LinkType::null(),     LinkType::loop(),      LinkType::raw(),
                              LinkType::ipv4(),     LinkType::ipv6(),      LinkType::other(9)};
    // n runs up to the full size inclusive, so the empty frame and the whole frame are both
    // covered.
    for (const auto& fixture : fixtures) {
        for (std::size_t n = 0; n <= fixture.size(); ++n) {
            FrameBytes prefix = cut(fixture, n);
            for (LinkType link : links) {
                // The wire length is fixed at 1500, so nearly every prefix is truncated and
                // lengths taken from the wire can exceed the captured bytes.
                DissectedPacket p = dissect(link, prefix.frame(1500));
                EXPECT_FALSE(p.proto.empty());
                EXPECT_EQ(p.cap_len, n);
                EXPECT_EQ(p.link_type, link.number());
            }
        }
    }
}

}  // namespace
}  // namespace tavro::dissect
