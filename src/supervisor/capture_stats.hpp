#pragma once
// The live capture's read-loop counters as Python's CaptureStats shows them:
// a read-only snapshot taken from the helper's last status line.

#include <cstdint>

namespace tavro::supervisor {

struct CaptureStats {
    std::uint64_t packets_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t packets_truncated = 0;
    std::uint64_t kernel_packets = 0;
    std::uint64_t kernel_drops = 0;
    std::uint64_t decode_stall_ns = 0;
    std::uint64_t read_errors = 0;
    std::uint64_t kernel_timestamps = 0;
    std::uint64_t fallback_timestamps = 0;
    std::uint64_t packets_dropped_agent = 0;
    std::uint64_t kernel_stats_errors = 0;
    std::uint64_t tail_abandoned = 0;

    double decode_stall_ms() const { return static_cast<double>(decode_stall_ns) / 1'000'000.0; }

    friend bool operator==(const CaptureStats&, const CaptureStats&) = default;
};

}  // namespace tavro::supervisor
