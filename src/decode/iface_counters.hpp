#pragma once
// Per-interface totals the decoder keeps for its stats rows.

#include <cstdint>
#include <optional>
#include <string_view>

#include "decode/stats_sample.hpp"

namespace tavro::decode {

struct IfaceCounters {
    // The last values given to push_stats.
    std::optional<std::uint64_t> dropped_iface;
    std::optional<std::int64_t> last_sample_ns;
    // Totals since the entry was made.
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t truncated = 0;
    std::uint64_t dropped_kernel = 0;
    std::uint64_t emit_stall_ns = 0;
    // The reference for the next sample's rates.
    std::uint64_t packets_at_last_sample = 0;
    std::uint64_t bytes_at_last_sample = 0;

    void count_frame(std::uint32_t cap_len, bool is_truncated);
    // Totals of time saturate instead of wrapping.
    void add_emit_stall(std::uint64_t ns);

    // Records the kernel's and the interface's drop counts, computes the
    // rates since the previous sample (0.0 for the first sample and for one
    // whose time does not move forward), makes this sample the reference
    // for the next one, and returns it for interface `iface`.
    StatsSample take_sample(std::string_view iface, std::int64_t time_ns,
                            std::uint64_t dropped_kernel_now,
                            std::optional<std::uint64_t> dropped_iface_now,
                            std::optional<std::uint64_t> dropped_agent);

    friend bool operator==(const IfaceCounters&, const IfaceCounters&) = default;
};

}  // namespace tavro::decode
