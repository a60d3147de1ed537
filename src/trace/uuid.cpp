/*
 * Builds version 7 UUIDs and prints them. v7_from_parts writes a clamped millisecond time into the
 * first six bytes, fills the other ten from the random bytes, then sets the version and variant
 * bits. now_v7 supplies the wall clock and bytes from std::random_device.
 */
#include "trace/uuid.hpp"

#include <chrono>
#include <random>

namespace tavro::trace {

Uuid Uuid::v7_from_parts(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
    // Times before the epoch become 0 and times past 2^48 - 1 ms become that maximum.
    constexpr std::int64_t kMaxMs = (std::int64_t{1} << 48) - 1;
    const auto ms =
        static_cast<std::uint64_t>(unix_ms < 0 ? 0 : (unix_ms > kMaxMs ? kMaxMs : unix_ms));
    Bytes b{};
    // The time is stored big-endian, so 0x0123456789AB gives the bytes 01 23 45 67 89 AB.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
    b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // RFC 9562 variant
    return Uuid(b);
}

Uuid Uuid::now_v7() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Segments are created rarely; the OS entropy source each time keeps
    // ids unique across processes without a seeded generator to manage.
    std::random_device rd;
    std::array<std::uint8_t, 10> random{};
    // Each rd() value gives its low 16 bits to two bytes, so five calls fill all ten.
    for (std::size_t i = 0; i < random.size(); i += 2) {
        const auto r = rd();
        random[i] = static_cast<std::uint8_t>(r);
        random[i + 1] = static_cast<std::uint8_t>(r >> 8);
    }
    return v7_from_parts(static_cast<std::int64_t>(ms), random);
}

std::string Uuid::to_string() const {
    const Bytes& b = bytes_;
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
        "02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
}

}  // namespace tavro::trace
