#pragma once
// An IPv4 or IPv6 address held as its octets in network order: the raw flow
// endpoints of a dissection and the agent filter's address list.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "dissect/address_text.hpp"

namespace tavro::dissect {

class IpAddress {
  public:
    enum class Family : std::uint8_t { V4, V6 };

    static IpAddress v4(std::span<const std::uint8_t, 4> octets);
    static IpAddress v6(std::span<const std::uint8_t, 16> octets);
    // Parses dotted IPv4 or any textual IPv6 form; nothing for other text.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return family_ == Family::V4; }
    // 4 or 16 octets, network order.
    std::span<const std::uint8_t> octets() const { return {octets_.data(), is_v4() ? 4u : 16u}; }

    // 0.0.0.0 or ::.
    bool is_unspecified() const;
    // ::ffff:a.b.c.d becomes a.b.c.d; any other address is returned as is.
    IpAddress folded() const;
    IpText to_text() const;

    // Every IPv4 address orders before every IPv6 address; within a family the
    // octets compare as an unsigned big-endian number.
    friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
        if (a.family_ != b.family_) return a.family_ <=> b.family_;
        return std::memcmp(a.octets_.data(), b.octets_.data(), a.octets_.size()) <=> 0;
    }
    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family_ == b.family_ && a.octets_ == b.octets_;
    }

  private:
    IpAddress() = default;
    // IPv4 keeps its octets in the first four bytes and zeros after them, so
    // the whole array compares correctly within a family.
    std::array<std::uint8_t, 16> octets_{};
    Family family_ = Family::V4;
};

}  // namespace tavro::dissect
