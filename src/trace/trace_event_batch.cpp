/*
 * Turns a record batch into a TraceEventBatch. It checks the row count and that column 0 exists,
 * then orders the rows by column 0 with Arrow compute's SortIndices and Take unless the caller
 * says they are ordered. It reads the time bounds from the first and last rows and encodes the
 * result with encode_record_batch.
 */
#include "trace/trace_event_batch.hpp"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/initialize.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <exception>
#include <limits>

#include "trace/arrow_status.hpp"

namespace tavro::trace {

namespace {

// Sort and take live in libarrow_compute, whose kernels must be registered
// once per process before first use.
arrow::Status ensure_compute_initialized() {
    // A function-local static is set up once, even when several threads call first; every later
    // call returns that first status, including a failure.
    static const arrow::Status status = arrow::compute::Initialize();
    return status;
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> sort_by_time(const arrow::RecordBatch& batch) {
    ARROW_RETURN_NOT_OK(ensure_compute_initialized());
    // Nulls sort first; sorting the values 3, 1, 2 gives the indices 1, 2, 0.
    const arrow::compute::ArraySortOptions options(arrow::compute::SortOrder::Ascending,
                                                   arrow::compute::NullPlacement::AtStart);
    ARROW_ASSIGN_OR_RAISE(auto indices, arrow::compute::SortIndices(*batch.column(0), options));
    // Take needs shared ownership of its input; the arrays are shared, not copied.
    auto input = arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns());
    ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(input, indices));
    return taken.record_batch();
}

}  // namespace

Result<TraceEventBatch> TraceEventBatch::from_record_batch(std::string event_name,
                                                           const arrow::RecordBatch& batch,
                                                           bool already_sorted) {
    // This is checked before anything else because num_rows is later narrowed to 32 bits, and a
    // batch of 2^32 rows would wrap to 0.
    if (batch.num_rows() > std::numeric_limits<std::uint32_t>::max()) {
        return failf("record batch of {} rows exceeds the 32-bit row count", batch.num_rows());
    }
    if (batch.num_columns() == 0) return fail("record batch has no time_ns column");
    try {
        std::shared_ptr<arrow::RecordBatch> sorted;
        const arrow::RecordBatch* rows = &batch;
        // A batch of zero or one row is already in order, so the compute kernels are never touched
        // for it.
        if (!already_sorted && batch.num_rows() >= 2) {
            TAVRO_ASSIGN_OR_RETURN(sorted, from_arrow(sort_by_time(batch)));
            rows = sorted.get();
        }

        TraceEventBatch out;
        const auto& time = *rows->column(0);
        // Bounds come only from a nanosecond timestamp column with rows; any other column 0 leaves
        // both at 0.
        if (time.type_id() == arrow::Type::TIMESTAMP &&
            static_cast<const arrow::TimestampType&>(*time.type()).unit() ==
                arrow::TimeUnit::NANO &&
            time.length() > 0) {
            const auto& ts = static_cast<const arrow::TimestampArray&>(time);
            out.min_time_ns = ts.Value(0);
            out.max_time_ns = ts.Value(ts.length() - 1);
        }
        TAVRO_ASSIGN_OR_RETURN(out.arrow_ipc, encode_record_batch(*rows));
        out.num_rows = static_cast<std::uint32_t>(rows->num_rows());
        out.is_sorted = true;
        out.event_name = std::move(event_name);
        return out;
    } catch (const std::exception& e) {
        return failf("sorting record batch failed: {}", e.what());
    }
}

}  // namespace tavro::trace
