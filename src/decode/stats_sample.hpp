#pragma once
// One statistics sample of an interface: the input of a stats row.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::decode {

struct StatsSample {
    // Borrowed: valid while the row is being built.
    std::string_view iface;
    std::uint64_t packets_captured = 0;
    std::uint64_t packets_dropped_kernel = 0;
    std::optional<std::uint64_t> packets_dropped_iface;
    std::optional<std::uint64_t> packets_dropped_agent;
    std::uint64_t bytes_captured = 0;
    std::uint64_t truncated_count = 0;
    std::uint32_t emit_stall_ms = 0;
    double pps = 0.0;  // packets per second since the previous sample
    double bps = 0.0;  // bits per second since the previous sample

    friend bool operator==(const StatsSample&, const StatsSample&) = default;
};

}  // namespace tavro::decode
