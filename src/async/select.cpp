#include "async/select.hpp"

#include <chrono>
#include <random>

namespace tavro::async {

namespace {

std::minstd_rand::result_type seed() {
    try {
        return std::random_device{}();
    } catch (...) {
        // No entropy source: the rotation only has to vary, not be secret.
        return static_cast<std::minstd_rand::result_type>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

}  // namespace

RandomSource thread_random_source() {
    return [](std::size_t n) -> std::size_t {
        thread_local std::minstd_rand engine{seed()};
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
    };
}

}  // namespace tavro::async
