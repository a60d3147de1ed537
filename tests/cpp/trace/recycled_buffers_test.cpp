// Buffers handed out in turn: reused once nothing else holds them, never
// while something does, and kept no more than the slots allow.

#include "trace/recycled_buffers.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tavro::trace {
namespace {

TEST(RecycledBuffers, AReleasedBufferIsReusedAndAHeldOneNever) {
    RecycledBuffers buffers(2);
    auto first = buffers.get(1000).value();
    ASSERT_EQ(first->size(), 1000);
    const std::uint8_t* first_data = first->data();
    std::memset(first->mutable_data(), 0xab, 1000);

    // Held: the next one is another buffer.
    auto second = buffers.get(500).value();
    EXPECT_NE(second->data(), first_data);
    EXPECT_EQ(buffers.kept(), 2u);

    // Both held and every slot taken: a fresh buffer, not kept.
    auto third = buffers.get(10).value();
    EXPECT_NE(third->data(), first_data);
    EXPECT_NE(third->data(), second->data());
    EXPECT_EQ(buffers.kept(), 2u);

    // Let go: the first comes back, at the size asked for, smaller or
    // larger than before.
    first.reset();
    auto again = buffers.get(800).value();
    EXPECT_EQ(again->data(), first_data);
    EXPECT_EQ(again->size(), 800);
    again.reset();
    auto grown = buffers.get(1 << 20).value();
    EXPECT_EQ(grown->size(), 1 << 20);
    std::memset(grown->mutable_data(), 0xcd, 1 << 20);
    EXPECT_NE(grown->data(), second->data());
}

}  // namespace
}  // namespace tavro::trace
