#pragma once
// One statistics sample of an interface: the input of a stats row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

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

// The stats row's fields, once: name, member and unit, in the stats schema's
// column order (after time_ns). The schema and the row builder walk this
// table, as they walk dissect/packet_fields.hpp for the packet row.
template <typename M>
struct StatsField {
    std::string_view name;
    M StatsSample::*member;
    std::string_view unit;  // empty: none
};

template <typename M>
StatsField(std::string_view, M StatsSample::*, std::string_view) -> StatsField<M>;

inline constexpr std::tuple kStatsFields{
    StatsField{"iface", &StatsSample::iface, ""},
    StatsField{"packets_captured", &StatsSample::packets_captured, ""},
    StatsField{"packets_dropped_kernel", &StatsSample::packets_dropped_kernel, ""},
    StatsField{"packets_dropped_iface", &StatsSample::packets_dropped_iface, ""},
    StatsField{"packets_dropped_agent", &StatsSample::packets_dropped_agent, ""},
    StatsField{"bytes_captured", &StatsSample::bytes_captured, "B"},
    StatsField{"truncated_count", &StatsSample::truncated_count, ""},
    StatsField{"emit_stall_ms", &StatsSample::emit_stall_ms, "ms"},
    StatsField{"pps", &StatsSample::pps, "packet/s"},
    StatsField{"bps", &StatsSample::bps, "bit/s"},
};

inline constexpr std::size_t kStatsFieldCount = std::tuple_size_v<decltype(kStatsFields)>;

}  // namespace tavro::decode
