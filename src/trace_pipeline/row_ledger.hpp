#pragma once
// Where the rows of chosen events ended up once they left their source: how
// many reached no subscriber or were lost with a broken stream (lost), and
// how many a subscriber confirmed handed over (delivered). The router counts
// the rows it could give to no sink; a publisher counts the rows it took.
// Only tracked events are counted; the rest pass unnoticed.
//
// Any thread. Counting happens per batch message, never per row.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace/ipc_message.hpp"

namespace tavro::trace_pipeline {

class RowLedger {
  public:
    struct Counts {
        std::atomic<std::uint64_t> lost{0};
        std::atomic<std::uint64_t> delivered{0};
    };

    // The counts of `event`'s rows from now on (the same ones for a name
    // tracked before).
    std::shared_ptr<Counts> track(std::string event);

    // The counts of the event of a batch message, or none for a message
    // without rows or of an untracked event.
    std::shared_ptr<Counts> counts_for(const trace::IpcMessageWithId& message) const;

    void add_lost(const trace::IpcMessageWithId& message) const;

    // The rows of a batch message, else 0.
    static std::uint32_t rows_of(const trace::IpcMessageWithId& message);

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<Counts>>> tracked_;
};

}  // namespace tavro::trace_pipeline
