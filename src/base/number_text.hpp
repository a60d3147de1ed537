#pragma once
// Decimal text of numbers for user-facing messages.

#include <string>

namespace tavro {

// The shortest decimal form that reads back as the same double; "NaN",
// "inf" and "-inf" for the non-finite values.
std::string float_text(double v);
// The same for a 32-bit float, shortest in single precision.
std::string float_text(float v);

}  // namespace tavro
