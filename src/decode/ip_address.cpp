/*
 * Builds, parses, inspects and formats IP addresses kept as a family tag plus an array of 16
 * octets. v4 and v6 build an address from raw octets, and parse builds one from text with
 * inet_pton. folded turns an IPv4-mapped IPv6 address into the plain IPv4 one. to_text formats by
 * family, reading only the first four octets for IPv4.
 */
#include "decode/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tavro::decode {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
    IpAddress a;
    a.family_ = Family::V4;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddress a;
    a.family_ = Family::V6;
    a.octets_ = octets;
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; an address text is short.
    if (text.empty() || text.size() > 64) return std::nullopt;
    // 64 characters plus the terminator fit in 65 bytes, so the size check above guarantees room.
    char buf[65];
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = '\0';
    std::array<std::uint8_t, 16> octets{};
    if (inet_pton(AF_INET, buf, octets.data()) == 1) return v4({octets[0], octets[1], octets[2], octets[3]});
    if (inet_pton(AF_INET6, buf, octets.data()) == 1) return v6(octets);
    return std::nullopt;
}

bool IpAddress::is_unspecified() const {
    return std::all_of(octets_.begin(), octets_.end(), [](std::uint8_t b) { return b == 0; });
}

IpAddress IpAddress::folded() const {
    if (is_v4()) return *this;
    bool mapped = std::all_of(octets_.begin(), octets_.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  octets_[10] == 0xFF && octets_[11] == 0xFF;
    if (!mapped) return *this;
    return v4({octets_[12], octets_[13], octets_[14], octets_[15]});
}

IpText IpAddress::to_text() const {
    if (is_v4()) return format_ipv4({octets_[0], octets_[1], octets_[2], octets_[3]});
    return format_ipv6(octets_);
}

}  // namespace tavro::decode
