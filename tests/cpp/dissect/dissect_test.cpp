#include "dissect/dissect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dissect/flow_key.hpp"
#include "support/frame_bytes.hpp"
#include "support/packet_text.hpp"

namespace tavro::decode {
namespace {

using test_support::describe;
using test_support::FrameBytes;
using test_support::kHost6A;
using test_support::kHost6B;
using test_support::kHostA;
using test_support::kHostB;

struct Case {
    const char* name;
    LinkType link;
    FrameBytes bytes;
    const char* expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(dissect(c.link, c.bytes.frame())), c.expected) << c.name;
    }
}

FrameBytes cut(FrameBytes b, std::size_t n) {
    FrameBytes out;
    out.raw(std::span(b.bytes()).first(n));
    return out;
}

// An SLL (v1) header: packet type, ARPHRD type, address length, 8 address bytes, protocol.
FrameBytes sll(std::uint16_t packet_type, std::uint16_t arphrd, std::uint16_t addr_len,
               std::uint16_t protocol) {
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
    FrameBytes b;
    b.be16(protocol).be16(0).be32(2).be16(arphrd).u8(packet_type).u8(addr_len);
    b.raw({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02, 0, 0});
    return b;
}

TEST(Dissect, EthernetAndVlanTags) {
    run_cases({
        {"5 bytes", LinkType::ethernet(), FrameBytes().raw({1, 2, 3, 4, 5}),
         "link=1 cap=5 orig=5 proto=Ethernet"},
        {"13 bytes: both MACs, no type", LinkType::ethernet(),
         cut(FrameBytes().ethernet(0x0800), 13),
         "link=1 cap=13 orig=13 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "proto=Ethernet"},
        {"unlisted ethertype", LinkType::ethernet(), FrameBytes().ethernet(0x88CC).zeros(10),
         "link=1 cap=24 orig=24 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x88cc proto=Ethernet"},
        {"IPv4 type with no payload", LinkType::ethernet(), FrameBytes().ethernet(0x0800),
         "link=1 cap=14 orig=14 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x0800 proto=Ethernet"},
        {"IPv4 type carrying IPv6", LinkType::ethernet(),
         FrameBytes().ethernet(0x0800).ipv6(59, kHost6A, kHost6B, 0),
         "link=1 cap=54 orig=54 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x0800 proto=Ethernet"},
        {"802.1ad outer, 802.1Q inner, IPv4", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x88A8)
             .vlan_tag(0x2064, 0x8100)
             .vlan_tag(0x0005, 0x0800)
             .ipv4(17, kHostA, kHostB, 8)
             .udp(1000, 2000, 8),
         "link=1 cap=50 orig=50 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x0800 vlan=100 ipv=4 "
         "src=10.0.0.1 dst=10.0.0.2 ip_proto=17 ttl=64 ip_len=28 sport=1000 dport=2000 udp_len=8 "
         "flow dir=0 "
         "proto=UDP info=\"1000 \u2192 2000 Len=0\""},
        {"0x9100 tag", LinkType::ethernet(),
         FrameBytes().ethernet(0x9100).vlan_tag(7, 0x88CC).zeros(4),
         "link=1 cap=22 orig=22 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x88cc vlan=7 "
         "proto=Ethernet"},
        {"five stacked tags: the fifth TPID is the payload type", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x8100)
             .vlan_tag(1, 0x8100)
             .vlan_tag(2, 0x8100)
             .vlan_tag(3, 0x8100)
             .vlan_tag(4, 0x8100)
             .vlan_tag(5, 0x0800)
             .ipv4(59, kHostA, kHostB, 0),
         "link=1 cap=54 orig=54 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x8100 vlan=1 "
         "proto=Ethernet"},
        {"four tags then IPv4", LinkType::ethernet(),
         FrameBytes()
             .ethernet(0x8100)
             .vlan_tag(1, 0x8100)
             .vlan_tag(2, 0x8100)
             .vlan_tag(3, 0x8100)
             .vlan_tag(4, 0x0800)
             .ipv4(59, kHostA, kHostB, 0),
         "link=1 cap=50 orig=50 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x0800 vlan=1 ipv=4 "
         "src=10.0.0.1 dst=10.0.0.2 ip_proto=59 ttl=64 ip_len=20 proto=IPv4"},
        {"tag cut after 2 bytes", LinkType::ethernet(), FrameBytes().ethernet(0x8100).be16(0x0064),
         "link=1 cap=16 orig=16 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x8100 proto=Ethernet"},
        {"second tag cut: outer id kept, last type read", LinkType::ethernet(),
         FrameBytes().ethernet(0x88A8).vlan_tag(100, 0x8100).be16(7),
         "link=1 cap=20 orig=20 eth_src=02:00:00:00:00:01 eth_dst=02:00:00:00:00:02 "
         "eth_type=0x8100 vlan=100 "
         "proto=Ethernet"},
    });
}

TEST(Dissect, LinuxCookedHeaders) {
    run_cases({
        {"SLL incoming from an Ethernet device", LinkType::linux_sll(),
         sll(0, 1, 6, 0x0800).ipv4(1, kHostA, kHostB, 4).raw({8, 0, 0, 0}),
         "link=113 cap=40 orig=40 eth_src=aa:bb:cc:dd:ee:01 eth_type=0x0800 ipv=4 src=10.0.0.1 "
         "dst=10.0.0.2 "
         "ip_proto=1 ttl=64 ip_len=24 icmp_type=8 icmp_code=0 flow dir=0 proto=ICMP info=\"Echo "
         "(ping) request\""},
        {"SLL outgoing: no source MAC", LinkType::linux_sll(), sll(4, 1, 6, 0x88CC),
         "link=113 cap=16 orig=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL from a non-Ethernet device", LinkType::linux_sll(), sll(0, 772, 6, 0x88CC),
         "link=113 cap=16 orig=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL address length 8", LinkType::linux_sll(), sll(0, 1, 8, 0x88CC),
         "link=113 cap=16 orig=16 eth_type=0x88cc proto=Ethernet"},
        {"SLL cut at 15 bytes", LinkType::linux_sll(), cut(sll(0, 1, 6, 0x0800), 15),
         "link=113 cap=15 orig=15 eth_src=aa:bb:cc:dd:ee:01 proto=Ethernet"},
        {"SLL cut at 11 bytes", LinkType::linux_sll(), cut(sll(0, 1, 6, 0x0800), 11),
         "link=113 cap=11 orig=11 proto=Ethernet"},
        {"SLL with a VLAN tag", LinkType::linux_sll(), sll(0, 1, 6, 0x8100).vlan_tag(42, 0x88CC),
         "link=113 cap=20 orig=20 eth_src=aa:bb:cc:dd:ee:01 eth_type=0x88cc vlan=42 "
         "proto=Ethernet"},
        {"SLL2 incoming IPv6", LinkType::linux_sll2(),
         sll2(0x86DD, 1, 0, 6).ipv6(17, kHost6A, kHost6B, 8).udp(5353, 5353, 8),
         "link=276 cap=68 orig=68 eth_src=aa:bb:cc:dd:ee:02 eth_type=0x86dd ipv=6 src=2001:db8::1 "
         "dst=2001:db8::2 "
         "ip_proto=17 ttl=64 ip_len=48 sport=5353 dport=5353 udp_len=8 flow dir=0 proto=UDP "
         "info=\"5353 \u2192 5353 Len=0\""},
        {"SLL2 outgoing", LinkType::linux_sll2(), sll2(0x88CC, 1, 4, 6),
         "link=276 cap=20 orig=20 eth_type=0x88cc proto=Ethernet"},
        {"SLL2 cut at 17 bytes", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 17),
         "link=276 cap=17 orig=17 eth_type=0x0800 proto=Ethernet"},
        {"SLL2 of 2 bytes", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 2),
         "link=276 cap=2 orig=2 eth_type=0x0800 proto=Ethernet"},
        {"SLL2 of 1 byte", LinkType::linux_sll2(), cut(sll2(0x0800, 1, 0, 6), 1),
         "link=276 cap=1 orig=1 proto=Ethernet"},
    });
}

TEST(Dissect, Loopback) {
    FrameBytes v4;
    v4.ipv4(17, kHostA, kHostB, 8).udp(53, 53, 8);
    FrameBytes v6;
    v6.ipv6(59, kHost6A, kHost6B, 0);
    const char* v4_fields =
        "ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=17 ttl=64 ip_len=28 sport=53 dport=53 udp_len=8 "
        "flow dir=0 "
        "proto=UDP info=\"53 \u2192 53 Len=0\"";
    const char* v6_fields =
        "ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=59 ttl=64 ip_len=40 proto=IPv6";
    auto str = [](const char* head, const char* tail) { return std::string(head) + tail; };
    const std::string null_v4 = str("link=0 cap=32 orig=32 ", v4_fields);
    const std::string loop_v4 = str("link=108 cap=32 orig=32 ", v4_fields);
    const std::string null_v6 = str("link=0 cap=44 orig=44 ", v6_fields);
    const std::string loop_v6 = str("link=108 cap=44 orig=44 ", v6_fields);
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
         FrameBytes().le32(99).raw({0x50, 0, 0}), "link=0 cap=7 orig=7 proto=Unknown"},
        {"header only", LinkType::null(), FrameBytes().le32(2),
         "link=0 cap=4 orig=4 proto=Unknown"},
        {"3 bytes", LinkType::loop(), FrameBytes().raw({0, 0, 0}),
         "link=108 cap=3 orig=3 proto=Unknown"},
    });
}

TEST(Dissect, RawIpAndOtherLinks) {
    FrameBytes v6;
    v6.ipv6(59, kHost6A, kHost6B, 0);
    run_cases({
        {"Raw, nibble 5", LinkType::raw(), FrameBytes().raw({0x55, 1, 2, 3}),
         "link=101 cap=4 orig=4 proto=Unknown"},
        {"Raw, no bytes", LinkType::raw(), FrameBytes(), "link=101 cap=0 orig=0 proto=Unknown"},
        {"Raw IPv6", LinkType::raw(), v6,
         "link=101 cap=40 orig=40 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=59 ttl=64 "
         "ip_len=40 proto=IPv6"},
        {"IPv4 link given IPv6", LinkType::ipv4(), v6, "link=228 cap=40 orig=40 proto=Unknown"},
        {"IPv6 link", LinkType::ipv6(), v6,
         "link=229 cap=40 orig=40 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=59 ttl=64 "
         "ip_len=40 proto=IPv6"},
        {"IPv4 link", LinkType::ipv4(), FrameBytes().ipv4(47, kHostA, kHostB, 4).zeros(4),
         "link=228 cap=24 orig=24 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=47 ttl=64 ip_len=24 "
         "proto=IPv4"},
        {"Other(147)", LinkType::other(147),
         FrameBytes().ethernet(0x0800).ipv4(6, kHostA, kHostB, 0),
         "link=147 cap=34 orig=34 proto=Unknown"},
    });
}

TEST(Dissect, Ipv4) {
    run_cases({
        {"header cut at 19 bytes", LinkType::raw(),
         cut(FrameBytes().ipv4(6, kHostA, kHostB, 20), 19),
         "link=101 cap=19 orig=19 ipv=4 src=10.0.0.1 ip_proto=6 ttl=64 ip_len=40 proto=IPv4"},
        {"header cut at 9 bytes", LinkType::raw(), cut(FrameBytes().ipv4(6, kHostA, kHostB, 20), 9),
         "link=101 cap=9 orig=9 ipv=4 ttl=64 ip_len=40 proto=IPv4"},
        {"1 byte", LinkType::raw(), FrameBytes().u8(0x45),
         "link=101 cap=1 orig=1 ipv=4 proto=IPv4"},
        {"IHL below 5", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20).tcp(1, 2, 0, 0, 2, 0).patch(0, 0x44),
         "link=101 cap=40 orig=40 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=6 ttl=64 ip_len=40 "
         "proto=IPv4"},
        {"IHL below 5, ICMP keeps a flow", LinkType::raw(),
         FrameBytes().ipv4(1, kHostA, kHostB, 8).raw({8, 0, 0, 0, 0, 1, 0, 1}).patch(0, 0x43),
         "link=101 cap=28 orig=28 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=1 ttl=64 ip_len=28 flow "
         "dir=0 "
         "proto=IPv4"},
        {"options are skipped", LinkType::raw(),
         FrameBytes().ipv4(17, kHostA, kHostB, 12, 0, 0x1234, 8).udp(7, 9, 12).raw({1, 2, 3, 4}),
         "link=101 cap=40 orig=40 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=17 ttl=64 ip_len=40 "
         "sport=7 dport=9 "
         "udp_len=12 flow dir=0 proto=UDP info=\"7 \u2192 9 Len=4\""},
        {"options not all captured", LinkType::raw(),
         cut(FrameBytes().ipv4(17, kHostA, kHostB, 8, 0, 1, 8), 24),
         "link=101 cap=24 orig=24 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=17 ttl=64 ip_len=36 "
         "proto=IPv4"},
        {"second fragment", LinkType::raw(), FrameBytes().ipv4(6, kHostA, kHostB, 8, 185).zeros(8),
         "link=101 cap=28 orig=28 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=6 ttl=64 ip_len=28 "
         "frag=1480 proto=IPv4"},
        {"first fragment", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20, 0x2000).tcp(1234, 80, 1, 0, 0x02, 1024),
         "link=101 cap=40 orig=40 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=6 ttl=64 ip_len=40 "
         "frag=0 sport=1234 "
         "dport=80 flags=0x02 seq=1 ack=0 win=1024 flow dir=0 proto=TCP "
         "info=\"1234 \u2192 80 [SYN] Seq=1 Win=1024 Len=0\""},
        {"don't-fragment is not a fragment", LinkType::raw(),
         FrameBytes().ipv4(6, kHostB, kHostA, 20, 0x4000).tcp(80, 1234, 7, 2, 0x12, 512),
         "link=101 cap=40 orig=40 ipv=4 src=10.0.0.2 dst=10.0.0.1 ip_proto=6 ttl=64 ip_len=40 "
         "sport=80 "
         "dport=1234 flags=0x12 seq=7 ack=2 win=512 flow dir=1 proto=TCP "
         "info=\"80 \u2192 1234 [SYN, ACK] Seq=7 Ack=2 Win=512 Len=0\""},
        {"ICMP fragment gets a port-less flow", LinkType::raw(),
         FrameBytes().ipv4(1, kHostA, kHostB, 8, 100).zeros(8),
         "link=101 cap=28 orig=28 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=1 ttl=64 ip_len=28 "
         "frag=800 flow dir=0 "
         "proto=IPv4"},
        {"ESP: flow with ports 0", LinkType::raw(),
         FrameBytes().ipv4(50, kHostB, kHostA, 8).zeros(8),
         "link=101 cap=28 orig=28 ipv=4 src=10.0.0.2 dst=10.0.0.1 ip_proto=50 ttl=64 ip_len=28 "
         "flow dir=1 "
         "proto=IPv4"},
        {"TCP header under 4 bytes", LinkType::raw(),
         FrameBytes().ipv4(6, kHostA, kHostB, 20).raw({0, 1, 0}),
         "link=101 cap=23 orig=23 ipv=4 src=10.0.0.1 dst=10.0.0.2 ip_proto=6 ttl=64 ip_len=40 "
         "proto=IPv4"},
    });
}

TEST(Dissect, Ipv6) {
    FrameBytes nine_dest_opts;
    nine_dest_opts.ipv6(60, kHost6A, kHost6B, 80);
    for (int i = 0; i < 9; ++i) nine_dest_opts.ipv6_ext(i < 8 ? 60 : 17);
    nine_dest_opts.udp(1, 2, 8);

    run_cases({
        {"Hop-by-Hop before TCP", LinkType::raw(),
         FrameBytes().ipv6(0, kHost6A, kHost6B, 28).ipv6_ext(6).tcp(443, 50000, 9, 10, 0x18, 100),
         "link=101 cap=68 orig=68 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=6 ttl=64 "
         "ip_len=68 sport=443 "
         "dport=50000 flags=0x18 seq=9 ack=10 win=100 flow dir=0 proto=TCP "
         "info=\"443 \u2192 50000 [PSH, ACK] Seq=9 Ack=10 Win=100 Len=0\""},
        {"nine Destination Options headers", LinkType::raw(), nine_dest_opts,
         "link=101 cap=120 orig=120 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=60 ttl=64 "
         "ip_len=120 "
         "proto=IPv6"},
        {"ESP", LinkType::raw(), FrameBytes().ipv6(50, kHost6A, kHost6B, 8).zeros(8),
         "link=101 cap=48 orig=48 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=50 ttl=64 "
         "ip_len=48 flow dir=0 "
         "proto=IPv6"},
        {"No Next Header", LinkType::raw(), FrameBytes().ipv6(59, kHost6A, kHost6B, 0),
         "link=101 cap=40 orig=40 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=59 ttl=64 "
         "ip_len=40 proto=IPv6"},
        {"payload length 65535", LinkType::raw(), FrameBytes().ipv6(59, kHost6A, kHost6B, 65535),
         "link=101 cap=40 orig=40 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=59 ttl=64 "
         "ip_len=65535 "
         "proto=IPv6"},
        {"atomic fragment", LinkType::raw(),
         FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 0, false, 7).udp(1, 2, 8),
         "link=101 cap=56 orig=56 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=17 ttl=64 "
         "ip_len=56 frag=0 "
         "sport=1 dport=2 udp_len=8 flow dir=0 proto=UDP info=\"1 \u2192 2 Len=0\""},
        {"non-first fragment", LinkType::raw(),
         FrameBytes().ipv6(44, kHost6B, kHost6A, 16).ipv6_fragment(17, 3, true, 7).zeros(8),
         "link=101 cap=56 orig=56 ipv=6 src=2001:db8::2 dst=2001:db8::1 ip_proto=17 ttl=64 "
         "ip_len=56 frag=24 "
         "proto=IPv6"},
        {"fragment header cut at 3 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 3, true, 7), 43),
         "link=101 cap=43 orig=43 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=44 ttl=64 "
         "ip_len=56 proto=IPv6"},
        {"fragment header cut at 6 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(44, kHost6A, kHost6B, 16).ipv6_fragment(17, 3, true, 7), 46),
         "link=101 cap=46 orig=46 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=17 ttl=64 "
         "ip_len=56 proto=IPv6"},
        {"extension header cut at 1 byte", LinkType::raw(),
         cut(FrameBytes().ipv6(43, kHost6A, kHost6B, 8).ipv6_ext(6), 41),
         "link=101 cap=41 orig=41 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=43 ttl=64 "
         "ip_len=48 proto=IPv6"},
        {"extension length runs past the capture", LinkType::raw(),
         FrameBytes().ipv6(0, kHost6A, kHost6B, 8).u8(6).u8(200).zeros(6),
         "link=101 cap=48 orig=48 ipv=6 src=2001:db8::1 dst=2001:db8::2 ip_proto=6 ttl=64 "
         "ip_len=48 proto=IPv6"},
        {"fixed header cut at 30 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(6, kHost6A, kHost6B, 20), 30),
         "link=101 cap=30 orig=30 ipv=6 src=2001:db8::1 ip_proto=6 ttl=64 ip_len=60 proto=IPv6"},
        {"fixed header cut at 6 bytes", LinkType::raw(),
         cut(FrameBytes().ipv6(6, kHost6A, kHost6B, 20), 6),
         "link=101 cap=6 orig=6 ipv=6 ip_len=60 proto=IPv6"},
    });
}

TEST(Dissect, StartFields) {
    FrameBytes b;
    b.ethernet(0x0800).ipv4(6, kHostA, kHostB, 1480).tcp(1234, 80, 1, 1, 0x10, 100);
    b.zeros(96 - b.size());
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

    DissectedPacket whole = dissect(LinkType::ethernet(), b.frame());
    EXPECT_FALSE(whole.truncated);
    EXPECT_FALSE(whole.iface);
}

TEST(Dissect, FlowIdsMatchFlowKey) {
    FrameBytes request = FrameBytes().ipv4(6, kHostA, kHostB, 20).tcp(1234, 80, 0, 0, 0x02, 0);
    FrameBytes reply = FrameBytes().ipv4(6, kHostB, kHostA, 20).tcp(80, 1234, 0, 1, 0x12, 0);
    DissectedPacket a = dissect(LinkType::raw(), request.frame());
    DissectedPacket b = dissect(LinkType::raw(), reply.frame());
    EXPECT_EQ(a.flow_id, 0x02b89248af7c186cULL);
    EXPECT_EQ(a.direction, 0);
    EXPECT_EQ(b.flow_id, a.flow_id);
    EXPECT_EQ(b.direction, 1);

    FrameBytes ping = FrameBytes().ipv6(58, kHost6A, kHost6B, 8).raw({128, 0, 0, 0, 0, 1, 0, 1});
    DissectedPacket p = dissect(LinkType::raw(), ping.frame());
    auto a6 = IpAddress::v6(kHost6A);
    auto b6 = IpAddress::v6(kHost6B);
    EXPECT_EQ(p.flow_id, flow_key(a6, 0, b6, 0, 58).flow_id);
}

TEST(Dissect, FragmentRecord) {
    Dissection v4 = dissect_with_fragment(
        LinkType::raw(),
        FrameBytes().ipv4(17, kHostA, kHostB, 8, 0x2000 | 3, 0xBEEF).zeros(8).frame());
    ASSERT_TRUE(v4.fragment);
    EXPECT_EQ(v4.fragment->identification, 0xBEEFu);
    EXPECT_EQ(v4.fragment->offset_units, 3);
    EXPECT_TRUE(v4.fragment->more_fragments);
    EXPECT_EQ(v4.fragment->src, IpAddress::v4(kHostA));
    EXPECT_EQ(v4.fragment->dst, IpAddress::v4(kHostB));
    EXPECT_EQ(v4.packet.frag_offset, 24);

    Dissection v6 =
        dissect_with_fragment(LinkType::raw(), FrameBytes()
                                                   .ipv6(44, kHost6A, kHost6B, 16)
                                                   .ipv6_fragment(17, 0, false, 0xDEADBEEF)
                                                   .udp(1, 2, 8)
                                                   .frame());
    ASSERT_TRUE(v6.fragment);
    EXPECT_EQ(v6.fragment->identification, 0xDEADBEEFu);
    EXPECT_EQ(v6.fragment->offset_units, 0);
    EXPECT_FALSE(v6.fragment->more_fragments);

    EXPECT_FALSE(dissect_with_fragment(
                     LinkType::raw(), FrameBytes().ipv4(17, kHostA, kHostB, 8).udp(1, 2, 8).frame())
                     .fragment);
}

// Every prefix of every fixture, read as every link type: nothing may read
// past the captured bytes (the sanitizer build checks), and every record has
// a label and its own captured length.
TEST(Dissect, EveryPrefixUnderEveryLinkType) {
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
    const LinkType links[] = {LinkType::ethernet(), LinkType::linux_sll(), LinkType::linux_sll2(),
                              LinkType::null(),     LinkType::loop(),      LinkType::raw(),
                              LinkType::ipv4(),     LinkType::ipv6(),      LinkType::other(9)};
    for (const auto& fixture : fixtures) {
        for (std::size_t n = 0; n <= fixture.size(); ++n) {
            FrameBytes prefix = cut(fixture, n);
            for (LinkType link : links) {
                DissectedPacket p = dissect(link, prefix.frame(1500));
                EXPECT_FALSE(p.proto.empty());
                EXPECT_EQ(p.cap_len, n);
                EXPECT_EQ(p.link_type, link.number());
            }
        }
    }
}

}  // namespace
}  // namespace tavro::decode
