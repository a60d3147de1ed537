/*
 * Checks how AgentFilter::from_addrs turns a list of agent addresses and one port into a filter,
 * and how matches judges a dissected packet against it. Construction fails with a typed error
 * whose kind and message are both pinned: Empty for no addresses, Wildcard for a wildcard address.
 * On success, IPv4-mapped IPv6 addresses fold to plain IPv4 and repeats are dropped, keeping
 * first-seen order. A packet matches only when one of its sides carries both the agent port and an
 * agent address.
 */
#include "decode/agent_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavro::decode {
namespace {

dissect::IpAddress ip(const char* text) {
    return *dissect::IpAddress::parse(text);
}

TEST(AgentFilter, EmptyListIsRefused) {
    auto f = AgentFilter::from_addrs({}, 2300);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), AgentFilterError::Kind::Empty);
    EXPECT_EQ(f.error().message(), "agent address list is empty: the filter would match nothing");
}

TEST(AgentFilter, FoldsMappedAddressesAndDropsDuplicates) {
    std::vector<dissect::IpAddress> given = {ip("127.0.0.1"), ip("::ffff:127.0.0.1"),
                                             ip("127.0.0.1"), ip("::1")};
    auto f = AgentFilter::from_addrs(given, 2300);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->addrs().size(), 2u);
    EXPECT_EQ(f->addrs()[0], ip("127.0.0.1"));
    EXPECT_TRUE(f->addrs()[0].is_v4());
    EXPECT_EQ(f->addrs()[1], ip("::1"));
    EXPECT_EQ(f->port(), 2300);
}

TEST(AgentFilter, WildcardsAreRefused) {
    struct Case {
        std::vector<const char*> addrs;
        const char* refused;
    };
    const Case cases[] = {
        {{"::1", "0.0.0.0"}, "0.0.0.0"},
        {{"::"}, "::"},
        // The IPv4 wildcard written as a mapped address is still a wildcard.
        {{"10.0.0.1", "::ffff:0.0.0.0"}, "::ffff:0.0.0.0"},
    };
    // The message quotes the refused address as written, not its folded form, and a wildcard after
    // a valid address still refuses the whole list.
    for (const auto& c : cases) {
        std::vector<dissect::IpAddress> given;
        for (const char* a : c.addrs) given.push_back(ip(a));
        auto f = AgentFilter::from_addrs(given, 2300);
        ASSERT_FALSE(f) << c.refused;
        EXPECT_EQ(f.error().kind(), AgentFilterError::Kind::Wildcard);
        EXPECT_EQ(f.error().message(), std::string("agent address ") + c.refused +
                                           " is a wildcard bind address; no captured packet "
                                           "carries it \u2014 pass the concrete "
                                           "addresses the agent is reachable on");
    }
}

// Addresses are stored as text, so matches has to parse them; a field given as nullopt stays unset
// on the packet.
dissect::DissectedPacket packet(std::optional<const char*> src, std::optional<std::uint16_t> sport,
                                std::optional<const char*> dst,
                                std::optional<std::uint16_t> dport) {
    dissect::DissectedPacket p;
    if (src) p.src_ip = dissect::IpText(*src);
    if (dst) p.dst_ip = dissect::IpText(*dst);
    p.src_port = sport;
    p.dst_port = dport;
    return p;
}

TEST(AgentFilter, Matches) {
    std::vector<dissect::IpAddress> given = {ip("127.0.0.1"), ip("2001:db8::7")};
    auto f = AgentFilter::from_addrs(given, 2300);
    ASSERT_TRUE(f);
    struct Case {
        const char* name;
        dissect::DissectedPacket p;
        bool matches;
    };
    const Case cases[] = {
        {"from the agent", packet("127.0.0.1", 2300, "10.0.0.9", 40000), true},
        {"to the agent", packet("10.0.0.9", 40000, "127.0.0.1", 2300), true},
        {"other port", packet("127.0.0.1", 2301, "10.0.0.9", 80), false},
        {"agent port, other host", packet("10.0.0.8", 2300, "10.0.0.9", 80), false},
        {"port on one side, address on the other", packet("10.0.0.8", 2300, "127.0.0.1", 80),
         false},
        {"ipv6 agent", packet("2001:db8::7", 2300, "2001:db8::1", 5555), true},
        {"mapped source compares as ipv4", packet("::ffff:127.0.0.1", 2300, "::1", 5555), true},
        {"no ports (ARP)", packet("127.0.0.1", std::nullopt, "127.0.0.1", std::nullopt), false},
        {"no addresses", packet(std::nullopt, 2300, std::nullopt, 2300), false},
        {"unparsable address", packet("not an address", 2300, "10.0.0.9", 1), false},
        {"ipv4-compatible is not mapped", packet("::127.0.0.1", 2300, "10.0.0.9", 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(f->matches(c.p), c.matches) << c.name;
}

}  // namespace
}  // namespace tavro::decode
