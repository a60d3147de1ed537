#pragma once
// Text forms of link and IP addresses, built into inline buffers.
//
// IPv6 follows RFC 5952 and uses the dotted tail only for IPv4-mapped
// addresses (::ffff:0:0/96); inet_ntop also dots ::a.b.c.d, which we do not.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "dissect/inline_text.hpp"

namespace tavro::dissect {

using MacText = InlineText<17>;  // "aa:bb:cc:dd:ee:ff"
using IpText = InlineText<39>;   // eight full groups of an IPv6 address

using MacBytes = std::span<const std::uint8_t, 6>;
using Ipv4Bytes = std::span<const std::uint8_t, 4>;
using Ipv6Bytes = std::span<const std::uint8_t, 16>;

MacText format_mac(MacBytes mac);
IpText format_ipv4(Ipv4Bytes addr);
IpText format_ipv6(Ipv6Bytes addr);

// The longest text of each form.
inline constexpr std::size_t kMacChars = 17;
inline constexpr std::size_t kMaxIpv4Chars = 15;
inline constexpr std::size_t kMaxIpv6Chars = 39;

// Write the text at out, which has room for its longest form, and return its end.
char* write_mac(char* out, MacBytes mac);
char* write_ipv4(char* out, Ipv4Bytes addr);
char* write_ipv6(char* out, Ipv6Bytes addr);

// Appends the text form to a text under construction.
template <std::size_t N>
void append_mac(InlineText<N>& out, MacBytes mac) {
    out.template append_built<kMacChars>([&](char* at) { return write_mac(at, mac); });
}
template <std::size_t N>
void append_ipv4(InlineText<N>& out, Ipv4Bytes addr) {
    out.template append_built<kMaxIpv4Chars>([&](char* at) { return write_ipv4(at, addr); });
}
template <std::size_t N>
void append_ipv6(InlineText<N>& out, Ipv6Bytes addr) {
    out.template append_built<kMaxIpv6Chars>([&](char* at) { return write_ipv6(at, addr); });
}

}  // namespace tavro::dissect
