#pragma once
// A 16-byte UUID; segment ids are version 7 (a millisecond timestamp
// followed by random bits), so they sort roughly by creation time.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

namespace tavro::trace {

class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A version 7 UUID for the wall clock now.
    static Uuid now_v7();
    // A version 7 UUID for `unix_ms` (clamped to the 48-bit field) with the
    // 74 bits of `random` that the layout leaves after version and variant.
    static Uuid v7_from_parts(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random);

    const Bytes& bytes() const { return bytes_; }
    constexpr std::uint8_t version() const { return bytes_[6] >> 4; }

    // Lower-case hyphenated form, 8-4-4-4-12.
    std::string to_string() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace tavro::trace

template <>
struct fmt::formatter<tavro::trace::Uuid> : fmt::formatter<std::string> {
    auto format(const tavro::trace::Uuid& u, format_context& ctx) const {
        return fmt::formatter<std::string>::format(u.to_string(), ctx);
    }
};
