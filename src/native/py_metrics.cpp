// Python's Metrics: a read-only snapshot of the packet decoder's counters,
// bound to decode::MetricsSnapshot so that any method returning a snapshot
// hands Python a Metrics.

#include <nanobind/nanobind.h>

#include "decode/metrics.hpp"
#include "native/py_counter_view.hpp"

namespace tavro::native {

void register_metrics(nanobind::module_& m) {
    bind_counter_view<decode::MetricsSnapshot>(m, "Metrics",
                                               "Point-in-time snapshot of decoder counters.");
}

}  // namespace tavro::native
