#pragma once
// A duration as whole seconds and nanoseconds, for the command line's
// stats interval: it accepts up to 2^64 s, past what a 64-bit nanosecond
// clock can add.

#include <chrono>
#include <compare>
#include <cstdint>

namespace tavro::helper {

struct LongDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    // As a clock duration, saturated at its maximum: an interval that long
    // means "never", and adding it to a time point must saturate too.
    std::chrono::nanoseconds saturated() const;

    friend auto operator<=>(const LongDuration&, const LongDuration&) = default;
};

}  // namespace tavro::helper
