/*
 * Turns ColumnarBatches into Arrow IPC streams without building Arrow arrays per batch. make
 * serialises the schema message once, plus a template record-batch message taken from a one-row
 * all-null batch, and finds where that template's row count, body length, field nodes and buffer
 * entries sit. write_rows copies both messages, patches those numbers and writes each column's
 * buffers in padded slots, then the end marker. Batches without rows go through
 * write_record_batch; check gates both write_stream and encode.
 */
#include "trace/ipc_batch_encoder.hpp"

#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "trace/arrow_status.hpp"
#include "trace/byte_buffer_stream.hpp"
#include "trace/flatbuffer_view.hpp"
#include "trace/record_batch_ipc.hpp"
#include "trace/type_traits.hpp"

namespace tavro::trace {

namespace {

// The body buffers of one column, as Arrow's IPC writer lists them.
struct ColumnBuffers {
    std::span<const std::uint8_t> parts[3];
    std::size_t count = 0;
};

ColumnBuffers buffers_of(const Column& c) {
    ColumnBuffers b;
    // Arrow writes a validity bitmap only for a column that holds a null.
    b.parts[b.count++] = c.null_count() > 0 ? c.validity() : std::span<const std::uint8_t>{};
    // The validity slot is taken even when empty, so a column lists two buffers (three for Bytes),
    // matching buffer_count.
    b.parts[b.count++] = c.values();
    if (c.layout() == Column::Layout::Bytes) b.parts[b.count++] = c.data();
    return b;
}

// Buffer entries per column in the template's buffer table; make sums these to check the vector's
// length.
std::size_t buffer_count(DataType type) {
    return layout_of(type) == Column::Layout::Bytes ? 3 : 2;
}

// Frames the metadata as WriteMessage lays it out (continuation marker, length, flatbuffer) and
// copies the bytes into a vector the encoder owns.
arrow::Result<std::vector<std::uint8_t>> framed(const arrow::Buffer& metadata) {
    ARROW_ASSIGN_OR_RAISE(auto stream, arrow::io::BufferOutputStream::Create());
    std::int32_t written = 0;
    ARROW_RETURN_NOT_OK(
        arrow::ipc::WriteMessage(metadata, ipc_write_options(), stream.get(), &written));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> bytes, stream->Finish());
    return std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

}  // namespace

Result<IpcBatchEncoder> IpcBatchEncoder::make(std::shared_ptr<arrow::Schema> schema) {
    IpcBatchEncoder enc;
    // The first field without a DataType ends make with its name and Arrow type, e.g. a
    // millisecond timestamp.
    for (const auto& f : schema->fields()) {
        const std::optional<DataType> t = DataType::from_arrow(*f->type());
        if (!t)
            return failf("field '{}' of type {} is no trace data type", f->name(),
                         f->type()->ToString());
        enc.types_.push_back(*t);
    }
    try {
        const arrow::ipc::IpcWriteOptions options = ipc_write_options();
        arrow::ipc::IpcPayload schema_payload;
        TAVRO_TRY(from_arrow(arrow::ipc::GetSchemaPayload(
            *schema, options, arrow::ipc::DictionaryFieldMapper(*schema), &schema_payload)));
        TAVRO_ASSIGN_OR_RETURN(enc.schema_message_, from_arrow(framed(*schema_payload.metadata)));

        // The record-batch message of one row of nulls: its flatbuffer has
        // the layout of every batch with rows (only a zero length or body
        // length would leave a field out), so later batches patch numbers
        // into a copy of it.
        std::vector<std::shared_ptr<arrow::Array>> arrays;
        for (const auto& f : schema->fields()) {
            TAVRO_ASSIGN_OR_RETURN(auto a, from_arrow(arrow::MakeArrayOfNull(f->type(), 1)));
            arrays.push_back(std::move(a));
        }
        const auto one_row = arrow::RecordBatch::Make(schema, 1, std::move(arrays));
        arrow::ipc::IpcPayload payload;
        TAVRO_TRY(from_arrow(arrow::ipc::GetRecordBatchPayload(*one_row, options, &payload)));
        TAVRO_ASSIGN_OR_RETURN(enc.batch_message_, from_arrow(framed(*payload.metadata)));
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }

    // Framing: continuation marker, int32 metadata length, metadata.
    constexpr std::size_t kPrefix = 8;
    std::span<std::uint8_t> metadata(enc.batch_message_);
    // FlatBufferView positions count from the flatbuffer, so each position recorded below adds
    // kPrefix back.
    metadata = metadata.subspan(kPrefix);
    const FlatBufferView fb(metadata);
    const auto bad = [] { return fail("unexpected layout of record batch metadata"); };
    // Walk from the root Message to its bodyLength and header, then the RecordBatch's length,
    // nodes and buffers and the vectors they point to; any failed step means a layout that cannot
    // be patched.
    const auto message = fb.root();
    if (!message) return bad();
    const auto body_length = fb.field(*message, kMessageBodyLength);
    const auto header = fb.field(*message, kMessageHeader);
    if (!body_length || !header) return bad();
    const auto batch = fb.deref(*header);
    if (!batch) return bad();
    const auto length = fb.field(*batch, kRecordBatchLength);
    const auto nodes_field = fb.field(*batch, kRecordBatchNodes);
    const auto buffers_field = fb.field(*batch, kRecordBatchBuffers);
    if (!length || !nodes_field || !buffers_field) return bad();
    const auto nodes = fb.deref(*nodes_field);
    const auto buffers = fb.deref(*buffers_field);
    if (!nodes || !buffers) return bad();
    std::size_t expected_buffers = 0;
    for (const DataType t : enc.types_) expected_buffers += buffer_count(t);
    // One node per column and the summed buffer count are required, e.g. Int32 plus String gives 2
    // + 3 = 5; both vectors of 16-byte structs after their 4-byte count must fit.
    if (fb.load<std::uint32_t>(*nodes) != enc.types_.size() ||
        fb.load<std::uint32_t>(*buffers) != expected_buffers ||
        *nodes + 4 + 16 * enc.types_.size() > metadata.size() ||
        *buffers + 4 + 16 * expected_buffers > metadata.size())
        return bad();
    // Positions count from the start of the framed message; nodes and buffers skip the vector's
    // count.
    enc.length_pos_ = kPrefix + *length;
    enc.nodes_pos_ = kPrefix + *nodes + 4;
    enc.buffers_pos_ = kPrefix + *buffers + 4;
    enc.body_length_pos_ = kPrefix + *body_length;
    enc.schema_ = std::move(schema);
    return enc;
}

Status IpcBatchEncoder::check(const ColumnarBatch& batch) const {
    if (batch.num_columns() != types_.size())
        return failf("batch of {} columns for a schema of {}", batch.num_columns(), types_.size());
    for (std::size_t i = 0; i < types_.size(); ++i) {
        const Column& c = batch.column(i);
        // Every column must match its schema type and hold exactly the committed rows, since
        // write_rows writes batch.rows() into every node; a partly appended row fails here.
        if (c.type() != types_[i])
            return failf("column {} is {}, the schema's field is {}", i, c.type(), types_[i]);
        if (c.rows() != batch.rows())
            return failf("column {} holds {} rows, the batch {}", i, c.rows(), batch.rows());
    }
    return {};
}

std::size_t IpcBatchEncoder::body_size(const ColumnarBatch& batch) const {
    std::size_t body = 0;
    for (const Column& c : batch.columns()) {
        const ColumnBuffers b = buffers_of(c);
        // Each buffer, empty ones included, adds its ipc_padded size, the same slots write_rows
        // fills.
        for (std::size_t i = 0; i < b.count; ++i) body += ipc_padded(b.parts[i].size());
    }
    return body;
}

std::size_t IpcBatchEncoder::stream_size(const ColumnarBatch& batch) const {
    // Without rows, the size is measured by writing the empty stream into a scratch buffer; a
    // failed write gives 0.
    if (batch.rows() == 0) {
        ByteBuffer scratch;
        if (!write_empty(scratch)) return 0;
        return scratch.size();
    }
    return schema_message_.size() + batch_message_.size() + body_size(batch) +
           sizeof kIpcEndOfStream;
}

Status IpcBatchEncoder::write_empty(ByteBuffer& out) const {
    // Rare (the SDK's probe): Arrow's own road, whose empty arrays decide
    // which buffers a batch without rows carries.
    try {
        // MakeEmpty builds zero-length arrays for schema_, and write_record_batch writes the
        // schema, the batch and the end marker.
        TAVRO_ASSIGN_OR_RETURN(auto empty, from_arrow(arrow::RecordBatch::MakeEmpty(schema_)));
        ByteBufferOutputStream stream(out);
        return write_record_batch(*empty, stream);
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

void IpcBatchEncoder::write_rows(const ColumnarBatch& batch, std::size_t body,
                                 std::uint8_t* dst) const {
    std::memcpy(dst, schema_message_.data(), schema_message_.size());
    dst += schema_message_.size();
    // message keeps the template copy's start so put can patch it after dst moves on to the body.
    std::uint8_t* message = dst;
    std::memcpy(message, batch_message_.data(), batch_message_.size());
    dst += batch_message_.size();
    // Each patched number is an int64 written at a recorded position in native order, which
    // flatbuffers read as little-endian.
    const auto put = [message](std::size_t pos, std::int64_t v) {
        std::memcpy(message + pos, &v, sizeof v);
    };
    const auto rows = static_cast<std::int64_t>(batch.rows());
    put(length_pos_, rows);
    put(body_length_pos_, static_cast<std::int64_t>(body));
    // Nodes and buffer entries are walked in column order like the template's vectors, 16 bytes
    // per node and per entry.
    std::size_t node = nodes_pos_;
    std::size_t entry = buffers_pos_;
    // With 64-byte slots, an Int32 column of 3 rows and no nulls gets validity {0, 0} and values
    // {0, 12}, and the next buffer starts at 64.
    std::int64_t offset = 0;
    for (const Column& c : batch.columns()) {
        put(node, rows);
        put(node + 8, static_cast<std::int64_t>(c.null_count()));
        node += 16;
        const ColumnBuffers b = buffers_of(c);
        for (std::size_t i = 0; i < b.count; ++i) {
            const std::size_t size = b.parts[i].size();
            const std::size_t slot = ipc_padded(size);
            put(entry, offset);
            put(entry + 8, static_cast<std::int64_t>(size));
            entry += 16;
            // The empty span's data may be null, so the copy is skipped; the slot's tail is zeroed
            // so padding bytes are defined.
            if (size != 0) std::memcpy(dst, b.parts[i].data(), size);
            std::memset(dst + size, 0, slot - size);
            dst += slot;
            offset += static_cast<std::int64_t>(slot);
        }
    }
    // The end marker fills exactly the last bytes of the total the callers computed.
    std::memcpy(dst, kIpcEndOfStream, sizeof kIpcEndOfStream);
}

Status IpcBatchEncoder::write_stream(const ColumnarBatch& batch, ByteBuffer& out) const {
    TAVRO_TRY(check(batch));
    if (batch.rows() == 0) {
        const std::size_t start = out.size();
        Status written = write_empty(out);
        // A failed write may have appended part of a stream, so out is cut back to its size before
        // the call.
        if (!written) out.resize(start);
        return written;
    }
    const std::size_t body = body_size(batch);
    const std::size_t total =
        schema_message_.size() + batch_message_.size() + body + sizeof kIpcEndOfStream;
    write_rows(batch, body, out.extend(total));
    return {};
}

Result<std::shared_ptr<arrow::Buffer>> IpcBatchEncoder::encode(const ColumnarBatch& batch,
                                                               RecycledBuffers* buffers) const {
    TAVRO_TRY(check(batch));
    try {
        // An empty batch is written to a scratch ByteBuffer, then copied into a fresh Arrow buffer
        // of that exact size; `buffers` is not used.
        if (batch.rows() == 0) {
            ByteBuffer bytes;
            TAVRO_TRY(write_empty(bytes));
            TAVRO_ASSIGN_OR_RETURN(
                std::shared_ptr<arrow::Buffer> out,
                from_arrow(arrow::AllocateBuffer(static_cast<std::int64_t>(bytes.size()))));
            std::memcpy(out->mutable_data(), bytes.data(), bytes.size());
            return out;
        }
        const std::size_t body = body_size(batch);
        const std::size_t total =
            schema_message_.size() + batch_message_.size() + body + sizeof kIpcEndOfStream;
        std::shared_ptr<arrow::Buffer> out;
        // The buffer, recycled or new, is asked for exactly total bytes, and write_rows fills all
        // of them.
        if (buffers != nullptr) {
            TAVRO_ASSIGN_OR_RETURN(out, buffers->get(total));
        } else {
            TAVRO_ASSIGN_OR_RETURN(
                out, from_arrow(arrow::AllocateBuffer(static_cast<std::int64_t>(total))));
        }
        write_rows(batch, body, out->mutable_data());
        return out;
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

}  // namespace tavro::trace
