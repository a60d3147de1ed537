/*
 * Keeps per-interface totals and turns them into stats samples. Frames and emit stalls add with
 * saturation; each sample records drop counts, computes rates against the previous sample, then
 * makes itself the reference for the next.
 */
#include "decode/iface_counters.hpp"

#include <algorithm>
#include <limits>

#include "base/saturating.hpp"

namespace tavro::decode {

void IfaceCounters::count_frame(std::uint32_t cap_len, bool is_truncated) {
    packets = saturating_add(packets, 1);
    bytes = saturating_add(bytes, cap_len);
    if (is_truncated) truncated = saturating_add(truncated, 1);
}

void IfaceCounters::add_emit_stall(std::uint64_t ns) {
    emit_stall_ns = saturating_add(emit_stall_ns, ns);
}

StatsSample IfaceCounters::take_sample(std::string_view iface, std::int64_t time_ns,
                                       std::uint64_t dropped_kernel_now,
                                       std::optional<std::uint64_t> dropped_iface_now,
                                       std::optional<std::uint64_t> dropped_agent) {
    dropped_kernel = dropped_kernel_now;
    dropped_iface = dropped_iface_now;

    double pps = 0.0;
    double bps = 0.0;
    // Without a previous sample, or when time does not move forward, both rates stay 0.0.
    if (last_sample_ns && time_ns > *last_sample_ns) {
        // The true difference is below 2^64 even across the whole signed
        // range, so the unsigned subtraction is exact where the signed one
        // could overflow.
        const std::uint64_t elapsed_ns =
            static_cast<std::uint64_t>(time_ns) - static_cast<std::uint64_t>(*last_sample_ns);
        const double seconds = static_cast<double>(elapsed_ns) / 1e9;
        // 1000 new packets and 125000 new bytes over 0.5 s give 2000 pps and 1,000,000 bits / 0.5
        // = 2,000,000 bps; saturating_sub keeps a total below its reference at 0.
        pps = static_cast<double>(saturating_sub(packets, packets_at_last_sample)) / seconds;
        bps = static_cast<double>(saturating_mul(saturating_sub(bytes, bytes_at_last_sample), 8)) /
              seconds;
    }

    // Whole milliseconds, clamped to the 32-bit field's maximum.
    const std::uint64_t stall_ms = std::min<std::uint64_t>(
        emit_stall_ns / 1'000'000, std::numeric_limits<std::uint32_t>::max());

    // The reference moves even when the rates stayed 0, so a sample dated backwards still becomes
    // the base for the next.
    last_sample_ns = time_ns;
    packets_at_last_sample = packets;
    bytes_at_last_sample = bytes;

    return StatsSample{
        .iface = iface,
        .packets_captured = packets,
        .packets_dropped_kernel = dropped_kernel,
        .packets_dropped_iface = dropped_iface,
        .packets_dropped_agent = dropped_agent,
        .bytes_captured = bytes,
        .truncated_count = truncated,
        .emit_stall_ms = static_cast<std::uint32_t>(stall_ms),
        .pps = pps,
        .bps = bps,
    };
}

}  // namespace tavro::decode
