/*
 * Tracks, for one publish stream, which tracked rows the agent's totals acknowledged, and hands
 * them to the ledger's counts when the stream settles. take numbers each message and files its
 * rows in pending_ while the totals are trusted, or in whole_ when they are not. written and
 * acknowledge move written_ and total_ forward, and collect then moves pending rows numbered up to
 * min(total, written) into acknowledged_. distrust folds everything back into whole_. settle hands
 * acknowledged_ over as delivered, and whole_ as delivered or lost depending on how the stream
 * ended.
 */
#include "trace_grpc/publish_account.hpp"

#include <algorithm>

namespace tavro::trace_grpc {

// Entries are matched by counts pointer identity, so rows of one event add up in a single entry.
void PublishAccount::RowSums::add(const std::shared_ptr<trace_pipeline::RowLedger::Counts>& counts,
                                  std::uint64_t rows) {
    for (auto& [into, sum] : sums_) {
        if (into == counts) {
            sum += rows;
            return;
        }
    }
    sums_.emplace_back(counts, rows);
}

// Relaxed adds are enough here, since other threads only read these counts.
std::uint64_t PublishAccount::RowSums::hand_over(bool delivered) {
    std::uint64_t rows = 0;
    for (auto& [counts, sum] : sums_) {
        auto& into = delivered ? counts->delivered : counts->lost;
        into.fetch_add(sum, std::memory_order_relaxed);
        rows += sum;
    }
    sums_.clear();
    return rows;
}

// Moves the sums into another RowSums without touching the ledger.
void PublishAccount::RowSums::hand_over_to(RowSums& other) {
    for (auto& [counts, sum] : sums_) other.add(counts, sum);
    sums_.clear();
}

std::uint64_t PublishAccount::RowSums::total() const {
    std::uint64_t rows = 0;
    for (const auto& [counts, sum] : sums_) rows += sum;
    return rows;
}

// Pending and whole_ rows together; rows already in acknowledged_ are not at risk.
std::uint64_t PublishAccount::unacknowledged_rows() const {
    std::uint64_t rows = whole_.total();
    for (const auto& taken : pending_) rows += taken.rows;
    return rows;
}

PublishAccount::PublishAccount(std::shared_ptr<trace_pipeline::RowLedger> ledger, bool trust_totals)
    : ledger_(std::move(ledger)), trusted_(trust_totals) {}

void PublishAccount::take(const trace::IpcMessageWithId& message) {
    // Every message is numbered, untracked ones too, so the numbers match the agent's count of
    // stream messages; the first message is 1.
    ++taken_;
    if (!ledger_) return;
    auto counts = ledger_->counts_for(message);
    if (!counts) return;
    const std::uint32_t rows = trace_pipeline::RowLedger::rows_of(message);
    if (!trusted_) {
        whole_.add(counts, rows);
        return;
    }
    pending_.push_back(Taken{taken_, std::move(counts), rows});
}

void PublishAccount::written(std::uint64_t messages) {
    // Clamped to taken_, so a larger report can never mark more written than was taken.
    written_ = std::min(written_ + messages, taken_);
    collect();
}

std::uint64_t PublishAccount::acknowledged() const {
    // Example: total 5 with only 3 written acknowledges 3.
    if (!trusted_ || !total_) return 0;
    return std::min(*total_, written_);
}

PublishAccount::Reading PublishAccount::acknowledge(std::uint64_t total, std::uint64_t writing) {
    if (!trusted_) return Reading::Ignored;
    // Beyond what the stream wrote (a completion report it may have
    // overtaken aside), or going back on an earlier total: not a count of
    // this stream's first messages.
    const bool beyond = total > written_ + std::min(writing, taken_ - written_);
    const bool backwards = total_ && total < *total_;
    if (beyond || backwards) {
        distrust();
        return Reading::Distrusted;
    }
    total_ = total;
    collect();
    return Reading::Acknowledged;
}

void PublishAccount::collect() {
    const std::uint64_t upto = acknowledged();
    // pending_ is in message order, so the loop stops at the first message not yet acknowledged.
    while (!pending_.empty() && pending_.front().message <= upto) {
        acknowledged_.add(pending_.front().counts, pending_.front().rows);
        pending_.pop_front();
    }
}

void PublishAccount::distrust() {
    trusted_ = false;
    total_.reset();
    // What the totals acknowledged before is no proof either.
    for (const Taken& taken : pending_) whole_.add(taken.counts, taken.rows);
    pending_.clear();
    // Rows acknowledged before go back to whole_ too, leaving acknowledged_ empty.
    acknowledged_.hand_over_to(whole_);
}

void PublishAccount::settle(bool completed) {
    // A second settle changes nothing.
    if (settled_) return;
    settled_ = true;
    // With no total at all, a normal end is the agent's only word, and it
    // says everything arrived.
    const bool all_delivered = completed && !total_;
    // Acknowledged rows count as delivered however the stream ended.
    acknowledged_.hand_over(true);
    for (const Taken& taken : pending_) whole_.add(taken.counts, taken.rows);
    pending_.clear();
    // Example: a completed stream with trusted total 3 of 5 messages has rows of 1 to 3 delivered
    // and rows of 4 and 5 lost; after distrust, total_ is empty, so a completed stream delivers
    // all its rows.
    const std::uint64_t rows = whole_.hand_over(all_delivered);
    if (!all_delivered) lost_rows_ = rows;
}

std::optional<std::uint64_t> PublishAccount::last_total() const {
    return total_;
}

std::uint64_t PublishAccount::lost_rows() const {
    return lost_rows_;
}

}  // namespace tavro::trace_grpc
