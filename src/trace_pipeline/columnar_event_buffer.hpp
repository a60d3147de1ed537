#pragma once
// The rows of one event not yet sent, kept column by column in the trace
// column writer's reusable buffers and written straight into an Arrow IPC
// stream when they leave: the schema message is serialised once per event,
// and a batch costs its numbers and its body. The buffers keep their memory
// from batch to batch, so appending a row allocates nothing once the first
// batches have sized them.

#include <arrow/type_fwd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "trace/cell_value.hpp"
#include "trace/column_writer.hpp"
#include "trace/event_fields.hpp"
#include "trace/trace_event_batch.hpp"
#include "trace_pipeline/batching_policy.hpp"

namespace tavro::trace_pipeline {

class ColumnarEventBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    // The two thresholds that turn the buffer into a batch (see
    // batching_policy.hpp).
    static constexpr std::size_t kMaxRows = batching::kMaxRows;
    static constexpr Clock::duration kMaxAge = batching::kMaxAge;

    // Columns for the time and one per field, reserved for a full batch,
    // and the event's IPC encoder. Fails when the schema is not one of
    // trace data types (Arrow's own failure to serialise it included).
    static Result<ColumnarEventBuffer> create(
        const std::vector<trace::TraceEventFieldMetadata>& fields,
        std::shared_ptr<arrow::Schema> schema);

    ColumnarEventBuffer(ColumnarEventBuffer&&) noexcept;
    ColumnarEventBuffer& operator=(ColumnarEventBuffer&&) noexcept;
    ~ColumnarEventBuffer();

    // Appends one row appended at `now`. A cell is written when it holds a
    // value of exactly its field's type; a missing, null or differently
    // typed cell is a null, and cells past the last field are ignored.
    // Never fails. Returns whether the buffer should now become a batch: it
    // holds kMaxRows rows, or its first row is at least kMaxAge old.
    bool append(std::int64_t time_ns, std::span<const trace::RowCell> cells, Clock::time_point now);

    std::size_t rows() const { return columns_.rows(); }
    bool empty() const { return columns_.rows() == 0; }
    // Whether every row came in non-decreasing time order.
    bool is_sorted() const { return sorted_; }

    struct Failure {
        // Building the batch failed ("Failed to build RecordBatch: ..."),
        // or encoding it (the encoder's or Arrow's own text).
        bool encoding;
        Error error;
    };

    // The rows as one TraceEventBatch of `event_name`, ordered by time_ns
    // (rows that came out of order are sorted, as Arrow sorts them); the
    // buffer is empty afterwards, whether or not that succeeds (on failure
    // the rows are lost). Call only when not empty.
    std::expected<trace::TraceEventBatch, Failure> finish_batch(std::string event_name);

  private:
    ColumnarEventBuffer(std::vector<trace::DataType> types, trace::ColumnarBatch columns,
                        trace::IpcBatchEncoder encoder);
    void reset();

    std::vector<trace::DataType> types_;  // of the fields, after the time column
    trace::ColumnarBatch columns_;        // the time column, then one per field
    trace::IpcBatchEncoder encoder_;
    // The batches' streams, reused once their requests have taken them.
    trace::RecycledBuffers streams_;
    // A text or bytes value passed its column's limit; the batch fails.
    bool overflowed_ = false;
    std::optional<Clock::time_point> first_row_at_;
    std::int64_t first_time_ns_ = 0;
    std::int64_t last_time_ns_ = std::numeric_limits<std::int64_t>::min();
    bool sorted_ = true;
};

}  // namespace tavro::trace_pipeline
