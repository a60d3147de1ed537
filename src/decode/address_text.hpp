#pragma once
// Text forms of link and IP addresses, built into inline buffers.
//
// IPv6 follows RFC 5952 and uses the dotted tail only for IPv4-mapped
// addresses (::ffff:0:0/96); inet_ntop also dots ::a.b.c.d, which we do not.

#include <array>
#include <cstdint>

#include "decode/inline_text.hpp"

namespace tavro::decode {

using MacText = InlineText<17>;  // "aa:bb:cc:dd:ee:ff"
using IpText = InlineText<39>;   // eight full groups of an IPv6 address

MacText format_mac(const std::array<std::uint8_t, 6>& mac);
IpText format_ipv4(const std::array<std::uint8_t, 4>& addr);
IpText format_ipv6(const std::array<std::uint8_t, 16>& addr);

// Appends the dotted form of addr to out.
template <std::size_t N>
void append_ipv4(InlineText<N>& out, const std::array<std::uint8_t, 4>& addr) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out.push_back('.');
        out.append_dec(addr[i]);
    }
}

}  // namespace tavro::decode
