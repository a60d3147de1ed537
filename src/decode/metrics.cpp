/*
 * Copies each counter the Metrics view shows into a plain snapshot.
 */
#include "decode/metrics.hpp"

namespace tavro::decode {

MetricsSnapshot Metrics::snapshot() const {
    return shown_counters<MetricsSnapshot>(*this);
}

}  // namespace tavro::decode
