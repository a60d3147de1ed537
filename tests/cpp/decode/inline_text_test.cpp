/*
 * Exercises InlineText, a fixed-capacity text buffer with chainable appends: append_hex pads to a
 * minimum width and never cuts digits, its flag selects upper case, and writes beyond capacity are
 * dropped.
 */
#include "decode/inline_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavro::decode {
namespace {

TEST(InlineText, AppendsNumbers) {
    InlineText<64> t;
    t.append_dec(0).push_back(' ').append_dec(std::numeric_limits<std::uint64_t>::max());
    t.push_back(' ').append_hex(0x1a2b, 4, false).push_back(' ').append_hex(0xA, 4, true);
    t.push_back(' ').append_hex(0x12345, 4, true);
    EXPECT_EQ(t, "0 18446744073709551615 1a2b 000A 12345");
}

TEST(InlineText, CutsAtCapacityInsteadOfOverflowing) {
    InlineText<5> t;
    t.append("abc").append("defgh").push_back('x').append_dec(123);
    EXPECT_EQ(t, "abcde");
    EXPECT_EQ(t.size(), 5u);
}

}  // namespace
}  // namespace tavro::decode
