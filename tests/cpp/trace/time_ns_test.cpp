/*
 * Checks that now_time_ns reads the system wall clock as nanoseconds since the epoch.
 */
#include "trace/time_ns.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::trace {
namespace {

TEST(NowTimeNs, IsWallClockNanoseconds) {
    const auto before = std::chrono::system_clock::now();
    const std::int64_t now = now_time_ns();
    const auto after = std::chrono::system_clock::now();
    const auto ns = [](auto tp) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    };
    // The value must fall between two system_clock readings taken around the call, which ties it
    // to the same clock and epoch.
    EXPECT_GE(now, ns(before));
    EXPECT_LE(now, ns(after));
    EXPECT_GT(now, std::int64_t{1'600'000'000} * 1'000'000'000);  // after 2020, so in nanoseconds
}

}  // namespace
}  // namespace tavro::trace
