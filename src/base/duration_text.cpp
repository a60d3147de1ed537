/*
 * Writes a duration in the largest of s, ms and µs whose whole part is at least 1, falling back to
 * plain nanoseconds for 0 or a negative value.
 */
#include "base/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace tavro {

std::string duration_text(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    struct Unit {
        std::int64_t scale;
        int digits;
        std::string_view suffix;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
    for (const auto& u : kUnits) {
        // Units are tried from largest to smallest, so the first one the value reaches wins.
        if (ns < u.scale) continue;
        std::string out = fmt::format("{}", ns / u.scale);
        if (const auto frac = ns % u.scale; frac != 0) {
            // The fraction is zero-padded to the unit's width and its trailing zeros trimmed. For
            // 1'500'000ns: the unit is ms, whole part 1, fraction "500000" becomes "5", giving
            // "1.5ms". The fraction is non-zero, so the trimming loop always keeps a digit.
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

}  // namespace tavro
