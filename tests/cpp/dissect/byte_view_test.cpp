/*
 * Checks ByteView's bounds-checked reads. A read yields a value only when every byte it needs lies
 * inside the view. Subviews clamp to the view instead of failing.
 */
#include "dissect/byte_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavro::dissect {
namespace {

constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

TEST(ByteView, ReadsBothByteOrders) {
    const std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9a};
    ByteView v{std::span(bytes)};
    // be16(0) reads 0x12, 0x34 as 0x1234, and le16 reads the same bytes as 0x3412. be32(1) takes
    // bytes 1 to 4.
    EXPECT_EQ(v.u8(4), 0x9a);
    EXPECT_EQ(v.be16(0), 0x1234);
    EXPECT_EQ(v.le16(0), 0x3412);
    EXPECT_EQ(v.be32(1), 0x3456789au);
    EXPECT_EQ(v.le32(0), 0x78563412u);
    EXPECT_EQ(v.bytes<3>(2), (std::array<std::uint8_t, 3>{0x56, 0x78, 0x9a}));
}

TEST(ByteView, ReadsPastTheEndGiveNothing) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
    ByteView v{std::span(bytes)};
    EXPECT_FALSE(v.u8(4));
    // be16(3) would need bytes 3 and 4 of a four-byte view, so it yields nothing.
    EXPECT_FALSE(v.be16(3));
    EXPECT_FALSE(v.le32(1));
    EXPECT_FALSE(v.bytes<5>(0));
    // Offsets near SIZE_MAX must not wrap around into the buffer.
    EXPECT_FALSE(v.u8(kHuge));
    EXPECT_FALSE(v.be16(kHuge));
    // Adding a width of 4 to kHuge - 1 directly would wrap to a small offset.
    EXPECT_FALSE(v.be32(kHuge - 1));
    EXPECT_FALSE(v.bytes<6>(kHuge - 2));
    EXPECT_TRUE(ByteView().empty());
    EXPECT_FALSE(ByteView().u8(0));
}

TEST(ByteView, SubviewsAreClamped) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
    ByteView v{std::span(bytes)};
    EXPECT_EQ(v.from(1).size(), 3u);
    EXPECT_EQ(v.from(1).u8(0), 2);
    EXPECT_TRUE(v.from(4).empty());
    // An offset past the end gives an empty view. first() with a huge count keeps all four bytes.
    EXPECT_TRUE(v.from(kHuge).empty());
    EXPECT_EQ(v.first(2).size(), 2u);
    EXPECT_FALSE(v.first(2).u8(2));
    EXPECT_EQ(v.first(kHuge).size(), 4u);
    EXPECT_TRUE(v.has(4));
    EXPECT_FALSE(v.has(5));
}

}  // namespace
}  // namespace tavro::dissect
