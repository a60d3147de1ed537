/*
 * Checks ColumnarEventBuffer, which gathers timed rows of typed cells into columns and hands them
 * out through finish_batch as a trace::TraceEventBatch. The reference side builds the same rows
 * with Arrow's own builders (arrow_batch, which calls append_cell, which calls put) and wraps them
 * with trace::TraceEventBatch::from_record_batch. The buffer's IPC bytes, row count and time
 * bounds must equal that reference. append returns true once the buffer is full, either by row
 * count or by the age of its first row against the clock value passed in. finish_batch leaves the
 * buffer empty so it can be reused.
 */
#include "trace_pipeline/columnar_event_buffer.hpp"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/event_fields.hpp"

namespace tavro::trace_pipeline {
namespace {

using Clock = ColumnarEventBuffer::Clock;
using Row = std::vector<trace::RowCell>;

// One field of every data type, in type order.
std::vector<trace::TraceEventFieldMetadata> every_type() {
    // Fourteen fields named f0 to f13, so each field's name is its index. full_row and gappy_row
    // place their cells in this same order.
    std::vector<trace::TraceEventFieldMetadata> fields;
    for (const auto kind :
         {trace::DataType::Int8, trace::DataType::Int16, trace::DataType::Int32,
          trace::DataType::Int64, trace::DataType::UInt8, trace::DataType::UInt16,
          trace::DataType::UInt32, trace::DataType::UInt64, trace::DataType::Float32,
          trace::DataType::Float64, trace::DataType::TimestampNs, trace::DataType::Binary,
          trace::DataType::String, trace::DataType::Boolean}) {
        // The name is taken from the size before push_back, so the first field is f0.
        fields.push_back(
            {"f" + std::to_string(fields.size()), trace::DataType(kind), std::nullopt});
    }
    return fields;
}

// Every value depends on i, so the rows of one batch differ. For i = 2 the Binary cell is 14 bytes
// of 0xAB and the String cell is 26 copies of 'c'.
Row full_row(int i) {
    return {trace::CellValue::int8(static_cast<std::int8_t>(-i)),
            trace::CellValue::int16(static_cast<std::int16_t>(300 + i)),
            trace::CellValue::int32(-70000 - i),
            trace::CellValue::int64(1LL << 40),
            trace::CellValue::uint8(static_cast<std::uint8_t>(i)),
            trace::CellValue::uint16(static_cast<std::uint16_t>(65535 - i)),
            trace::CellValue::uint32(4000000000u),
            trace::CellValue::uint64(~0ULL - static_cast<unsigned>(i)),
            trace::CellValue::float32(1.5f * static_cast<float>(i)),
            trace::CellValue::float64(-2.25 * i),
            trace::CellValue::timestamp_ns(1700000000000000000LL + i),
            trace::CellValue::binary(std::string(static_cast<std::size_t>(i) * 7, '\xAB')),
            trace::CellValue::utf8(std::string(static_cast<std::size_t>(i) * 13, 'a' + i % 26)),
            trace::CellValue::boolean(i % 2 == 0)};
}

// Nulls of every kind: no cell, a null cell, a cell of another type, and a
// short row.
Row gappy_row(int i) {
    Row r = full_row(i);
    // An empty optional: no cell at all for the Int16 field.
    r[1] = std::nullopt;
    // A cell that is present but null, for the UInt8 field.
    r[4] = trace::CellValue::null();
    r[7] = trace::CellValue::uint32(5);  // a UInt64 field given a UInt32: null
    // Bytes given to the String field, a second type mismatch that must come out null.
    r[12] = trace::CellValue::binary(std::string("text as bytes"));
    // Cutting the row to 13 cells leaves the Boolean field past the row's end.
    r.resize(13);  // no Boolean cell
    return r;
}

// Downcasts to the concrete builder to reach its typed Append. Builder must be the type that
// MakeBuilder made for the field's Arrow type.
template <typename Builder, typename T>
arrow::Status put(arrow::ArrayBuilder& b, const T& v) {
    return static_cast<Builder&>(b).Append(v);
}

// Appends one non-null cell. Callers check has_type first, so each get_if is expected to find the
// alternative that matches the field's kind.
arrow::Status append_cell(arrow::ArrayBuilder& b, trace::DataType type, const trace::CellValue& c) {
    switch (type.kind()) {
        case trace::DataType::Int8:
            return put<arrow::Int8Builder>(b, *c.get_if<std::int8_t>());
        case trace::DataType::Int16:
            return put<arrow::Int16Builder>(b, *c.get_if<std::int16_t>());
        case trace::DataType::Int32:
            return put<arrow::Int32Builder>(b, *c.get_if<std::int32_t>());
        case trace::DataType::Int64:
            return put<arrow::Int64Builder>(b, *c.get_if<std::int64_t>());
        case trace::DataType::UInt8:
            return put<arrow::UInt8Builder>(b, *c.get_if<std::uint8_t>());
        case trace::DataType::UInt16:
            return put<arrow::UInt16Builder>(b, *c.get_if<std::uint16_t>());
        case trace::DataType::UInt32:
            return put<arrow::UInt32Builder>(b, *c.get_if<std::uint32_t>());
        case trace::DataType::UInt64:
            return put<arrow::UInt64Builder>(b, *c.get_if<std::uint64_t>());
        case trace::DataType::Float32:
            return put<arrow::FloatBuilder>(b, *c.get_if<float>());
        case trace::DataType::Float64:
            return put<arrow::DoubleBuilder>(b, *c.get_if<double>());
        case trace::DataType::TimestampNs:
            return put<arrow::TimestampBuilder>(b, c.get_if<trace::CellValue::Timestamp>()->ns);
        case trace::DataType::Binary:
            return put<arrow::BinaryBuilder>(b, c.get_if<trace::CellValue::Bytes>()->data);
        case trace::DataType::String: {
            const auto* t = c.get_if<trace::CellValue::Text>();
            return put<arrow::StringBuilder>(b, std::string_view(t->data(), t->size()));
        }
        case trace::DataType::Boolean:
            return put<arrow::BooleanBuilder>(b, *c.get_if<bool>());
    }
    // Reached only for a kind outside the cases listed above.
    return arrow::Status::Invalid("no such type");
}

// The same rows through Arrow's own builders: what the buffer's batches
// must equal.
std::shared_ptr<arrow::RecordBatch> arrow_batch(
    const std::vector<trace::TraceEventFieldMetadata>& fields,
    const std::vector<std::int64_t>& times, const std::vector<Row>& rows) {
    // Column 0 is the event time as UTC nanosecond timestamps, followed by one column per field,
    // in the schema's order.
    const auto schema = trace::build_event_arrow_schema(fields);
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrow::TimestampBuilder time(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"),
                                 arrow::default_memory_pool());
    for (const auto t : times) EXPECT_TRUE(time.Append(t).ok());
    arrays.push_back(time.Finish().ValueOrDie());
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::unique_ptr<arrow::ArrayBuilder> b =
            arrow::MakeBuilder(fields[f].data_type.to_arrow()).ValueOrDie();
        for (const auto& row : rows) {
            // A cell counts as null when the row is too short, its optional is empty, or it lacks
            // the field's type. These are the cases gappy_row exercises.
            const trace::CellValue* c =
                f < row.size() && row[f] && row[f]->has_type(fields[f].data_type) ? &*row[f]
                                                                                  : nullptr;
            arrow::Status st =
                c == nullptr ? b->AppendNull() : append_cell(*b, fields[f].data_type, *c);
            EXPECT_TRUE(st.ok()) << st.ToString();
        }
        arrays.push_back(b->Finish().ValueOrDie());
    }
    // The row count comes from times, so times and rows must be the same length.
    return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(times.size()),
                                    std::move(arrays));
}

// A missing buffer reads as an empty string, so two absent IPC buffers compare equal.
std::string bytes_of(const std::shared_ptr<arrow::Buffer>& b) {
    return b ? b->ToString() : std::string();
}

ColumnarEventBuffer make_buffer(const std::vector<trace::TraceEventFieldMetadata>& fields) {
    // The schema is built from the same fields that arrow_batch uses, so both sides share one
    // schema.
    auto buffer = ColumnarEventBuffer::create(fields, trace::build_event_arrow_schema(fields));
    EXPECT_TRUE(buffer) << buffer.error().to_string();
    return std::move(*buffer);
}

// Each batch leaves with the bytes, time bounds and order that Arrow's
// builders and IPC writer give the same rows, batch after batch from the
// same reused columns.
TEST(ColumnarEventBuffer, BatchesAreArrowsBytesForTheSameRows) {
    const auto fields = every_type();
    // One buffer serves every case, so each later case also checks that finish_batch reset the
    // reused columns. The last case holds a single row after several larger batches.
    ColumnarEventBuffer buffer = make_buffer(fields);
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {"one full row", {10}, {full_row(1)}},
        {"nulls of every kind", {10, 11, 11}, {gappy_row(2), full_row(3), gappy_row(4)}},
        {"no nulls at all", {5, 6, 7, 8}, {full_row(5), full_row(6), full_row(7), full_row(8)}},
        {"out of time order", {5, 3, 4}, {full_row(9), gappy_row(10), full_row(11)}},
        {"equal times stay in arrival order",
         {3, 3, 4},
         {full_row(12), gappy_row(13), full_row(14)}},
        {"after the others, only its rows", {42}, {gappy_row(15)}},
    };
    // One clock value for every append keeps the age limit out of this test. Each case stays far
    // below the row limit, so append should never report full.
    const auto now = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_FALSE(buffer.append(c.times[i], c.rows[i], now));
        auto got = buffer.finish_batch("ev");
        ASSERT_TRUE(got) << got.error().error.to_string();
        EXPECT_TRUE(buffer.empty());
        bool in_order = true;
        // in_order is true only when times never decrease: false for {5, 3, 4}, true for {3, 3,
        // 4}.
        for (std::size_t i = 1; i < c.times.size(); ++i) in_order &= c.times[i] >= c.times[i - 1];
        auto want = trace::TraceEventBatch::from_record_batch(
            "ev", *arrow_batch(fields, c.times, c.rows), in_order);
        ASSERT_TRUE(want) << want.error().to_string();
        EXPECT_EQ(got->event_name, "ev");
        EXPECT_EQ(got->num_rows, want->num_rows);
        EXPECT_EQ(got->min_time_ns, want->min_time_ns);
        EXPECT_EQ(got->max_time_ns, want->max_time_ns);
        // The buffer's batch is expected to be sorted even when rows arrived out of time order,
        // and its bytes must still equal the reference built with in_order.
        EXPECT_TRUE(got->is_sorted);
        EXPECT_EQ(bytes_of(got->arrow_ipc), bytes_of(want->arrow_ipc));
    }
}

// Either limit makes the buffer full. append returns true on the row that reaches kMaxRows, which
// the batch size below puts at 256. It also returns true on a row whose clock value is kMaxAge
// after the first row's.
TEST(ColumnarEventBuffer, FullAtTheRowLimitOrOnceTheFirstRowIsOld) {
    const std::vector<trace::TraceEventFieldMetadata> fields = {
        {"n", trace::DataType(trace::DataType::UInt8), std::nullopt}};
    ColumnarEventBuffer buffer = make_buffer(fields);
    const auto t0 = Clock::now();
    const Row row = {trace::CellValue::uint8(1)};
    // Rows 1 to 255, each timed by its index, all report not full.
    for (std::size_t i = 1; i < ColumnarEventBuffer::kMaxRows; ++i)
        ASSERT_FALSE(buffer.append(static_cast<std::int64_t>(i), row, t0));
    EXPECT_TRUE(buffer.append(256, row, t0));
    auto full = buffer.finish_batch("ev");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->num_rows, 256u);
    EXPECT_EQ(full->min_time_ns, 1);
    // Times rose with each row, so 1 and 256 bound the batch.
    EXPECT_EQ(full->max_time_ns, 256);

    // After finish_batch the age count restarts from this first row, at t0.
    EXPECT_FALSE(buffer.append(1, row, t0));
    EXPECT_FALSE(
        buffer.append(2, row, t0 + ColumnarEventBuffer::kMaxAge - std::chrono::milliseconds(1)));
    // With only three rows, fullness here comes from age alone. A row exactly kMaxAge after the
    // first counts as old; 1 ms less does not.
    EXPECT_TRUE(buffer.append(3, row, t0 + ColumnarEventBuffer::kMaxAge));
}

}  // namespace
}  // namespace tavro::trace_pipeline
