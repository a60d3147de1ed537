#pragma once
// What one publish stream owes the row ledger: the tracked rows it took, by
// the stream's message number, how many of its messages it has written, and
// how far the agent's replies acknowledged them. The ledger hears of the
// rows only when the stream is settled, so that an agent found counting some
// other way later in the stream cannot have had rows counted delivered on
// its word.
//
// A reply's total_messages is read as "the first N messages of this
// stream". A total beyond what the stream has written, or below one the
// agent gave before, cannot mean that: from then on the agent's totals are
// no acknowledgements, and the rows count delivered only when the stream
// ends normally.
//
// One stream, one thread; the ledger's counts may be read from any.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "trace/ipc_message.hpp"
#include "trace_pipeline/row_ledger.hpp"

namespace tavro::trace_grpc {

class PublishAccount {
  public:
    // `trust_totals` false: the agent was found counting some other way on
    // an earlier stream, and its totals acknowledge nothing on this one.
    explicit PublishAccount(std::shared_ptr<trace_pipeline::RowLedger> ledger,
                            bool trust_totals = true);

    PublishAccount(const PublishAccount&) = delete;
    PublishAccount& operator=(const PublishAccount&) = delete;

    // A message taken into a request: it gets the next message number.
    void take(const trace::IpcMessageWithId& message);
    // The write of the next `messages` messages completed on the stream.
    void written(std::uint64_t messages);

    enum class Reading : std::uint8_t {
        // An acknowledgement of the stream's first messages.
        Acknowledged,
        // This reply showed the agent counting some other way.
        Distrusted,
        // The agent's totals are no acknowledgements any more; ignored.
        Ignored,
    };
    // A reply's total_messages. `writing` messages are in a write that has
    // not been reported complete yet: the reply may have overtaken that
    // report, so they may be counted, though only once written.
    Reading acknowledge(std::uint64_t total, std::uint64_t writing = 0);

    // Hands the rows to the ledger, once. A stream that completed (the agent
    // ended it normally after the client sent everything) delivered what
    // the agent's trusted totals acknowledged, or everything when it gave
    // none or its totals are not trusted; the shortfall counts lost. Any
    // other end delivered only what the trusted totals acknowledged.
    void settle(bool completed);

    bool trusted() const { return trusted_; }
    std::uint64_t taken() const { return taken_; }
    std::uint64_t written() const { return written_; }
    // The messages the agent's trusted totals acknowledged so far.
    std::uint64_t acknowledged() const;
    // The agent's last trusted total, if it gave one.
    std::optional<std::uint64_t> last_total() const;
    // The tracked rows settle() counted lost.
    std::uint64_t lost_rows() const;
    // The tracked rows taken and not acknowledged yet: what the stream's
    // failure would count lost now.
    std::uint64_t unacknowledged_rows() const;

  private:
    // Rows per event's counts: few events are tracked, so this stays a
    // handful of entries however long the stream runs.
    class RowSums {
      public:
        void add(const std::shared_ptr<trace_pipeline::RowLedger::Counts>& counts,
                 std::uint64_t rows);
        // Adds every sum to the counts' delivered or lost, and empties;
        // returns the rows handed over.
        std::uint64_t hand_over(bool delivered);
        void hand_over_to(RowSums& other);
        std::uint64_t total() const;

      private:
        std::vector<std::pair<std::shared_ptr<trace_pipeline::RowLedger::Counts>, std::uint64_t>>
            sums_;
    };

    // Moves what the trusted totals acknowledged out of the pending rows.
    void collect();
    void distrust();

    struct Taken {
        std::uint64_t message;
        std::shared_ptr<trace_pipeline::RowLedger::Counts> counts;
        std::uint32_t rows;
    };

    std::shared_ptr<trace_pipeline::RowLedger> ledger_;
    bool trusted_;
    bool settled_ = false;
    std::uint64_t lost_rows_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t written_ = 0;
    // The agent's last trusted total, when it gave one.
    std::optional<std::uint64_t> total_;
    // Trusted: tracked rows not yet acknowledged, in message order, and
    // those acknowledged. Not trusted: every row in `whole_`, which only the
    // way the stream ends decides.
    std::deque<Taken> pending_;
    RowSums acknowledged_;
    RowSums whole_;
};

}  // namespace tavro::trace_grpc
