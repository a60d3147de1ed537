#include "dissect/address_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavro::dissect {
namespace {

std::array<std::uint8_t, 16> v6(const char* text) {
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

using Mac = std::array<std::uint8_t, 6>;
using V4 = std::array<std::uint8_t, 4>;

TEST(AddressText, Mac) {
    EXPECT_EQ(format_mac(Mac{0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}), "00:1a:2b:c3:d4:ff");
    EXPECT_EQ(format_mac(Mac{0, 0, 0, 0, 0, 0}), "00:00:00:00:00:00");
}

TEST(AddressText, Ipv4) {
    EXPECT_EQ(format_ipv4(V4{10, 0, 0, 1}), "10.0.0.1");
    EXPECT_EQ(format_ipv4(V4{255, 255, 255, 255}), "255.255.255.255");
    EXPECT_EQ(format_ipv4(V4{0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(format_ipv4(V4{192, 168, 100, 9}), "192.168.100.9");
    EXPECT_EQ(format_ipv4(V4{1, 22, 100, 99}), "1.22.100.99");
}

TEST(AddressText, AppendsIntoLongerTexts) {
    // Appending where little room is left must cut, not overflow.
    InlineText<20> t("abcdefgh ");
    append_ipv4(t, V4{255, 255, 255, 255});
    EXPECT_EQ(t, "abcdefgh 255.255.255");
    InlineText<40> mac("at ");
    append_mac(mac, Mac{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(mac, "at 01:02:03:04:05:06");
}

TEST(AddressText, Ipv6Rfc5952) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays 0
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run wins
        {"2001:0DB8:000A::00FF", "2001:db8:a::ff"},        // lower case, no leading zeros
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},  // IPv4-mapped: dotted
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::1.2.3.4", "::102:304"},  // IPv4-compatible: not dotted
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"::ffff:1:2", "::ffff:0.1.0.2"},
        {"0:0:0:0:0:fffe:a00:1", "::fffe:a00:1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"0:1:0:0:0:0:0:0", "0:1::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        // Short last groups after full ones: the text must not spill past its buffer.
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:f", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:f"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:0"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:fff:ff", "ffff:ffff:ffff:ffff:ffff:ffff:fff:ff"},
        {"ffff:ffff:ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff:ffff:ffff::"},
        {"ffff:ffff:ffff:ffff:ffff::f", "ffff:ffff:ffff:ffff:ffff::f"},
        {"ffff:0:ffff:0:ffff:0:ffff:0", "ffff:0:ffff:0:ffff:0:ffff:0"},
        {"abc:0:0:1:0:0:0:0", "abc:0:0:1::"},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
    };
    for (const auto& c : cases) {
        IpText t = format_ipv6(v6(c.input));
        EXPECT_EQ(t, c.expected) << c.input;
        EXPECT_EQ(t.size(), std::string_view(c.expected).size()) << c.input;
    }
}

// Every mix of group lengths (0, f, ff, fff, ffff in each of the eight
// groups) against inet_ntop, which agrees with RFC 5952 except for the
// dotted forms it also uses for ::a.b.c.d; those are left to the table above.
TEST(AddressText, Ipv6AgreesWithInetNtopOnEveryGroupLengthMix) {
    const std::uint16_t lengths[] = {0x0, 0xf, 0xff, 0xfff, 0xffff};
    std::array<std::uint8_t, 16> addr{};
    char expected[INET6_ADDRSTRLEN];
    int checked = 0;
    for (int code = 0; code < 390625; ++code) {
        int rest = code;
        for (int g = 0; g < 8; ++g, rest /= 5) {
            std::uint16_t v = lengths[rest % 5];
            addr[2 * g] = static_cast<std::uint8_t>(v >> 8);
            addr[2 * g + 1] = static_cast<std::uint8_t>(v);
        }
        bool leading_zeros =
            std::all_of(addr.begin(), addr.begin() + 10, [](std::uint8_t b) { return b == 0; });
        if (leading_zeros) continue;
        ASSERT_NE(inet_ntop(AF_INET6, addr.data(), expected, sizeof expected), nullptr);
        IpText t = format_ipv6(addr);
        ASSERT_EQ(t.view(), std::string_view(expected));
        ++checked;
    }
    EXPECT_GT(checked, 300000);
}

TEST(AddressText, Ipv6LongestTextFits) {
    IpText t = format_ipv6(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
    EXPECT_EQ(t.size(), IpText::capacity);
}

}  // namespace
}  // namespace tavro::dissect
