#pragma once
// One record batch as a complete Arrow IPC stream.

#include <arrow/io/type_fwd.h>
#include <arrow/ipc/options.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace tavro::trace {

// Every message and body buffer of our IPC streams starts at a multiple of
// this many bytes from the start of the stream.
inline constexpr std::size_t kIpcAlignment = 64;

constexpr std::size_t ipc_padded(std::size_t n) {
    return (n + kIpcAlignment - 1) / kIpcAlignment * kIpcAlignment;
}

// The end-of-stream marker: a continuation word and a zero length.
inline constexpr std::uint8_t kIpcEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

// The write options of every IPC stream we make (those for the agent and
// those for the SDK): 64-byte alignment of message metadata, metadata V5, a
// continuation marker before each message, no compression.
inline arrow::ipc::IpcWriteOptions ipc_write_options() {
    arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
    options.alignment = static_cast<std::int32_t>(kIpcAlignment);
    options.metadata_version = arrow::ipc::MetadataVersion::V5;
    options.write_legacy_ipc_format = false;
    options.codec = nullptr;
    return options;
}

// The batch as an Arrow IPC stream (schema message, one record-batch
// message, end-of-stream marker): metadata V5, continuation-marker framing,
// no compression, and every message and every body buffer starting at a
// multiple of 64 bytes from the start of the stream.
Result<std::shared_ptr<arrow::Buffer>> encode_record_batch(const arrow::RecordBatch& batch);

// The same stream written to `out`, for a caller that reuses its buffer.
Status write_record_batch(const arrow::RecordBatch& batch, arrow::io::OutputStream& out);

}  // namespace tavro::trace
