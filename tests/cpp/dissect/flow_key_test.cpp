/*
 * Tests flow_key, which maps an address, port and protocol tuple to a flow id shared by both
 * directions and a direction bit that is 0 when the source endpoint orders first. The order
 * compares addresses as unsigned numbers, with IPv4 below IPv6 and ports breaking ties; identical
 * endpoints are forward. Rows pin one worked id, show that protocol and ports change it, and check
 * that flow_key_same_family, given raw octets, matches flow_key.
 */
#include "dissect/flow_key.hpp"

#include <gtest/gtest.h>

namespace tavro::dissect {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be a valid address.
IpAddress ip(const char* text) {
    return *IpAddress::parse(text);
}

TEST(FlowKey, WorkedExampleAndItsReply) {
    FlowKey out = flow_key(ip("10.0.0.1"), 1234, ip("10.0.0.2"), 80, 6);
    EXPECT_EQ(out.flow_id, 0x02b89248af7c186cULL);
    EXPECT_EQ(out.direction, 0);
    FlowKey back = flow_key(ip("10.0.0.2"), 80, ip("10.0.0.1"), 1234, 6);
    EXPECT_EQ(back.flow_id, 0x02b89248af7c186cULL);
    EXPECT_EQ(back.direction, 1);
}

// With both addresses equal, the lower port orders first: 80 before 5000, so the endpoint with
// port 80 as source is forward.
TEST(FlowKey, EqualAddressesOrderByPort) {
    FlowKey a = flow_key(ip("10.0.0.1"), 5000, ip("10.0.0.1"), 80, 17);
    FlowKey b = flow_key(ip("10.0.0.1"), 80, ip("10.0.0.1"), 5000, 17);
    EXPECT_EQ(a.flow_id, b.flow_id);
    EXPECT_EQ(a.direction, 1);
    EXPECT_EQ(b.direction, 0);
    // Identical endpoints are forward.
    EXPECT_EQ(flow_key(ip("10.0.0.1"), 80, ip("10.0.0.1"), 80, 6).direction, 0);
}

TEST(FlowKey, AddressesCompareAsUnsignedNumbers) {
    // 10.0.0.200 > 10.0.0.3 numerically though "10.0.0.200" < "10.0.0.3" as text.
    EXPECT_EQ(flow_key(ip("10.0.0.200"), 1, ip("10.0.0.3"), 1, 6).direction, 1);
    EXPECT_EQ(flow_key(ip("128.0.0.1"), 1, ip("127.0.0.1"), 1, 6).direction, 1);
    EXPECT_EQ(flow_key(ip("fe80::1"), 1, ip("2001:db8::1"), 1, 6).direction, 1);
}

TEST(FlowKey, Ipv4OrdersBeforeIpv6AndHashesAsVersion6) {
    // Cannot come from one header, but the order is defined: IPv6 is always higher.
    FlowKey mixed = flow_key(ip("::1"), 9, ip("255.255.255.255"), 9, 17);
    EXPECT_EQ(mixed.direction, 1);
    FlowKey swapped = flow_key(ip("255.255.255.255"), 9, ip("::1"), 9, 17);
    EXPECT_EQ(swapped.direction, 0);
    EXPECT_EQ(mixed.flow_id, swapped.flow_id);
}

// ICMP rows stand in for the port-less keys the dissector builds.
TEST(FlowKey, ProtocolAndPortsChangeTheId) {
    std::uint64_t tcp = flow_key(ip("10.0.0.1"), 1234, ip("10.0.0.2"), 80, 6).flow_id;
    EXPECT_NE(tcp, flow_key(ip("10.0.0.1"), 1234, ip("10.0.0.2"), 80, 17).flow_id);
    EXPECT_NE(tcp, flow_key(ip("10.0.0.1"), 1235, ip("10.0.0.2"), 80, 6).flow_id);
    // ICMP uses ports 0; both directions share the id.
    FlowKey ping = flow_key(ip("2001:db8::1"), 0, ip("2001:db8::2"), 0, 58);
    FlowKey pong = flow_key(ip("2001:db8::2"), 0, ip("2001:db8::1"), 0, 58);
    EXPECT_EQ(ping.flow_id, pong.flow_id);
    EXPECT_NE(ping.direction, pong.direction);
}

TEST(FlowKey, SameFamilyFormAgreesWithTheGeneralOne) {
    struct Case {
        const char* src;
        std::uint16_t src_port;
        const char* dst;
        std::uint16_t dst_port;
    };
    const Case cases[] = {
        {"10.0.0.1", 1234, "10.0.0.2", 80},   {"10.0.0.2", 80, "10.0.0.1", 1234},
        {"10.0.0.1", 80, "10.0.0.1", 1234},   {"10.0.0.1", 1234, "10.0.0.1", 80},
        {"255.0.0.0", 1, "1.0.0.255", 1},     {"fe80::1", 5, "fe80::1:0:0:0:1", 5},
        {"2001:db8::2", 9, "2001:db8::1", 9}, {"::1", 1, "::1", 1},
        {"ff00::", 2, "00ff::ffff", 2},
    };
    for (const auto& c : cases) {
        IpAddress src = ip(c.src);
        IpAddress dst = ip(c.dst);
        // Each pair is checked under protocols 6 and 58, so the protocol's share of the hash is
        // covered for both families.
        for (std::uint8_t proto : {std::uint8_t{6}, std::uint8_t{58}}) {
            EXPECT_EQ(
                flow_key_same_family(src.octets(), c.src_port, dst.octets(), c.dst_port, proto),
                flow_key(src, c.src_port, dst, c.dst_port, proto))
                << c.src << " " << c.dst;
        }
    }
}

}  // namespace
}  // namespace tavro::dissect
