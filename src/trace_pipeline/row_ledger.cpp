/*
 * Finds per-event row counters by a linear scan over the tracked names under one mutex. The shared
 * counts it hands out are then updated without the lock, through relaxed atomics.
 */
#include "trace_pipeline/row_ledger.hpp"

#include <variant>

#include "trace/trace_event_batch.hpp"

namespace tavro::trace_pipeline {

std::shared_ptr<RowLedger::Counts> RowLedger::track(std::string event) {
    std::lock_guard lock(mutex_);
    for (const auto& [name, counts] : tracked_) {
        // A repeated name returns the existing counts, so the router and a publisher tracking the
        // same event share one pair.
        if (name == event) return counts;
    }
    auto counts = std::make_shared<Counts>();
    tracked_.emplace_back(std::move(event), counts);
    return counts;
}

std::shared_ptr<RowLedger::Counts> RowLedger::counts_for(
    const trace::IpcMessageWithId& message) const {
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    // This check runs before locking, so non-batch messages and empty batches never touch the
    // mutex.
    if (batch == nullptr || batch->num_rows == 0) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& [name, counts] : tracked_) {
        if (name == batch->event_name) return counts;
    }
    return nullptr;
}

void RowLedger::add_lost(const trace::IpcMessageWithId& message) const {
    // Adds the batch's whole row count once. An untracked event, a non-batch message or an empty
    // batch adds nothing.
    if (auto counts = counts_for(message))
        counts->lost.fetch_add(rows_of(message), std::memory_order_relaxed);
}

std::uint32_t RowLedger::rows_of(const trace::IpcMessageWithId& message) {
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    return batch ? batch->num_rows : 0;
}

}  // namespace tavro::trace_pipeline
