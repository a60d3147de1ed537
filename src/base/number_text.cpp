/*
 * Formats doubles and floats as decimal text: NaN and the infinities are spelled out here, and
 * finite values take {fmt}'s shortest form.
 */
#include "base/number_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavro {

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return fmt::format("{}", v);
}

std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return fmt::format("{}", v);
}

}  // namespace tavro
