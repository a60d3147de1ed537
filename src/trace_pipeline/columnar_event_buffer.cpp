/*
 * Gathers one event's rows column by column and turns them into a TraceEventBatch holding an Arrow
 * IPC stream. The time column comes first, then one column per field, and both append and
 * finish_batch rely on that order. While rows arrive, append tracks when the first row came, the
 * first and last time_ns, whether times ever went down, and whether a bytes column overflowed; its
 * return value tells the caller when to call finish_batch. finish_batch encodes the columns
 * through the event's encoder into recycled streams and then resets the buffer. Only rows that
 * came out of order are read back into Arrow and sorted there.
 */
#include "trace_pipeline/columnar_event_buffer.hpp"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include <exception>
#include <string_view>

#include "trace/arrow_status.hpp"
#include "trace/type_traits.hpp"

namespace tavro::trace_pipeline {

namespace {

// Appends a cell known to be of the column's type.
bool append_value(trace::Column& column, trace::DataType type, const trace::CellValue& cell) {
    // visit_type turns the runtime type into a compile-time tag; append has already checked that
    // the cell holds this type, so get_if finds a value.
    return trace::visit_type(type, [&](auto tag) {
        using Traits = typename decltype(tag)::Traits;
        const auto& value = *cell.get_if<typename Traits::Value>();
        if constexpr (Traits::layout == trace::ColumnLayout::Bytes) {
            const std::string_view bytes = Traits::bytes(value);
            // Only byte-layout appends can report failure; bool and number appends return true
            // unconditionally.
            return column.append_bytes(bytes.data(), bytes.size());
        } else if constexpr (Traits::layout == trace::ColumnLayout::Bool) {
            column.append_bool(value);
            return true;
        } else {
            column.append(Traits::number(value));
            return true;
        }
    });
}

// Rows that came out of time order: the stream is read back into Arrow and
// goes the sorting road of TraceEventBatch, the rare case that needs Arrow's
// compute kernels.
Result<trace::TraceEventBatch> sorted_batch(std::string event_name,
                                            const std::shared_ptr<arrow::Buffer>& stream) {
    // Arrow may throw while reading the stream back; the catch turns that into a failed Result
    // instead of letting it escape finish_batch.
    try {
        auto input = std::make_shared<arrow::io::BufferReader>(stream);
        TAVRO_ASSIGN_OR_RETURN(auto reader,
                               trace::from_arrow(arrow::ipc::RecordBatchStreamReader::Open(input)));
        std::shared_ptr<arrow::RecordBatch> batch;
        TAVRO_TRY(trace::from_arrow(reader->ReadNext(&batch)));
        if (!batch) return fail("the encoded stream holds no record batch");
        return trace::TraceEventBatch::from_record_batch(std::move(event_name), *batch, false);
    } catch (const std::exception& e) {
        return failf("sorting record batch failed: {}", e.what());
    }
}

}  // namespace

Result<ColumnarEventBuffer> ColumnarEventBuffer::create(
    const std::vector<trace::TraceEventFieldMetadata>& fields,
    std::shared_ptr<arrow::Schema> schema) {
    // `all` holds the time type at index 0 and `types` excludes it, so types_[i] describes column
    // i + 1 in append.
    std::vector<trace::DataType> all;
    all.reserve(fields.size() + 1);
    all.push_back(trace::DataType(trace::DataType::TimestampNs));
    std::vector<trace::DataType> types;
    types.reserve(fields.size());
    for (const auto& f : fields) {
        all.push_back(f.data_type);
        types.push_back(f.data_type);
    }
    TAVRO_ASSIGN_OR_RETURN(auto encoder, trace::IpcBatchEncoder::make(std::move(schema)));
    trace::ColumnarBatch columns(all);
    columns.reserve(kMaxRows, 0);
    return ColumnarEventBuffer(std::move(types), std::move(columns), std::move(encoder));
}

ColumnarEventBuffer::ColumnarEventBuffer(std::vector<trace::DataType> types,
                                         trace::ColumnarBatch columns,
                                         trace::IpcBatchEncoder encoder)
    : types_(std::move(types)), columns_(std::move(columns)), encoder_(std::move(encoder)) {}

ColumnarEventBuffer::ColumnarEventBuffer(ColumnarEventBuffer&&) noexcept = default;
ColumnarEventBuffer& ColumnarEventBuffer::operator=(ColumnarEventBuffer&&) noexcept = default;
ColumnarEventBuffer::~ColumnarEventBuffer() = default;

bool ColumnarEventBuffer::append(std::int64_t time_ns, std::span<const trace::RowCell> cells,
                                 Clock::time_point now) {
    // The first row after a reset starts the age clock that append checks against kMaxAge, and
    // sets the batch's minimum time.
    if (empty()) {
        first_row_at_ = now;
        first_time_ns_ = time_ns;
    }
    // last_time_ns_ starts at the int64 minimum, so the first row never clears sorted_; times 5
    // then 3 do clear it.
    if (time_ns < last_time_ns_) sorted_ = false;
    last_time_ns_ = time_ns;

    trace::Column* c = &columns_.column(0);
    c[0].append(time_ns);
    for (std::size_t i = 0; i < types_.size(); ++i) {
        const trace::DataType type = types_[i];
        trace::Column& column = c[i + 1];
        // A row with fewer cells than fields gets nulls in the remaining columns.
        if (i < cells.size() && cells[i] && cells[i]->has_type(type)) {
            if (append_value(column, type, *cells[i])) continue;
            // Past the column's 2 GiB: the row stays (as a null here) and
            // the batch fails when it is built, as an Arrow builder would.
            overflowed_ = true;
        }
        column.append_null();
    }
    columns_.commit_row();

    // With kMaxRows 256, the 256th row returns true; a row appended 50 ms after the first one
    // returns true at any row count.
    if (rows() >= kMaxRows) return true;
    return now - *first_row_at_ >= kMaxAge;
}

std::expected<trace::TraceEventBatch, ColumnarEventBuffer::Failure>
ColumnarEventBuffer::finish_batch(std::string event_name) {
    // These values are copied before reset, which clears them; every path resets, so the buffer is
    // empty on success and on failure alike.
    const auto rows = static_cast<std::uint32_t>(this->rows());
    const bool sorted = sorted_;
    const bool overflowed = overflowed_;
    const std::int64_t first = first_time_ns_;
    const std::int64_t last = last_time_ns_;
    // On overflow the rows are dropped without encoding, and the false flag marks a build failure
    // rather than an encoding one.
    if (overflowed) {
        reset();
        return std::unexpected(Failure{
            false, Error("Failed to build RecordBatch: a text or bytes column passed its 2 GiB "
                         "within one batch")});
    }
    auto stream = encoder_.encode(columns_, &streams_);
    reset();
    if (!stream) return std::unexpected(Failure{true, std::move(stream.error())});
    // A single row counts as sorted. For sorted rows, the first and last times are the minimum and
    // maximum, e.g. 10, 20, 20 gives 10 and 20; unsorted rows take the Arrow road instead.
    if (!sorted && rows >= 2) {
        auto batch = sorted_batch(std::move(event_name), *stream);
        if (!batch) return std::unexpected(Failure{true, std::move(batch.error())});
        return std::move(*batch);
    }
    trace::TraceEventBatch out;
    out.event_name = std::move(event_name);
    out.arrow_ipc = std::move(*stream);
    out.min_time_ns = first;
    out.max_time_ns = last;
    out.num_rows = rows;
    out.is_sorted = true;
    return out;
}

void ColumnarEventBuffer::reset() {
    overflowed_ = false;
    first_row_at_.reset();
    first_time_ns_ = 0;
    // Restoring the minimum keeps the next batch's first row from marking the buffer unsorted.
    last_time_ns_ = std::numeric_limits<std::int64_t>::min();
    sorted_ = true;
    columns_.clear();
}

}  // namespace tavro::trace_pipeline
