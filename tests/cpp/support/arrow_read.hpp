#pragma once
// Test support: reads a trace::TraceEventBatch's Arrow IPC stream back.

#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "trace/trace_event_batch.hpp"

namespace tavro::test_support {

// The one record batch of the stream; throws when the stream holds anything else.
inline std::shared_ptr<arrow::RecordBatch> read_batch(const trace::TraceEventBatch& batch) {
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(batch.arrow_ipc));
    if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
    std::shared_ptr<arrow::RecordBatch> first;
    if (auto st = (*reader)->ReadNext(&first); !st.ok() || !first)
        throw std::runtime_error("no record batch");
    std::shared_ptr<arrow::RecordBatch> second;
    if (auto st = (*reader)->ReadNext(&second); !st.ok() || second)
        throw std::runtime_error("more than one batch");
    return first;
}

}  // namespace tavro::test_support
