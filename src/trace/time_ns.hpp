#pragma once
// Trace time: nanoseconds since the Unix epoch, signed 64-bit.

#include <cstdint>

namespace tavro::trace {

// The wall clock now. Not monotonic: a clock stepped back gives a smaller
// value, and a clock set before the epoch gives a negative one.
std::int64_t now_time_ns();

}  // namespace tavro::trace
