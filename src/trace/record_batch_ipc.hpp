#pragma once
// One record batch as a complete Arrow IPC stream.

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <memory>

#include "base/error.hpp"

namespace tavro::trace {

// The batch as an Arrow IPC stream (schema message, one record-batch
// message, end-of-stream marker): metadata V5, continuation-marker framing,
// no compression, and every message and every body buffer starting at a
// multiple of 64 bytes from the start of the stream.
Result<std::shared_ptr<arrow::Buffer>> encode_record_batch(const arrow::RecordBatch& batch);

// The same stream written to `out`, for a caller that reuses its buffer.
Status write_record_batch(const arrow::RecordBatch& batch, arrow::io::OutputStream& out);

}  // namespace tavro::trace
