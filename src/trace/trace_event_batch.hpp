#pragma once
// Many rows of one event as a single Arrow IPC stream, ordered by time.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::trace {

struct TraceEventBatch {
    std::string event_name;
    // One Arrow IPC stream: schema, one record batch, end-of-stream marker.
    // Shared, never copied, between the router, its store and its sinks.
    std::shared_ptr<arrow::Buffer> arrow_ipc;
    // time_ns of the first and the last row after ordering; 0 without rows.
    std::int64_t min_time_ns = 0;
    std::int64_t max_time_ns = 0;
    std::uint32_t num_rows = 0;
    // Rows are in non-decreasing time_ns order; true for every batch built
    // by from_record_batch.
    bool is_sorted = false;

    // Orders the rows by column 0 (time_ns) unless `already_sorted` (or the
    // batch has fewer than two rows), takes the time bounds and encodes the
    // batch. An Arrow failure is returned with Arrow's text.
    static Result<TraceEventBatch> from_record_batch(std::string event_name,
                                                     const arrow::RecordBatch& batch,
                                                     bool already_sorted);
};

}  // namespace tavro::trace
