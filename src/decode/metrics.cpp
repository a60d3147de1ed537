#include "decode/metrics.hpp"

namespace tavro::decode {

MetricsSnapshot Metrics::snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    return MetricsSnapshot{
        .packets_received = packets_received.load(relaxed),
        .packets_emitted = packets_emitted.load(relaxed),
        .packets_filtered = packets_filtered.load(relaxed),
        .packets_truncated = packets_truncated.load(relaxed),
        .bytes_captured = bytes_captured.load(relaxed),
        .stats_rows_emitted = stats_rows_emitted.load(relaxed),
        .emit_errors = emit_errors.load(relaxed),
        .flush_errors = flush_errors.load(relaxed),
        .drain_abandoned = drain_abandoned.load(relaxed),
        .emit_stall_ns = emit_stall_ns.load(relaxed),
    };
}

}  // namespace tavro::decode
