#include "trace/time_ns.hpp"

#include <chrono>

namespace tavro::trace {

std::int64_t now_time_ns() {
    // libstdc++'s system_clock counts int64 nanoseconds since the epoch.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

}  // namespace tavro::trace
