// Python's CaptureStats: a read-only snapshot of the live capture's
// read-loop counters.

#include <nanobind/nanobind.h>

#include "native/py_counter_view.hpp"
#include "supervisor/capture_stats.hpp"

namespace tavro::native {

void register_capture_stats(nanobind::module_& m) {
    // Each counter the view shows becomes a read-only attribute, each _ns counter also gets an _ms
    // twin in milliseconds, and the repr lists them in table order; the text passed here becomes
    // the class's Python doc.
    bind_counter_view<supervisor::CaptureStats>(
        m, "CaptureStats",
        "Read-loop counters of a live capture, from the helper's last status line.\n\n"
        "The emit path blocks rather than drops, so loss shows in the kernel ring. A high "
        "decode_stall_ms with zero kernel_drops is the trace store pushing back; climbing "
        "kernel_drops without stall is line-rate overload. A broken publish stream loses rows "
        "with neither: packets_dropped_agent counts them, and tail_abandoned at a stop.");
}

}  // namespace tavro::native
