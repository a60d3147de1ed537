#pragma once
// Number texts of the command line, read strictly: no blanks, no other
// base, no sign but one leading '+' on unsigned values.

#include <cstdint>
#include <optional>
#include <string_view>

#include "helper/capture_config.hpp"

namespace tavro::helper {

// Decimal digits with one optional leading '+'; nothing when the text is
// empty, holds anything else, or does not fit in `bits` bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits);

// A 64-bit float in decimal or exponent notation with an optional sign, or
// "inf", "infinity" and "nan" in any case. Out-of-range magnitudes become
// infinity or zero. No hex floats, no blanks.
std::optional<double> parse_float(std::string_view text);

// A positive, finite number of seconds as a duration rounded to the nearest
// nanosecond, ties to even; nothing at 2^64 seconds or more.
std::optional<LongDuration> seconds_to_duration(double seconds);

}  // namespace tavro::helper
