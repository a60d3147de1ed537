#pragma once
// Columns of a record batch in our own reusable buffers, written straight
// into the body of an Arrow IPC record-batch message, in place of Arrow's
// builders (whose Finish, Validate and re-reservation cost more than the
// appends themselves on the packet road). Measured with callgrind over
// convert_stages_bench's packet-column stages less its dissect stage: 2610
// instructions per packet row through the builders, 800 here.
//
// The bytes are those Arrow's builders and its IPC stream writer produce for
// the same values (and encode_record_batch in record_batch_ipc.hpp): one
// schema message, one record-batch message, the end-of-stream marker;
// metadata V5, continuation-marker framing, no compression; every message
// and every body buffer starting at a multiple of 64 bytes, padded with
// zeros. Per column the body holds, in order:
//   - fixed width (integers, floats, timestamps): validity, values;
//   - Boolean: validity, values as bits;
//   - String and Binary: validity, int32 offsets (rows + 1), data bytes;
// where the validity bitmap is present (ceil(rows / 8) bytes) only when the
// column holds a null, as Arrow writes it; a null's value bytes are zero.
//
// Usage, for any schema of trace data types (the packet batch of the SDK
// sink, the trace source's event buffers):
//
//   ColumnarBatch batch(types);                 // one Column per field
//   batch.reserve(256, bytes_per_text_column);  // optional; never shrinks
//   batch.column(0).append<std::int64_t>(t);    // typed appends, schema order
//   batch.column(1).append_null();
//   if (!batch.column(2).append_bytes(p, n)) {  // the column is full
//       batch.truncate(batch.rows());           // undo the partial row
//   } else {
//       batch.commit_row();
//   }
//   IpcBatchEncoder enc = IpcBatchEncoder::make(schema).value();  // once per schema
//   enc.write_stream(batch, out);               // appends the stream to `out`
//   batch.clear();                              // keeps the memory
//
// A column's appends must match its DataType: append<T> with T of the
// column's width (std::int64_t for TimestampNs, float/double for floats),
// append_bool for Boolean, append_bytes for String and Binary (the text is
// not checked for UTF-8 here; callers hand valid text). Every column must
// hold the same number of rows when the batch is committed or encoded.
//
// Nothing here is thread-safe: one batch, one user at a time.

#include <arrow/type_fwd.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "trace/data_type.hpp"

namespace tavro::trace {

// A growable byte buffer: 64-byte aligned, grows by doubling without
// zero-filling, never shrinks; clear() keeps the memory.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    // Room for `n` more bytes; returns where they go and counts them.
    std::uint8_t* extend(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(size_ + n);
        std::uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void append(const void* src, std::size_t n) {
        if (n != 0) std::memcpy(extend(n), src, n);
    }
    // Appends the first `n` of the `Readable` bytes at `src`: with room for
    // all of them it copies a constant size (a few moves, not a call), and
    // the bytes past `n` are left past the end. A packet batch row takes 800
    // instructions with it for its inline texts, 856 without (callgrind).
    template <std::size_t Readable>
    [[gnu::always_inline]] void append_over(const void* src, std::size_t n) {
        if (capacity_ - size_ >= Readable) [[likely]] {
            std::memcpy(data_ + size_, src, Readable);
            size_ += n;
        } else {
            append(src, n);
        }
    }
    // Shrinks or grows the counted size; grown bytes are zero.
    void resize(std::size_t n);
    void clear() { size_ = 0; }

  private:
    void grow(std::size_t at_least);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// One column of a batch.
class Column {
  public:
    using Layout = ColumnLayout;

    // Most bytes one String or Binary column holds within one batch: what
    // Arrow's builders accept with 32-bit offsets (2^31 - 2).
    static constexpr std::size_t kMaxBytes = std::numeric_limits<std::int32_t>::max() - 1;

    explicit Column(DataType type);

    DataType type() const { return type_; }
    Layout layout() const { return layout_; }
    // Value width in bytes of a fixed-width column, 0 otherwise.
    std::size_t width() const { return width_; }
    std::size_t rows() const { return rows_; }
    std::size_t null_count() const { return nulls_; }

    // The appends store through typed pointers (not bytes) so that the
    // compiler need not assume they change the column's own fields: a
    // packet batch row takes 800 instructions so, 809 with memcpy stores
    // (callgrind).
    template <typename T>
    [[gnu::always_inline]] void append(T v) {
        assert(layout_ == Layout::Fixed && sizeof(T) == width_);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        reinterpret_cast<T*>(values_.data())[rows_] = v;
        set_valid();
    }
    [[gnu::always_inline]] void append_bool(bool v) {
        assert(layout_ == Layout::Bool);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        words(values_)[rows_ >> 5] |= std::uint32_t{v} << (rows_ & 31);
        set_valid();
    }
    // Appends one String or Binary value; false, and nothing appended, when
    // the column would pass its byte limit.
    [[nodiscard, gnu::always_inline]] bool append_bytes(const void* data, std::size_t n) {
        assert(layout_ == Layout::Bytes);
        if (n > limit_ - data_.size()) [[unlikely]]
            return false;
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        data_.append(data, n);
        reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
            static_cast<std::int32_t>(data_.size());
        set_valid();
        return true;
    }
    // The same for a value at `src` that may be read for `Readable` bytes
    // (an inline text's whole buffer): short values copy without a call.
    template <std::size_t Readable>
    [[nodiscard, gnu::always_inline]] bool append_bytes_over(const void* src, std::size_t n) {
        assert(layout_ == Layout::Bytes && n <= Readable);
        if (n > limit_ - data_.size()) [[unlikely]]
            return false;
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        data_.append_over<Readable>(src, n);
        reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
            static_cast<std::int32_t>(data_.size());
        set_valid();
        return true;
    }
    [[nodiscard, gnu::always_inline]] bool append_text(std::string_view s) {
        return append_bytes(s.data(), s.size());
    }
    // A value, or a null for none (fixed-width columns).
    template <typename T>
    [[gnu::always_inline]] void append(const std::optional<T>& v) {
        if (v) {
            append(*v);
            return;
        }
        assert(layout_ == Layout::Fixed && sizeof(T) == width_);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        reinterpret_cast<T*>(values_.data())[rows_] = T{};  // a null's bytes are zero
        ++rows_;
        ++nulls_;
    }
    // Whether `n` more bytes fit the column's limit.
    bool fits_bytes(std::size_t n) const { return n <= limit_ - data_.size(); }
    void append_null();

    // Drops the rows from `rows` on (undoing a partly appended row).
    void truncate(std::size_t rows);
    // No rows; the memory is kept.
    void clear() { truncate(0); }
    // Room for `rows` rows and, for String and Binary, `bytes` data bytes.
    void reserve(std::size_t rows, std::size_t bytes);

    // The column's byte limit (kMaxBytes unless lowered, for tests).
    std::size_t byte_limit() const { return limit_; }
    void set_byte_limit(std::size_t limit) { limit_ = limit; }

    // Buffer views for the encoder and for readers (the helper's sort):
    // validity bits (one per row, 1 = valid; meaningful for every row even
    // without nulls), fixed values or Boolean bits or int32 offsets
    // (rows + 1 entries), and String/Binary data.
    std::span<const std::uint8_t> validity() const { return {validity_.data(), bitmap_bytes()}; }
    std::span<const std::uint8_t> values() const;
    std::span<const std::uint8_t> data() const { return data_.bytes(); }

  private:
    static std::uint32_t* words(ByteBuffer& b) {
        return reinterpret_cast<std::uint32_t*>(b.data());
    }
    std::size_t bitmap_bytes() const { return (rows_ + 7) / 8; }
    void set_valid() {
        words(validity_)[rows_ >> 5] |= std::uint32_t{1} << (rows_ & 31);
        ++rows_;
    }
    // Room for at least `rows` rows in the validity and value buffers.
    void grow_rows(std::size_t rows);

    DataType type_;
    Layout layout_;
    std::size_t width_ = 0;
    std::size_t rows_ = 0;
    std::size_t cap_ = 0;  // rows the validity and value buffers hold
    std::size_t nulls_ = 0;
    std::size_t limit_ = kMaxBytes;
    // Both sized for cap_ rows, whole 32-bit words of bits, every bit past
    // rows_ zero. Their own sizes are not the column's: see validity() and
    // values().
    ByteBuffer validity_;
    ByteBuffer values_;  // fixed values, Boolean bits, or offsets (first entry 0)
    ByteBuffer data_;    // String and Binary bytes
};

// The columns of one batch, in schema order.
class ColumnarBatch {
  public:
    explicit ColumnarBatch(std::span<const DataType> types);

    std::size_t num_columns() const { return columns_.size(); }
    Column& column(std::size_t i) { return columns_[i]; }
    const Column& column(std::size_t i) const { return columns_[i]; }
    std::span<const Column> columns() const { return columns_; }

    // Rows committed so far.
    std::size_t rows() const { return rows_; }
    // Counts the row the caller has appended to every column.
    void commit_row() {
        ++rows_;
        assert(every_column_has(rows_));
    }
    // Drops rows from `rows` on in every column (also a partly appended one).
    void truncate(std::size_t rows);
    void clear() { truncate(0); }
    void reserve(std::size_t rows, std::size_t bytes_per_column);

  private:
    bool every_column_has(std::size_t rows) const;
    std::vector<Column> columns_;
    std::size_t rows_ = 0;
};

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
    // The stream in a new Arrow buffer of exactly its size.
    Result<std::shared_ptr<arrow::Buffer>> encode(const ColumnarBatch& batch) const;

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
