#include "trace/record_batch_ipc.hpp"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>

#include "trace/arrow_status.hpp"
#include "trace/flatbuffer_view.hpp"

namespace tavro::trace {

namespace {

// Arrow C++ honours IpcWriteOptions::alignment only for message metadata
// and pads body buffers to 8 bytes. Readers that map the stream expect the
// format's recommended 64, so the batch body is laid out here: Arrow builds
// the message, its buffer table is rewritten in place for 64-byte slots,
// and the body is written with that padding.
std::int64_t padded(std::int64_t n) {
    return static_cast<std::int64_t>(ipc_padded(static_cast<std::size_t>(n)));
}

// Rewrites the buffer offsets and the body length of a record-batch
// message for 64-byte slots.
arrow::Status realign_buffer_table(std::span<std::uint8_t> metadata,
                                   const std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                                   std::int64_t body_length) {
    const auto bad = [] {
        return arrow::Status::Invalid("unexpected layout of record batch metadata");
    };
    FlatBufferView fb(metadata);
    const auto message = fb.root();
    if (!message) return bad();
    if (const auto len_pos = fb.field(*message, kMessageBodyLength)) {
        if (!fb.store<std::int64_t>(*len_pos, body_length)) return bad();
    } else if (body_length != 0) {
        return bad();
    }
    const auto header_pos = fb.field(*message, kMessageHeader);
    if (!header_pos) return bad();
    const auto batch = fb.deref(*header_pos);
    if (!batch) return bad();
    const auto vec_pos = fb.field(*batch, kRecordBatchBuffers);
    if (!vec_pos) return buffers.empty() ? arrow::Status::OK() : bad();
    const auto vec = fb.deref(*vec_pos);
    if (!vec) return bad();
    const auto count = fb.load<std::uint32_t>(*vec);
    if (!count || *count != buffers.size()) return bad();

    std::int64_t offset = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const std::size_t entry = *vec + 4 + 16 * i;  // struct Buffer { long offset; long length; }
        const std::int64_t size = buffers[i] ? buffers[i]->size() : 0;
        const auto old_len = fb.load<std::int64_t>(entry + 8);
        if (!old_len || *old_len != size || !fb.store<std::int64_t>(entry, offset)) return bad();
        offset += padded(size);
    }
    return offset == body_length ? arrow::Status::OK() : bad();
}

// Writes to `out`, or, when it is null, into a buffer sized for the stream
// and made into `owned`.
arrow::Status write_stream(const arrow::RecordBatch& batch, arrow::io::OutputStream* out,
                           std::shared_ptr<arrow::io::BufferOutputStream>* owned) {
    const arrow::ipc::IpcWriteOptions options = ipc_write_options();

    arrow::ipc::IpcPayload schema_payload;
    ARROW_RETURN_NOT_OK(arrow::ipc::GetSchemaPayload(
        *batch.schema(), options, arrow::ipc::DictionaryFieldMapper(*batch.schema()),
        &schema_payload));
    arrow::ipc::IpcPayload payload;
    ARROW_RETURN_NOT_OK(arrow::ipc::GetRecordBatchPayload(batch, options, &payload));
    if (!payload.variadic_buffer_counts.empty())
        return arrow::Status::NotImplemented("view types in a trace batch");

    std::int64_t body_length = 0;
    for (const auto& buf : payload.body_buffers) body_length += padded(buf ? buf->size() : 0);
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> metadata,
                          arrow::AllocateBuffer(payload.metadata->size()));
    std::memcpy(metadata->mutable_data(), payload.metadata->data(),
                static_cast<std::size_t>(payload.metadata->size()));
    ARROW_RETURN_NOT_OK(
        realign_buffer_table({metadata->mutable_data(), static_cast<std::size_t>(metadata->size())},
                             payload.body_buffers, body_length));

    arrow::io::OutputStream* sink = out;
    if (sink == nullptr) {
        // Sized up front: two framed messages, the body and the end marker.
        const std::int64_t capacity = padded(8 + schema_payload.metadata->size()) +
                                      padded(8 + metadata->size()) + body_length + 8;
        ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::io::BufferOutputStream::Create(capacity));
        sink = buffer.get();
        *owned = std::move(buffer);
    }
    std::int32_t written = 0;
    ARROW_RETURN_NOT_OK(
        arrow::ipc::WriteMessage(*schema_payload.metadata, options, sink, &written));
    ARROW_RETURN_NOT_OK(arrow::ipc::WriteMessage(*metadata, options, sink, &written));
    static constexpr std::uint8_t kZeros[kIpcAlignment] = {};
    for (const auto& buf : payload.body_buffers) {
        const std::int64_t size = buf ? buf->size() : 0;
        if (size > 0) ARROW_RETURN_NOT_OK(sink->Write(buf));
        if (const std::int64_t pad = padded(size) - size; pad > 0)
            ARROW_RETURN_NOT_OK(sink->Write(kZeros, pad));
    }
    return sink->Write(kIpcEndOfStream, sizeof kIpcEndOfStream);
}

arrow::Result<std::shared_ptr<arrow::Buffer>> encode(const arrow::RecordBatch& batch) {
    std::shared_ptr<arrow::io::BufferOutputStream> owned;
    ARROW_RETURN_NOT_OK(write_stream(batch, nullptr, &owned));
    return owned->Finish();
}

}  // namespace

Status write_record_batch(const arrow::RecordBatch& batch, arrow::io::OutputStream& out) {
    try {
        return from_arrow(write_stream(batch, &out, nullptr));
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

Result<std::shared_ptr<arrow::Buffer>> encode_record_batch(const arrow::RecordBatch& batch) {
    try {
        return from_arrow(encode(batch));
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

}  // namespace tavro::trace
