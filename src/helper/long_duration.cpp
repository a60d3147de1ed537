/*
 * Converts the seconds-and-nanoseconds pair to a saturating clock duration.
 */
#include "helper/long_duration.hpp"

#include <limits>

namespace tavro::helper {

std::chrono::nanoseconds LongDuration::saturated() const {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr Rep kMax = std::numeric_limits<Rep>::max();
    constexpr std::uint64_t kNsPerSec = 1'000'000'000;
    // Dividing instead of multiplying avoids overflow; e.g. 10^10 s exceeds the bound of about
    // 9.2·10^9 and saturates.
    if (secs > static_cast<std::uint64_t>(kMax - nanos) / kNsPerSec) {
        return std::chrono::nanoseconds(kMax);
    }
    return std::chrono::nanoseconds(static_cast<Rep>(secs * kNsPerSec + nanos));
}

}  // namespace tavro::helper
