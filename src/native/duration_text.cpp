/*
 * Formats a duration with the largest of s, ms and µs that its nanosecond count reaches, or else
 * as whole nanoseconds, clamping negatives to zero.
 */
#include "native/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace tavro::native {

std::string duration_text(std::chrono::nanoseconds d) {
    struct Unit {
        std::int64_t scale;
        int digits;
        std::string_view suffix;
    };
    // The micro sign is U+00B5, written as its bytes so no editor swaps it.
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xc2\xb5s"}};
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    for (const auto& u : kUnits) {
        if (ns < u.scale) continue;
        std::string out = fmt::format("{}", ns / u.scale);
        if (const auto frac = ns % u.scale; frac != 0) {
            // The fraction is zero-padded to the unit's digit count and then stripped of trailing
            // zeros: 1'050'000 ns is 1 ms with fraction 50000, padded to 050000, trimmed to 05,
            // giving 1.05ms.
            std::string digits = fmt::format("{:0{}}", frac, u.digits);
            while (digits.back() == '0') digits.pop_back();
            out += '.';
            out += digits;
        }
        out += u.suffix;
        return out;
    }
    return fmt::format("{}ns", ns);
}

}  // namespace tavro::native
