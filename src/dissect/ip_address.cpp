/*
 * Builds and reads IpAddress values. v4 and v6 copy raw octets into the sixteen-byte array, and
 * parse picks between them through inet_pton. is_unspecified, folded and to_text read those octets
 * back.
 */
#include "dissect/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tavro::dissect {

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> octets) {
    IpAddress a;
    a.family_ = Family::V4;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    return a;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> octets) {
    IpAddress a;
    a.family_ = Family::V6;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; an address text is short.
    // A NUL would end the text early for inet_pton and pass a prefix.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char buf[65];
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = '\0';
    std::array<std::uint8_t, 16> octets{};
    if (inet_pton(AF_INET, buf, octets.data()) == 1) return v4(std::span(octets).first<4>());
    if (inet_pton(AF_INET6, buf, octets.data()) == 1) return v6(octets);
    return std::nullopt;
}

bool IpAddress::is_unspecified() const {
    // Scans all sixteen bytes, which gives the right answer for IPv4 only because its last twelve
    // stay zero.
    return std::all_of(octets_.begin(), octets_.end(), [](std::uint8_t b) { return b == 0; });
}

IpAddress IpAddress::folded() const {
    if (is_v4()) return *this;
    bool mapped =
        std::all_of(octets_.begin(), octets_.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        octets_[10] == 0xFF && octets_[11] == 0xFF;
    if (!mapped) return *this;
    return v4(std::span(octets_).subspan<12, 4>());
}

IpText IpAddress::to_text() const {
    if (is_v4()) return format_ipv4(std::span(octets_).first<4>());
    return format_ipv6(octets_);
}

}  // namespace tavro::dissect
