#pragma once
// One registered event of a trace source: its fields, its Arrow schema and
// the buffer its rows gather in until they leave as one batch.

#include <arrow/type_fwd.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/byte_budget.hpp"
#include "async/cancellation_token.hpp"
#include "async/channel.hpp"
#include "base/error.hpp"
#include "trace/cell_value.hpp"
#include "trace/event_fields.hpp"
#include "trace/ipc_message.hpp"
#include "trace/uuid.hpp"
#include "trace_pipeline/columnar_event_buffer.hpp"

namespace tavro::trace_pipeline {

class TraceSourceEvent {
  public:
    TraceSourceEvent(std::string source_name, trace::Uuid segment_id, std::string name,
                     std::vector<trace::TraceEventFieldMetadata> fields,
                     async::Sender<trace::IpcMessageWithId> sender,
                     std::shared_ptr<arrow::Schema> schema, ColumnarEventBuffer buffer,
                     std::shared_ptr<async::ByteBudget> budget = nullptr);
    TraceSourceEvent(const TraceSourceEvent&) = delete;
    TraceSourceEvent& operator=(const TraceSourceEvent&) = delete;

    // Offers the rows still buffered to the router without waiting.
    ~TraceSourceEvent();

    const std::string& name() const { return name_; }
    const std::string& source_name() const { return source_name_; }
    const trace::Uuid& segment_id() const { return segment_id_; }
    const std::vector<trace::TraceEventFieldMetadata>& fields() const { return fields_; }
    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

    struct ResolvedField {
        std::size_t position;
        const trace::TraceEventFieldMetadata* metadata;
    };
    // Resolve names once, then log rows by position.
    std::optional<ResolvedField> resolve_field(std::string_view name) const;

    // Appends one row (cells in field order, see ColumnarEventBuffer::append)
    // under the event's lock. Returns a batch ready to send when the buffer
    // reached 256 rows or 50 ms of age, else nothing; never sends, so the
    // caller sends with no lock held. Allocates nothing per row beyond text
    // and byte values.
    // `now` (the monotonic clock when not given) dates the row for the age
    // threshold; a caller appending a burst of rows can read the clock once.
    using Clock = ColumnarEventBuffer::Clock;
    Result<std::optional<trace::IpcMessageWithId>> append_indexed_to_buffer(
        std::int64_t time_ns, std::span<const trace::RowCell> cells,
        std::optional<Clock::time_point> now = std::nullopt);

    // append_indexed_to_buffer, then sends a returned batch, waiting for
    // room. `cells` is read before the first wait.
    asio::awaitable<Status> log_indexed(std::int64_t time_ns, std::span<const trace::RowCell> cells,
                                        const async::CancellationToken* stop = nullptr,
                                        std::optional<Clock::time_point> now = std::nullopt);

    // Whether a row appended at `now` may send, and so wait: the buffer
    // would fill or has aged, or batches are kept. Read without the lock, as
    // a hint for timing the wait; nothing depends on it for correctness.
    bool append_may_send(Clock::time_point now) const;

    // Sends on the router channel, waiting for room (and first for room in
    // the source's byte budget, when it has one); on a closed channel:
    // "send event '{event}' ({rows} rows): sending on a closed channel".
    // A batch whose wait for room ends before it was taken (`stop` was
    // cancelled, or the coroutine was) is kept, never dropped: it goes out
    // first with the next flush, and the send counts as done. Batches kept
    // earlier go before this one.
    asio::awaitable<Status> send_batch(trace::IpcMessageWithId message,
                                       const async::CancellationToken* stop = nullptr);

    // Takes the buffered rows as a batch message (nothing when empty).
    Result<std::optional<trace::IpcMessageWithId>> take_buffer_payload();

    // The kept batches, then the buffered rows, sent in that order; the
    // batch of the buffered rows is marked `flushed`.
    asio::awaitable<Status> flush(const async::CancellationToken* stop = nullptr);

    // Batches kept for the next flush.
    std::size_t kept_batches() const;

  private:
    // The buffer's rows as a batch message; the caller holds the lock.
    Result<std::optional<trace::IpcMessageWithId>> batch_of_buffer_locked(
        ColumnarEventBuffer& buffer) const;

    const std::string source_name_;
    const trace::Uuid segment_id_;
    const std::string name_;
    const std::vector<trace::TraceEventFieldMetadata> fields_;
    const async::Sender<trace::IpcMessageWithId> sender_;
    const std::shared_ptr<arrow::Schema> schema_;
    const trace::FieldIndex index_;
    const std::shared_ptr<async::ByteBudget> budget_;

    // Sends the kept batches in order until one is kept again or fails.
    asio::awaitable<Status> send_kept(const async::CancellationToken* stop);

    mutable std::mutex buffer_mutex_;
    ColumnarEventBuffer buffer_;
    // Batches taken for a send that did not happen; under buffer_mutex_.
    std::deque<trace::IpcMessageWithId> kept_;
    // Mirrors of the buffer's row count, its first row's instant and whether
    // batches are kept, written under buffer_mutex_, read by append_may_send.
    void update_hints();
    std::atomic<std::size_t> rows_hint_{0};
    std::atomic<Clock::rep> first_row_hint_{0};
    std::atomic<bool> kept_hint_{false};
};

}  // namespace tavro::trace_pipeline
