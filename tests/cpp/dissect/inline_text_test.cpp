/*
 * Tests the fixed-capacity InlineText buffer: chained decimal and hex appends, exact decimal
 * output at every power-of-ten boundary up to 20 digits, and silent truncation once capacity is
 * reached.
 */
#include "dissect/inline_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavro::dissect {
namespace {

TEST(InlineText, AppendsNumbers) {
    InlineText<64> t;
    t.append_dec(0).push_back(' ').append_dec(std::numeric_limits<std::uint64_t>::max());
    t.push_back(' ').append_hex(0x1a2b, 4, false).push_back(' ').append_hex(0xA, 4, true);
    // The width only pads: 0xA at width 4 gives "000A", but 0x12345 keeps all five digits.
    t.push_back(' ').append_hex(0x12345, 4, true);
    EXPECT_EQ(t, "0 18446744073709551615 1a2b 000A 12345");
}

TEST(InlineText, DecimalDigitBoundaries) {
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 20; ++digits) {
        InlineText<32> at;
        at.append_dec(power);
        EXPECT_EQ(at, std::to_string(power));
        InlineText<32> below;
        below.append_dec(power - 1);
        EXPECT_EQ(below, std::to_string(power - 1));
        // Stops at 10^19, since 10^20 exceeds uint64; the last round checks 10^19 and 10^19-1.
        if (digits < 20) power *= 10;
    }
}

TEST(InlineText, CutsAtCapacityInsteadOfOverflowing) {
    InlineText<5> t;
    t.append("abc").append("defgh").push_back('x').append_dec(123);
    EXPECT_EQ(t, "abcde");
    EXPECT_EQ(t.size(), 5u);
    InlineText<5> n("ab");
    n.append_dec(123456);
    EXPECT_EQ(n, "ab123");
    // Once the buffer is full, extend and reserve_tail give nullptr, not space.
    EXPECT_EQ(n.extend(1), nullptr);
    EXPECT_EQ(n.reserve_tail(1), nullptr);
}

}  // namespace
}  // namespace tavro::dissect
