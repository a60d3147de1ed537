#pragma once
// Durations in user-facing texts: the largest of s, ms, µs and ns that keeps
// the whole part at least 1, the fraction without trailing zeros ("3s",
// "2.5s", "100ms", "900µs", "0ns").

#include <chrono>
#include <string>

namespace tavro::native {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tavro::native
