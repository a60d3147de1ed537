/*
 * Checks the libpcap filter text that filter_expression builds from a link type, an agent address
 * list and a port. It covers the exact string for Ethernet and for other link types, how hosts are
 * ordered and folded, and the refusal of an empty list or one that is too long. It also checks
 * that libpcap compiles every accepted result within 4096 instructions. The result tests false on
 * refusal, and its error() carries a category, an optional errno and a detail message; both sides
 * are read here.
 */
#include "helper/filter_expression.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

namespace tavro::helper::filter {
namespace {

using dissect::IpAddress;

// Parses each text with IpAddress::parse and dereferences the result without checking it, so every
// literal passed here must be a valid address; the list keeps the order given.
std::vector<IpAddress> addrs(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> out;
    for (const char* t : texts) out.push_back(*IpAddress::parse(t));
    return out;
}

const std::string kMatch10005 =
    "((host 10.0.0.5) and (port 2300 or (ip[6:2] & 0x1fff != 0) or (ip6[6] = 44 or ip6[6] = 0 or "
    "ip6[6] = 43 or ip6[6] = 60 or ip6[6] = 50 or ip6[6] = 51)))";

// On link type 1 the match appears three times, each copy nested behind one more vlan keyword, so
// untagged, single-tagged and double-tagged frames are all tested under one outer not.
TEST(FilterExpression, EthernetLooksInsideTwoVlanTags) {
    EXPECT_EQ(filter_expression(1, addrs({"10.0.0.5"}), 2300),
              "not (((host 10.0.0.5) and (port 2300 or (ip[6:2] & 0x1fff != 0) or (ip6[6] = 44 or "
              "ip6[6] = 0 or "
              "ip6[6] = 43 or ip6[6] = 60 or ip6[6] = 50 or ip6[6] = 51))) or (vlan and (((host "
              "10.0.0.5) and "
              "(port 2300 or (ip[6:2] & 0x1fff != 0) or (ip6[6] = 44 or ip6[6] = 0 or ip6[6] = 43 "
              "or ip6[6] = 60 "
              "or ip6[6] = 50 or ip6[6] = 51))) or (vlan and ((host 10.0.0.5) and (port 2300 or "
              "(ip[6:2] & "
              "0x1fff != 0) or (ip6[6] = 44 or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 60 or ip6[6] "
              "= 50 or "
              "ip6[6] = 51)))))))");
}

TEST(FilterExpression, OtherLinkTypesTestTheMatchOnce) {
    // None of these link numbers gets vlan nesting; streaming the link number names the failing
    // case in the message.
    for (std::uint16_t link : {0, 101, 108, 113, 228, 229, 276}) {
        EXPECT_EQ(filter_expression(link, addrs({"10.0.0.5"}), 2300), "not " + kMatch10005) << link;
    }
}

TEST(FilterExpression, HostsInOrderMappedFoldedPortInDecimal) {
    EXPECT_EQ(filter_expression(0, addrs({"127.0.0.1", "::1", "::ffff:10.0.0.5"}), 0),
              "not ((host 127.0.0.1 or host ::1 or host 10.0.0.5) and (port 0 or (ip[6:2] & 0x1fff "
              "!= 0) or "
              "(ip6[6] = 44 or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 60 or ip6[6] = 50 or ip6[6] = "
              "51)))");
}

// An empty list and a nine-address list both fail with UnsupportedInterface and no errno; dropping
// back to eight addresses succeeds, so eight is the inclusive limit.
TEST(FilterExpression, RefusesEmptyAndMoreThanEight) {
    const auto empty = filter_expression(1, {}, 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().category.kind(), helper_protocol::ErrorCategory::UnsupportedInterface);
    EXPECT_FALSE(empty.error().sys_errno);
    EXPECT_EQ(empty.error().detail,
              "kernel packet filter: agent address list is empty: the kernel filter would reject "
              "nothing. "
              "Refusing to capture unfiltered \u2014 the agent republishes captured packets from "
              "this host, so "
              "an unfiltered capture feeds back on itself");
    std::vector<IpAddress> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back(*IpAddress::parse(fmt::format("10.0.0.{}", i)));
    const auto too_many = filter_expression(1, nine, 1);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().category.kind(),
              helper_protocol::ErrorCategory::UnsupportedInterface);
    EXPECT_EQ(
        too_many.error().detail,
        "kernel packet filter: 9 agent addresses exceeds the 8 whose compiled filter still fits in "
        "BPF_MAXINSNS. Refusing to capture unfiltered \u2014 the agent republishes captured "
        "packets from "
        "this host, so an unfiltered capture feeds back on itself");
    nine.pop_back();
    EXPECT_TRUE(filter_expression(1, nine, 1));
}

// libpcap compiles every expression it will be given, on each link type the
// helper reports; the largest is eight IPv6 hosts inside two VLAN tags.
TEST(FilterExpression, CompilesWithLibpcapOnEveryLinkType) {
    // Three lists: one IPv4 host, IPv4 and IPv6 loopback together, and eight IPv6 hosts, the
    // largest list the limit allows.
    const std::vector<std::vector<IpAddress>> lists = {
        addrs({"10.0.0.5"}),
        addrs({"127.0.0.1", "::1"}),
        addrs({"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4",
               "fe80::1234:5678:9abc:def0", "2001:db8:ffff:ffff:ffff:ffff:ffff:fff1", "::2",
               "2001:db8:1:2:3:4:5:6"}),
    };
    // A dead handle refuses the raw-IP number 101; 12 is the same link layer.
    for (int link : {1, 0, 12, 108, 113, 228, 229, 276}) {
        // A dead handle with snaplen 262144 lets filters be compiled for a link type without
        // opening any interface.
        pcap_t* dead = pcap_open_dead(link, 262144);
        ASSERT_NE(dead, nullptr) << link;
        // The handle is opened with 12, but filter_expression is given 101, the number the helper
        // reports for that link layer.
        const std::uint16_t reported = link == 12 ? 101 : static_cast<std::uint16_t>(link);
        for (const auto& list : lists) {
            const auto expr = filter_expression(reported, list, 2300);
            ASSERT_TRUE(expr);
            bpf_program program{};
            // Optimization on and netmask 0; on failure the message shows libpcap's error text and
            // the full expression.
            const int rc = pcap_compile(dead, &program, expr->c_str(), 1, 0);
            EXPECT_EQ(rc, 0) << "link " << link << ": " << pcap_geterr(dead) << "\n" << *expr;
            if (rc == 0) {
                // The compiled program must stay within 4096 instructions; the code is freed only
                // when the compile succeeded.
                EXPECT_LE(program.bf_len, 4096u);
                pcap_freecode(&program);
            }
        }
        pcap_close(dead);
    }
}

}  // namespace
}  // namespace tavro::helper::filter
