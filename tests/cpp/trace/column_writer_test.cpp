/*
 * Checks that ColumnarBatch and IpcBatchEncoder write Arrow IPC stream bytes identical to those
 * from building the same rows with Arrow's builders and encode_record_batch. cell() derives every
 * cell from its row and column, so with_builders() and fill() build equal rows independently. Each
 * parameterised shape is compared byte for byte through write_stream, stream_size and encode.
 * Other tests read a stream back, undo a partial row with truncate, check the byte limit of text
 * columns, and check that mismatched batches and unsupported schemas are refused.
 */
#include "trace/column_writer.hpp"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/arrow_read.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::trace {
namespace {

// Every trace data type, once; the first column is the time.
const std::vector<DataType> kTypes = {
    DataType::TimestampNs, DataType::Int8,    DataType::Int16,  DataType::Int32,  DataType::Int64,
    DataType::UInt8,       DataType::UInt16,  DataType::UInt32, DataType::UInt64, DataType::Float32,
    DataType::Float64,     DataType::Boolean, DataType::String, DataType::Binary,
};

// Fields are named c0, c1 and so on. Only column 0, the time, is non-nullable, matching cell(),
// which never nulls it. Both paths use this schema, so their bytes can match.
std::shared_ptr<arrow::Schema> schema_of(const std::vector<DataType>& types) {
    arrow::FieldVector fields;
    for (std::size_t i = 0; i < types.size(); ++i) {
        fields.push_back(arrow::field("c" + std::to_string(i), types[i].to_arrow(), i != 0));
    }
    return arrow::schema(std::move(fields));
}

// How the cells of a column are chosen for a row.
enum class Nulls { None, Some, All };

struct Case {
    const char* name;
    std::size_t rows;
    Nulls nulls;
};

// One cell: none for a null, else a value derived from the row.
std::optional<std::uint64_t> cell(std::size_t row, std::size_t column, Nulls nulls) {
    // Row 2 gives 2007, for example, so the times rise with the row.
    if (column == 0) return row * 1000 + 7;  // time_ns is never null
    if (nulls == Nulls::All) return std::nullopt;
    // With Some, every third diagonal is null: row 2 of column 1 is null, row 2 of column 2 is
    // not.
    if (nulls == Nulls::Some && (row + column) % 3 == 0) return std::nullopt;
    // Mixes row and column so that neighbouring cells differ. Each type's cast later keeps only
    // the bits it can hold.
    return (row * 2654435761u) ^ (column * 40503u);
}

std::string text_of(std::uint64_t v) {
    // Length is v % 17, from 0 to 16, and the letter is v % 26: v = 30 gives 13 'e's.
    return std::string(v % 17, static_cast<char>('a' + v % 26));  // empty strings too
}

// The same rows through Arrow's builders and the IPC writer of record_batch_ipc.
std::shared_ptr<arrow::Buffer> with_builders(const std::vector<DataType>& types, std::size_t rows,
                                             Nulls nulls) {
    // One builder per column, each fed the same narrowed values that append_cell gives the Column,
    // so the two encodings describe equal data.
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    for (std::size_t c = 0; c < types.size(); ++c) {
        std::unique_ptr<arrow::ArrayBuilder> builder;
        EXPECT_TRUE(
            arrow::MakeBuilder(arrow::default_memory_pool(), types[c].to_arrow(), &builder).ok());
        for (std::size_t r = 0; r < rows; ++r) {
            const auto v = cell(r, c, nulls);
            if (!v) {
                EXPECT_TRUE(builder->AppendNull().ok());
                continue;
            }
            arrow::Status st;
            switch (types[c].kind()) {
                case DataType::Int8:
                    st = static_cast<arrow::Int8Builder&>(*builder).Append(
                        static_cast<std::int8_t>(*v));
                    break;
                case DataType::Int16:
                    st = static_cast<arrow::Int16Builder&>(*builder).Append(
                        static_cast<std::int16_t>(*v));
                    break;
                case DataType::Int32:
                    st = static_cast<arrow::Int32Builder&>(*builder).Append(
                        static_cast<std::int32_t>(*v));
                    break;
                case DataType::Int64:
                    st = static_cast<arrow::Int64Builder&>(*builder).Append(
                        static_cast<std::int64_t>(*v));
                    break;
                case DataType::UInt8:
                    st = static_cast<arrow::UInt8Builder&>(*builder).Append(
                        static_cast<std::uint8_t>(*v));
                    break;
                case DataType::UInt16:
                    st = static_cast<arrow::UInt16Builder&>(*builder).Append(
                        static_cast<std::uint16_t>(*v));
                    break;
                case DataType::UInt32:
                    st = static_cast<arrow::UInt32Builder&>(*builder).Append(
                        static_cast<std::uint32_t>(*v));
                    break;
                case DataType::UInt64:
                    st = static_cast<arrow::UInt64Builder&>(*builder).Append(*v);
                    break;
                case DataType::Float32:
                    st = static_cast<arrow::FloatBuilder&>(*builder).Append(static_cast<float>(*v));
                    break;
                case DataType::Float64:
                    st = static_cast<arrow::DoubleBuilder&>(*builder).Append(
                        static_cast<double>(*v));
                    break;
                case DataType::TimestampNs:
                    st = static_cast<arrow::TimestampBuilder&>(*builder).Append(
                        static_cast<std::int64_t>(*v));
                    break;
                case DataType::Boolean:
                    // Booleans take the parity of the value, as append_cell does.
                    st = static_cast<arrow::BooleanBuilder&>(*builder).Append(*v % 2 == 1);
                    break;
                case DataType::String:
                    st = static_cast<arrow::StringBuilder&>(*builder).Append(text_of(*v));
                    break;
                case DataType::Binary:
                    st = static_cast<arrow::BinaryBuilder&>(*builder).Append(text_of(*v));
                    break;
            }
            EXPECT_TRUE(st.ok());
        }
        std::shared_ptr<arrow::Array> array;
        EXPECT_TRUE(builder->Finish(&array).ok());
        arrays.push_back(array);
    }
    auto batch =
        arrow::RecordBatch::Make(schema_of(types), static_cast<std::int64_t>(rows), arrays);
    return encode_record_batch(*batch).value();
}

// Mirrors the switch in with_builders case for case. A type changed in one place must change in
// the other, or the byte comparison fails.
void append_cell(Column& col, std::optional<std::uint64_t> v) {
    if (!v) {
        col.append_null();
        return;
    }
    switch (col.type().kind()) {
        case DataType::Int8:
            col.append(static_cast<std::int8_t>(*v));
            break;
        case DataType::Int16:
            col.append(static_cast<std::int16_t>(*v));
            break;
        case DataType::Int32:
            col.append(static_cast<std::int32_t>(*v));
            break;
        case DataType::Int64:
            col.append(static_cast<std::int64_t>(*v));
            break;
        case DataType::UInt8:
            col.append(static_cast<std::uint8_t>(*v));
            break;
        case DataType::UInt16:
            col.append(static_cast<std::uint16_t>(*v));
            break;
        case DataType::UInt32:
            col.append(static_cast<std::uint32_t>(*v));
            break;
        case DataType::UInt64:
            col.append(*v);
            break;
        case DataType::Float32:
            col.append(static_cast<float>(*v));
            break;
        case DataType::Float64:
            col.append(static_cast<double>(*v));
            break;
        case DataType::TimestampNs:
            col.append(static_cast<std::int64_t>(*v));
            break;
        case DataType::Boolean:
            col.append_bool(*v % 2 == 1);
            break;
        case DataType::String:
        case DataType::Binary:
            // append_text reports false when the column's byte limit would be passed. These
            // strings are at most 16 bytes, far below the default limit.
            ASSERT_TRUE(col.append_text(text_of(*v)));
            break;
    }
}

// Each column gets one cell per row before commit_row closes the row.
void fill(ColumnarBatch& batch, std::size_t rows, Nulls nulls) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < batch.num_columns(); ++c)
            append_cell(batch.column(c), cell(r, c, nulls));
        batch.commit_row();
    }
}

std::vector<std::uint8_t> bytes_of(const arrow::Buffer& b) {
    return {b.data(), b.data() + b.size()};
}

class ColumnWriterMatchesBuilders : public ::testing::TestWithParam<Case> {};

// The first fill, clear and refill check that clear leaves nothing from the earlier 11 rows in the
// encoded bytes.
TEST_P(ColumnWriterMatchesBuilders, ByteForByte) {
    const Case c = GetParam();
    auto encoder = IpcBatchEncoder::make(schema_of(kTypes));
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    ColumnarBatch batch(kTypes);
    // A used batch must encode as a fresh one: fill, clear, fill again.
    fill(batch, 11, Nulls::Some);
    batch.clear();
    fill(batch, c.rows, c.nulls);

    const auto expected = bytes_of(*with_builders(kTypes, c.rows, c.nulls));
    ByteBuffer out;
    out.append("xy", 2);  // write_stream appends
    ASSERT_TRUE(encoder->write_stream(batch, out));
    // Skips the two prefix bytes. stream_size must give the appended length without writing, and
    // encode must return the same bytes in a buffer of its own.
    EXPECT_EQ(std::vector<std::uint8_t>(out.data() + 2, out.data() + out.size()), expected);
    EXPECT_EQ(encoder->stream_size(batch), expected.size());
    auto encoded = encoder->encode(batch);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(bytes_of(**encoded), expected);
}

// 8 and 9 rows fill one validity byte and spill into a second, 255 and 256 sit around a multiple
// of eight, and 0 rows, a single null row and an odd 1001 cover the remaining edges.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ColumnWriterMatchesBuilders,
    ::testing::Values(Case{"no_rows", 0, Nulls::Some}, Case{"one_row", 1, Nulls::None},
                      Case{"one_null_row", 1, Nulls::All}, Case{"eight_rows", 8, Nulls::Some},
                      Case{"nine_rows", 9, Nulls::Some}, Case{"no_nulls", 256, Nulls::None},
                      Case{"some_nulls", 256, Nulls::Some}, Case{"all_nulls", 255, Nulls::All},
                      Case{"odd_rows", 1001, Nulls::Some}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Column 12 is the String column in kTypes. Nulls and text are checked against cell() row by row
// after a full validation of the read batch.
TEST(ColumnWriter, StreamReadsBackAsTheRows) {
    auto encoder = IpcBatchEncoder::make(schema_of(kTypes)).value();
    ColumnarBatch batch(kTypes);
    fill(batch, 20, Nulls::Some);
    TraceEventBatch wrapped;
    wrapped.arrow_ipc = encoder.encode(batch).value();
    const auto read = test_support::read_batch(wrapped);
    ASSERT_TRUE(read->ValidateFull().ok());
    EXPECT_EQ(read->num_rows(), 20);
    const auto& text = static_cast<const arrow::StringArray&>(*read->column(12));
    for (std::size_t r = 0; r < 20; ++r) {
        const auto v = cell(r, 12, Nulls::Some);
        ASSERT_EQ(text.IsNull(static_cast<std::int64_t>(r)), !v);
        if (v) {
            EXPECT_EQ(text.GetString(static_cast<std::int64_t>(r)), text_of(*v));
        }
    }
}

// Columns 0 to 6 get values and the rest get nulls for a row that is never committed. truncate to
// the 13 committed rows must bring every column back, so the stream matches a plain 13-row build.
TEST(ColumnWriter, TruncateUndoesAPartialRow) {
    auto encoder = IpcBatchEncoder::make(schema_of(kTypes)).value();
    ColumnarBatch batch(kTypes);
    fill(batch, 13, Nulls::Some);
    // Half a row of values and nulls, then undone.
    for (std::size_t c = 0; c < 7; ++c) append_cell(batch.column(c), cell(99, c, Nulls::None));
    for (std::size_t c = 7; c < kTypes.size(); ++c) batch.column(c).append_null();
    batch.truncate(batch.rows());
    for (const Column& col : batch.columns()) EXPECT_EQ(col.rows(), 13u);
    ByteBuffer out;
    ASSERT_TRUE(encoder.write_stream(batch, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()),
              bytes_of(*with_builders(kTypes, 13, Nulls::Some)));
}

// With a limit of 10 and 4 bytes held, 6 more fit exactly and 7 would make 11. The refused append
// must change neither the row count nor the data.
TEST(ColumnWriter, ByteLimitRefusesTheValueAndKeepsTheColumn) {
    Column col(DataType::Binary);
    col.set_byte_limit(10);
    ASSERT_TRUE(col.append_text("abcd"));
    EXPECT_TRUE(col.fits_bytes(6));
    EXPECT_FALSE(col.fits_bytes(7));
    EXPECT_FALSE(col.append_text("1234567"));  // would reach 11
    EXPECT_EQ(col.rows(), 1u);
    EXPECT_EQ(col.data().size(), 4u);
    EXPECT_TRUE(col.append_text("123456"));  // exactly the limit
    EXPECT_EQ(col.rows(), 2u);
    // The default is what Arrow's builders accept with 32-bit offsets.
    EXPECT_EQ(Column(DataType::String).byte_limit(), 2147483646u);
}

// One column is UInt16 where the schema wants UInt8, and one batch has too few columns. Both are
// refused, and nothing is appended to out.
TEST(ColumnWriter, MismatchedBatchIsRefused) {
    auto encoder =
        IpcBatchEncoder::make(schema_of({DataType::TimestampNs, DataType::UInt8})).value();
    ColumnarBatch wrong_type(std::vector<DataType>{DataType::TimestampNs, DataType::UInt16});
    wrong_type.column(0).append<std::int64_t>(1);
    wrong_type.column(1).append<std::uint16_t>(1);
    wrong_type.commit_row();
    ByteBuffer out;
    EXPECT_FALSE(encoder.write_stream(wrong_type, out));
    ColumnarBatch too_few(std::vector<DataType>{DataType::TimestampNs});
    EXPECT_FALSE(encoder.write_stream(too_few, out));
    EXPECT_EQ(out.size(), 0u);
}

// A list field is not a trace type. make fails, and its message names the field 'l'.
TEST(ColumnWriter, SchemaOfAnotherTypeIsRefused) {
    auto schema = arrow::schema({arrow::field("t", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")),
                                 arrow::field("l", arrow::list(arrow::int8()))});
    auto encoder = IpcBatchEncoder::make(schema);
    ASSERT_FALSE(encoder);
    EXPECT_NE(encoder.error().message().find("'l'"), std::string::npos);
}

}  // namespace
}  // namespace tavro::trace
