/*
 * Checks Uuid's version 7 layout: a 48-bit millisecond time in the first six bytes, the version
 * and variant bits, and random bits everywhere else. v7_from_parts builds a UUID from a given time
 * and random bytes, while now_v7 uses the clock and fresh random bits.
 */
#include "trace/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tavro::trace {
namespace {

// Reads bytes 0 to 5 big-endian; for example, the first test's UUID gives back 0x0123456789AB.
std::uint64_t ms_of(const Uuid& u) {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes()[i];
    return ms;
}

TEST(Uuid, V7LayoutFromParts) {
    const std::array<std::uint8_t, 10> random{0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // With all-ones random bits only the fixed bits show: the version turns an 'f' into '7' and
    // the variant turns an 'f' into 'b'. With zeros the same bits show as '7000' and '8000'.
    const Uuid u = Uuid::v7_from_parts(0x0123456789AB, random);
    EXPECT_EQ(u.to_string(), "01234567-89ab-7fff-bfff-ffffffffffff");
    EXPECT_EQ(u.version(), 7);

    const std::array<std::uint8_t, 10> zeros{};
    EXPECT_EQ(Uuid::v7_from_parts(1, zeros).to_string(), "00000000-0001-7000-8000-000000000000");
    // Times outside the 48-bit field are clamped, never wrapped.
    EXPECT_EQ(ms_of(Uuid::v7_from_parts(-5, zeros)), 0u);
    EXPECT_EQ(ms_of(Uuid::v7_from_parts(std::int64_t{1} << 50, zeros)),
              (std::uint64_t{1} << 48) - 1);
}

TEST(Uuid, NowV7CarriesTheClockAndRandomBits) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid u = Uuid::now_v7();
        EXPECT_EQ(u.version(), 7);
        // The top two bits of byte 8 must be binary 10, which is the variant.
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        seen.insert(u);
    }
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // A thousand distinct values show that the UUIDs made in the loop never repeat.
    EXPECT_EQ(seen.size(), 1000u);
    const std::uint64_t ms = ms_of(*seen.begin());
    // The first and last UUIDs in the set's order must carry times between clock readings taken
    // before and after the loop.
    EXPECT_GE(ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(ms_of(*seen.rbegin()), static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace tavro::trace
