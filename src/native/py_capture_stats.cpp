// Python's CaptureStats: a read-only snapshot of the live capture's
// read-loop counters.

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "supervisor/capture_stats.hpp"

namespace tavro::native {

namespace nb = nanobind;

void register_capture_stats(nb::module_& m) {
    nb::class_<supervisor::CaptureStats>(
        m, "CaptureStats",
        "Read-loop counters of a live capture, from the helper's last status line.\n\n"
        "The emit path blocks rather than drops, so loss shows in the kernel ring. A high "
        "decode_stall_ms with zero kernel_drops is the trace store pushing back; climbing "
        "kernel_drops without stall is line-rate overload. A broken publish stream loses rows "
        "with neither: packets_dropped_agent counts them, and tail_abandoned at a stop.")
        .def_ro("packets_read", &supervisor::CaptureStats::packets_read,
                "Packets the read loop pulled out of the kernel.")
        .def_ro("bytes_read", &supervisor::CaptureStats::bytes_read,
                "Sum of on-the-wire packet lengths, not snapped lengths.")
        .def_ro("packets_truncated", &supervisor::CaptureStats::packets_truncated,
                "Packets clipped by snaplen.")
        .def_ro("kernel_packets", &supervisor::CaptureStats::kernel_packets,
                "Cumulative kernel-side received counter.")
        .def_ro("kernel_drops", &supervisor::CaptureStats::kernel_drops,
                "Cumulative kernel-side drop counter; the only place packets are allowed to be "
                "lost.")
        .def_ro("decode_stall_ns", &supervisor::CaptureStats::decode_stall_ns,
                "Nanoseconds the read loop spent inside the decoder.")
        .def_ro("read_errors", &supervisor::CaptureStats::read_errors,
                "Read errors, excluding EAGAIN and EINTR.")
        .def_ro("kernel_timestamps", &supervisor::CaptureStats::kernel_timestamps,
                "Packets that carried a kernel receive timestamp.")
        .def_ro("fallback_timestamps", &supervisor::CaptureStats::fallback_timestamps,
                "Packets without a kernel receive timestamp; their rows are dated 0, so non-zero "
                "means packets dated 1970.")
        .def_ro("packets_dropped_agent", &supervisor::CaptureStats::packets_dropped_agent,
                "Packets decoded while the publish stream to the agent was down, so that their "
                "rows reached no subscriber; the second accounted loss point.")
        .def_ro("kernel_stats_errors", &supervisor::CaptureStats::kernel_stats_errors,
                "pcap_stats reads that failed; non-zero after a stop means the kernel counters "
                "are the last good reading.")
        .def_ro("tail_abandoned", &supervisor::CaptureStats::tail_abandoned,
                "1 when the stop failed to confirm that rows still held by the publisher reached "
                "the agent.")
        .def_prop_ro("decode_stall_ms", &supervisor::CaptureStats::decode_stall_ms,
                     "decode_stall_ns in milliseconds.")
        .def("__repr__", [](const supervisor::CaptureStats& s) {
            return fmt::format(
                "CaptureStats(read={}, bytes={}, truncated={}, kernel_packets={}, "
                "kernel_drops={}, agent_drops={}, decode_stall_ms={:.3f}, read_errors={}, "
                "kernel_ts={}, fallback_ts={}, kernel_stats_errors={}, tail_abandoned={})",
                s.packets_read, s.bytes_read, s.packets_truncated, s.kernel_packets, s.kernel_drops,
                s.packets_dropped_agent, s.decode_stall_ms(), s.read_errors, s.kernel_timestamps,
                s.fallback_timestamps, s.kernel_stats_errors, s.tail_abandoned);
        });
}

}  // namespace tavro::native
