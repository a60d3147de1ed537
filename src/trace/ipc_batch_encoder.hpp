#pragma once
// The column writer's encoder (see column_writer.hpp): a batch's columns
// written straight into an Arrow IPC stream.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "trace/byte_buffer.hpp"
#include "trace/columnar_batch.hpp"
#include "trace/data_type.hpp"
#include "trace/recycled_buffers.hpp"

namespace tavro::trace {

// Writes ColumnarBatches of one schema as Arrow IPC streams. Made once per
// schema: the schema message and the record-batch message's layout are
// serialised here, so a batch costs only its numbers and its body.
class IpcBatchEncoder {
  public:
    // The schema's fields must all be of trace data types (DataType).
    static Result<IpcBatchEncoder> make(std::shared_ptr<arrow::Schema> schema);

    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
    // The framed schema message, as every stream begins.
    std::span<const std::uint8_t> schema_message() const { return schema_message_; }

    // Bytes write_stream appends for `batch`.
    std::size_t stream_size(const ColumnarBatch& batch) const;
    // Appends the stream of `batch` (its committed rows; every column must
    // hold exactly those) to `out`. A batch whose columns do not match the
    // schema in number or type fails, and `out` is left as it was.
    Status write_stream(const ColumnarBatch& batch, ByteBuffer& out) const;
    // The stream in an Arrow buffer of exactly its size: a new one, or one
    // of `buffers` when given.
    Result<std::shared_ptr<arrow::Buffer>> encode(const ColumnarBatch& batch,
                                                  RecycledBuffers* buffers = nullptr) const;

  private:
    IpcBatchEncoder() = default;
    Status check(const ColumnarBatch& batch) const;
    std::size_t body_size(const ColumnarBatch& batch) const;
    Status write_empty(ByteBuffer& out) const;
    // Writes the stream of a batch with rows to `dst`, which has room for it.
    void write_rows(const ColumnarBatch& batch, std::size_t body, std::uint8_t* dst) const;

    std::shared_ptr<arrow::Schema> schema_;
    std::vector<DataType> types_;
    std::vector<std::uint8_t> schema_message_;
    // The framed record-batch message of a batch with rows, and where its
    // numbers sit (positions from the start of the framed message).
    std::vector<std::uint8_t> batch_message_;
    std::size_t length_pos_ = 0;
    std::size_t nodes_pos_ = 0;    // first FieldNode {length, null_count}
    std::size_t buffers_pos_ = 0;  // first Buffer {offset, length}
    std::size_t body_length_pos_ = 0;
};

}  // namespace tavro::trace
