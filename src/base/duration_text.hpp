#pragma once
// Durations in user-facing messages: "1.5ms", "900µs", "2s", "0ns".

#include <chrono>
#include <string>

namespace tavro {

// The largest of s, ms, µs and ns that keeps a whole part of at least 1,
// with the fraction's trailing zeros dropped. A negative duration is
// written in nanoseconds.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tavro
