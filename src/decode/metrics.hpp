#pragma once
// The decoder's process-visible counters (the Metrics view of
// decode/counters.hpp). Updated with relaxed atomic operations and readable
// from any thread while the decoder runs; no ordering between counters is
// promised.

#include <atomic>
#include <cstdint>

#include "base/saturating.hpp"
#include "decode/counters.hpp"

namespace tavro::decode {

// Python's Metrics: the counters the Metrics view shows.
using MetricsSnapshot = CounterSet<std::uint64_t, CounterView::Metrics>;

// Holds the counters the table gives CounterOwner::Metrics, which are those
// its view shows: the decoder counts them but flush_errors and
// drain_abandoned, which whoever drives it counts. It is a set of all of
// them so that the one table walks it like every other view; the members
// other owners count stay 0 here.
struct Metrics : CounterSet<std::atomic<std::uint64_t>, CounterView::Metrics> {
    // Relaxed loads one after another: not a view of one instant.
    MetricsSnapshot snapshot() const;

    // A relaxed atomic add, for a counter more than one thread updates.
    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    // The same for a counter with one writer at a time (the decoder's own):
    // a relaxed load and store, still readable from any thread, without the
    // locked read-modify-write an add costs on x86. A writer handing over to
    // another thread must synchronise with it (the decoder's users do).
    // decoder_bench's BM_PushFrameMix shows the cost of the locked add.
    static void add_single_writer(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    // A single-writer add that sticks at 2^64 - 1 instead of wrapping (for
    // time sums).
    static void add_saturating_single_writer(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        counter.store(saturating_add(counter.load(std::memory_order_relaxed), n),
                      std::memory_order_relaxed);
    }
};

}  // namespace tavro::decode
