/*
 * Encodes a batch of columns as a complete Arrow IPC stream without Arrow's builders.
 * IpcBatchEncoder::make runs Arrow once per schema to produce the schema message and the metadata
 * of a one-row batch. It then locates, inside that metadata's flatbuffer, the row count, body
 * length, per-column nodes and per-buffer entries. Each later batch copies both messages, patches
 * those numbers in place and copies every column buffer behind them, zero-padded. A batch without
 * rows goes through Arrow's own writer instead. make must succeed before check, write_stream or
 * encode, and every column must hold the batch's row count.
 */
#include "trace/column_writer.hpp"

#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>
#include <new>

#include "trace/arrow_status.hpp"
#include "trace/byte_buffer_stream.hpp"
#include "trace/flatbuffer_view.hpp"
#include "trace/record_batch_ipc.hpp"
#include "trace/type_traits.hpp"

namespace tavro::trace {

namespace {

ColumnLayout layout_of(DataType type) {
    return visit_type(type, [](auto tag) { return decltype(tag)::Traits::layout; });
}

std::size_t width_of(DataType type) {
    return visit_type(type, [](auto tag) { return decltype(tag)::Traits::width; });
}

std::size_t count_set_bits(std::span<const std::uint8_t> bitmap) {
    std::size_t n = 0;
    for (const std::uint8_t b : bitmap) n += static_cast<std::size_t>(std::popcount(b));
    return n;
}

// The body buffers of one column, as Arrow's IPC writer lists them.
struct ColumnBuffers {
    std::span<const std::uint8_t> parts[3];
    std::size_t count = 0;
};

// There is always a validity entry first, empty when the column has no null. That keeps the number
// of parts equal to buffer_count and to the buffer entries of the template message.
ColumnBuffers buffers_of(const Column& c) {
    ColumnBuffers b;
    // Arrow writes a validity bitmap only for a column that holds a null.
    b.parts[b.count++] = c.null_count() > 0 ? c.validity() : std::span<const std::uint8_t>{};
    b.parts[b.count++] = c.values();
    if (c.layout() == Column::Layout::Bytes) b.parts[b.count++] = c.data();
    return b;
}

std::size_t buffer_count(DataType type) {
    return layout_of(type) == Column::Layout::Bytes ? 3 : 2;
}

// Frames one metadata flatbuffer as a whole IPC message with Arrow's writer, continuation marker
// and length prefix included, and returns a copy of its bytes.
arrow::Result<std::vector<std::uint8_t>> framed(const arrow::Buffer& metadata) {
    ARROW_ASSIGN_OR_RAISE(auto stream, arrow::io::BufferOutputStream::Create());
    std::int32_t written = 0;
    ARROW_RETURN_NOT_OK(
        arrow::ipc::WriteMessage(metadata, ipc_write_options(), stream.get(), &written));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> bytes, stream->Finish());
    return std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

}  // namespace

// ---- ByteBuffer -------------------------------------------------------------------

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    // Without the self-move guard, freeing first would drop the very data being taken.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    std::free(data_);
}

void ByteBuffer::grow(std::size_t at_least) {
    // Doubles from at least kIpcAlignment. aligned_alloc needs a size that is a multiple of the
    // alignment, hence ipc_padded on the allocation.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, kIpcAlignment);
    while (capacity < at_least) capacity *= 2;
    auto* fresh =
        static_cast<std::uint8_t*>(std::aligned_alloc(kIpcAlignment, ipc_padded(capacity)));
    // aligned_alloc reports failure with null rather than throwing, so the exception is raised
    // here.
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    std::free(data_);
    data_ = fresh;
    capacity_ = capacity;
}

void ByteBuffer::resize(std::size_t n) {
    if (n > size_) {
        const std::size_t old = size_;
        // Growth zero-fills the added bytes; shrinking keeps the memory and only lowers the size.
        std::memset(extend(n - old), 0, n - old);
    } else {
        size_ = n;
    }
}

// ---- Column -----------------------------------------------------------------------

Column::Column(DataType type) : type_(type), layout_(layout_of(type)), width_(width_of(type)) {
    grow_rows(1);
}

std::span<const std::uint8_t> Column::values() const {
    switch (layout_) {
        case Layout::Fixed:
            return {values_.data(), rows_ * width_};
        case Layout::Bool:
            return {values_.data(), bitmap_bytes()};
        case Layout::Bytes:
            break;
    }
    return {values_.data(), (rows_ + 1) * sizeof(std::int32_t)};
}

void Column::grow_rows(std::size_t rows) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 64);
    while (cap < rows) cap *= 2;
    // Whole 32-bit words of bits; resize zero-fills what it adds.
    const std::size_t bitmap = (cap + 31) / 32 * 4;
    validity_.resize(bitmap);
    switch (layout_) {
        case Layout::Fixed:
            values_.resize(cap * width_);
            break;
        case Layout::Bool:
            values_.resize(bitmap);
            break;
        case Layout::Bytes:
            values_.resize((cap + 1) * sizeof(std::int32_t));
            break;
    }
    cap_ = cap;
}

void Column::append_null() {
    if (rows_ == cap_) [[unlikely]]
        grow_rows(rows_ + 1);
    switch (layout_) {
        case Layout::Fixed:
            // A null's value bytes are zero, as the builders write them.
            std::memset(values_.data() + rows_ * width_, 0, width_);
            break;
        case Layout::Bool:
            break;
        case Layout::Bytes:
            // A String or Binary null is an empty value: its end offset repeats the current data
            // size.
            reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
                static_cast<std::int32_t>(data_.size());
            break;
    }
    ++rows_;
    ++nulls_;
}

namespace {

// Clears the bits [from, to) of a bitmap.
void clear_bits(std::uint8_t* bits, std::size_t from, std::size_t to) {
    // Bits past `to` in the last byte cleared are past the rows, so zeroing them changes nothing.
    for (; from < to && from % 8 != 0; ++from)
        bits[from / 8] &= static_cast<std::uint8_t>(~(1u << (from % 8)));
    if (from < to) std::memset(bits + from / 8, 0, (to + 7) / 8 - from / 8);
}

}  // namespace

void Column::truncate(std::size_t rows) {
    if (rows >= rows_) return;
    switch (layout_) {
        case Layout::Fixed:
            break;
        case Layout::Bool:
            // Boolean value bits are cleared because append_bool ORs into them.
            clear_bits(values_.data(), rows, rows_);
            break;
        case Layout::Bytes:
            data_.resize(static_cast<std::size_t>(
                reinterpret_cast<const std::int32_t*>(values_.data())[rows]));
            break;
    }
    clear_bits(validity_.data(), rows, rows_);
    rows_ = rows;
    // The tail bits were cleared above, so the popcount of the remaining bitmap is exactly the
    // valid rows.
    nulls_ = rows - count_set_bits(validity());
}

void Column::reserve(std::size_t rows, std::size_t bytes) {
    if (rows > cap_) grow_rows(rows);
    if (layout_ == Layout::Bytes) data_.reserve(bytes);
}

// ---- ColumnarBatch ----------------------------------------------------------------

ColumnarBatch::ColumnarBatch(std::span<const DataType> types) {
    columns_.reserve(types.size());
    // There is one Column per type, in schema order.
    for (const DataType t : types) columns_.emplace_back(t);
}

void ColumnarBatch::truncate(std::size_t rows) {
    for (Column& c : columns_) c.truncate(rows);
    // Columns may hold a partial row past rows_. Truncating to rows_ drops it while the batch
    // count stays, as the min keeps it.
    rows_ = std::min(rows_, rows);
}

void ColumnarBatch::reserve(std::size_t rows, std::size_t bytes_per_column) {
    for (Column& c : columns_) c.reserve(rows, bytes_per_column);
}

bool ColumnarBatch::every_column_has(std::size_t rows) const {
    return std::all_of(columns_.begin(), columns_.end(),
                       [&](const Column& c) { return c.rows() == rows; });
}

// ---- IpcBatchEncoder --------------------------------------------------------------

Result<IpcBatchEncoder> IpcBatchEncoder::make(std::shared_ptr<arrow::Schema> schema) {
    IpcBatchEncoder enc;
    for (const auto& f : schema->fields()) {
        // A field whose Arrow type maps to no DataType fails make before any Arrow encoding runs.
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
    // Skipping the 8-byte prefix makes flatbuffer offsets relative to the metadata. The positions
    // stored below add it back, since they index batch_message_.
    metadata = metadata.subspan(kPrefix);
    const FlatBufferView fb(metadata);
    const auto bad = [] { return fail("unexpected layout of record batch metadata"); };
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
    // Each fixed or Boolean column lists two buffers and each String or Binary column three, so an
    // Int64 and a String field expect 5.
    for (const DataType t : enc.types_) expected_buffers += buffer_count(t);
    // The nodes vector is a uint32 count, then 16 bytes per column (length, null count). The
    // buffers vector has 16 bytes per buffer (offset, length). Counts and bounds are checked here
    // so that write_rows can patch without checks.
    if (fb.load<std::uint32_t>(*nodes) != enc.types_.size() ||
        fb.load<std::uint32_t>(*buffers) != expected_buffers ||
        *nodes + 4 + 16 * enc.types_.size() > metadata.size() ||
        *buffers + 4 + 16 * expected_buffers > metadata.size())
        return bad();
    // Positions are into the framed message, prefix included, where write_rows stores int64
    // values.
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
        // Each buffer counts at its padded size, as write_rows lays it out, so the patched body
        // length matches the bytes written.
        for (std::size_t i = 0; i < b.count; ++i) body += ipc_padded(b.parts[i].size());
    }
    return body;
}

std::size_t IpcBatchEncoder::stream_size(const ColumnarBatch& batch) const {
    // An empty batch's size is only known by writing it through Arrow into a scratch buffer; 0
    // means that write failed.
    if (batch.rows() == 0) {
        ByteBuffer scratch;
        if (!write_empty(scratch)) return 0;
        return scratch.size();
    }
    // This is the same sum that write_stream and encode allocate.
    return schema_message_.size() + batch_message_.size() + body_size(batch) +
           sizeof kIpcEndOfStream;
}

Status IpcBatchEncoder::write_empty(ByteBuffer& out) const {
    // Rare (the SDK's probe): Arrow's own road, whose empty arrays decide
    // which buffers a batch without rows carries.
    try {
        TAVRO_ASSIGN_OR_RETURN(auto empty, from_arrow(arrow::RecordBatch::MakeEmpty(schema_)));
        ByteBufferOutputStream stream(out);
        // The stream appends at the end of `out`, after whatever it already holds.
        return write_record_batch(*empty, stream);
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

void IpcBatchEncoder::write_rows(const ColumnarBatch& batch, std::size_t body,
                                 std::uint8_t* dst) const {
    // The schema message is copied unchanged; the batch message is the template, copied and then
    // patched in place.
    std::memcpy(dst, schema_message_.data(), schema_message_.size());
    dst += schema_message_.size();
    std::uint8_t* message = dst;
    std::memcpy(message, batch_message_.data(), batch_message_.size());
    dst += batch_message_.size();
    const auto put = [message](std::size_t pos, std::int64_t v) {
        std::memcpy(message + pos, &v, sizeof v);
    };
    const auto rows = static_cast<std::int64_t>(batch.rows());
    // memcpy stores the int64 values without assuming their alignment in the message.
    put(length_pos_, rows);
    put(body_length_pos_, static_cast<std::int64_t>(body));
    std::size_t node = nodes_pos_;
    std::size_t entry = buffers_pos_;
    // `offset` runs over the body: each entry records the unpadded size, while the offset moves on
    // by the padded slot. For one Int64 column of 3 rows with a null and 64-byte padding, the
    // entries are (0, 1) and (64, 24), and the body is 128 bytes.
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
            if (size != 0) std::memcpy(dst, b.parts[i].data(), size);
            // Padding is zeroed so that every byte of the stream is determined.
            std::memset(dst + size, 0, slot - size);
            dst += slot;
            offset += static_cast<std::int64_t>(slot);
        }
    }
    // The end-of-stream marker follows the last padded buffer, filling the final bytes of the
    // total.
    std::memcpy(dst, kIpcEndOfStream, sizeof kIpcEndOfStream);
}

Status IpcBatchEncoder::write_stream(const ColumnarBatch& batch, ByteBuffer& out) const {
    TAVRO_TRY(check(batch));
    if (batch.rows() == 0) {
        // On failure, any bytes Arrow's writer appended are cut back, leaving `out` as it was.
        const std::size_t start = out.size();
        Status written = write_empty(out);
        if (!written) out.resize(start);
        return written;
    }
    const std::size_t body = body_size(batch);
    const std::size_t total =
        schema_message_.size() + batch_message_.size() + body + sizeof kIpcEndOfStream;
    // extend grows `out` by total and returns the start of the new bytes, which write_rows fills
    // completely.
    write_rows(batch, body, out.extend(total));
    return {};
}

Result<std::shared_ptr<arrow::Buffer>> IpcBatchEncoder::encode(const ColumnarBatch& batch) const {
    TAVRO_TRY(check(batch));
    try {
        if (batch.rows() == 0) {
            ByteBuffer bytes;
            // The empty stream is built in a ByteBuffer first, because its size is only known
            // after writing. It is then copied into an Arrow buffer of that size.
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
        TAVRO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> out,
                               from_arrow(arrow::AllocateBuffer(static_cast<std::int64_t>(total))));
        // The stream is written straight into Arrow's buffer, with no intermediate copy.
        write_rows(batch, body, out->mutable_data());
        return out;
    } catch (const std::exception& e) {
        return failf("Arrow IPC encoding failed: {}", e.what());
    }
}

}  // namespace tavro::trace
