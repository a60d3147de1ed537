// Python's Metrics: a read-only snapshot of the packet decoder's counters,
// bound to decode::MetricsSnapshot so that any method returning a snapshot
// hands Python a Metrics.

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "decode/metrics.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace {

double emit_stall_ms(const decode::MetricsSnapshot& s) {
    return static_cast<double>(s.emit_stall_ns) / 1'000'000.0;
}

}  // namespace

void register_metrics(nb::module_& m) {
    using decode::MetricsSnapshot;
    nb::class_<MetricsSnapshot>(m, "Metrics", "Point-in-time snapshot of decoder counters.")
        .def_ro("packets_received", &MetricsSnapshot::packets_received,
                "Frames handed to the decoder.")
        .def_ro("packets_emitted", &MetricsSnapshot::packets_emitted,
                "Frames that produced a packet row.")
        .def_ro("packets_filtered", &MetricsSnapshot::packets_filtered,
                "Frames dropped by the agent self-traffic filter before emit.")
        .def_ro("packets_truncated", &MetricsSnapshot::packets_truncated,
                "Frames whose captured length was below their wire length.")
        .def_ro("bytes_captured", &MetricsSnapshot::bytes_captured,
                "Sum of captured bytes across received frames.")
        .def_ro("stats_rows_emitted", &MetricsSnapshot::stats_rows_emitted, "Stats rows emitted.")
        .def_ro("emit_errors", &MetricsSnapshot::emit_errors, "Sink calls that returned an error.")
        .def_ro("flush_errors", &MetricsSnapshot::flush_errors,
                "Producer-side packet batch flushes that failed; each may stand for up to 255 "
                "lost rows.")
        .def_ro("drain_abandoned", &MetricsSnapshot::drain_abandoned,
                "Shutdown drains that hit a hard bound and abandoned the kernel's remaining "
                "buffer; counts drain passes, not packets.")
        .def_ro("emit_stall_ns", &MetricsSnapshot::emit_stall_ns,
                "Nanoseconds spent awaiting the sink, the direct measure of downstream "
                "backpressure.")
        .def_prop_ro("emit_stall_ms", &emit_stall_ms, "emit_stall_ns in milliseconds.")
        .def("__repr__", [](const MetricsSnapshot& s) {
            return fmt::format(
                "Metrics(received={}, emitted={}, filtered={}, truncated={}, bytes={}, "
                "stats_rows={}, emit_errors={}, flush_errors={}, drain_abandoned={}, "
                "emit_stall_ms={:.3f})",
                s.packets_received, s.packets_emitted, s.packets_filtered, s.packets_truncated,
                s.bytes_captured, s.stats_rows_emitted, s.emit_errors, s.flush_errors,
                s.drain_abandoned, emit_stall_ms(s));
        });
}

}  // namespace tavro::native
