#pragma once
// The rows of one event not yet sent, kept column by column in Arrow
// builders sized for a full batch, so appending a row allocates nothing
// beyond its text and byte values.

#include <arrow/type_fwd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "trace/cell_value.hpp"
#include "trace/ipc_message.hpp"

namespace tavro::trace {

class ColumnarEventBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    // The two thresholds that turn the buffer into a batch.
    static constexpr std::size_t kMaxRows = 256;
    static constexpr Clock::duration kMaxAge = std::chrono::milliseconds(50);

    // Builders for the time column and one per field, each reserved for a
    // full batch. Fails only when Arrow cannot make a builder.
    static Result<ColumnarEventBuffer> create(const std::vector<TraceEventFieldMetadata>& fields,
                                              std::shared_ptr<arrow::Schema> schema);

    ColumnarEventBuffer(ColumnarEventBuffer&&) noexcept;
    ColumnarEventBuffer& operator=(ColumnarEventBuffer&&) noexcept;
    ~ColumnarEventBuffer();

    // Appends one row appended at `now`. A cell is written when it holds a
    // value of exactly its field's type; a missing, null or differently
    // typed cell is a null, and cells past the last field are ignored.
    // Never fails. Returns whether the buffer should now become a batch: it
    // holds kMaxRows rows, or its first row is at least kMaxAge old.
    bool append(std::int64_t time_ns, std::span<const RowCell> cells, Clock::time_point now);

    std::size_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // Whether every row came in non-decreasing time order.
    bool is_sorted() const { return sorted_; }

    struct Finished {
        std::shared_ptr<arrow::RecordBatch> batch;
        bool sorted;
    };

    // Turns the rows into a record batch with the event's schema and empties
    // the buffer, whether or not that succeeds (on failure the rows are
    // lost): "Failed to build RecordBatch: {arrow error}".
    Result<Finished> finish_batch();

  private:
    struct Columns;
    ColumnarEventBuffer(std::unique_ptr<Columns> columns, std::shared_ptr<arrow::Schema> schema);
    void reset();

    std::unique_ptr<Columns> columns_;
    std::shared_ptr<arrow::Schema> schema_;
    std::size_t rows_ = 0;
    std::optional<Clock::time_point> first_row_at_;
    std::int64_t last_time_ns_ = std::numeric_limits<std::int64_t>::min();
    bool sorted_ = true;
};

}  // namespace tavro::trace
