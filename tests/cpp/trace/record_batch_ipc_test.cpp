/*
 * Tests encode_record_batch, which turns one Arrow record batch into an Arrow IPC stream held in a
 * single buffer. every_type_batch builds input with one column per DataType value, and each test
 * reads the bytes back with Arrow's own stream reader. The tests check that the batch round-trips
 * with its metadata, that sliced input keeps only its window, that reading is zero-copy with
 * buffers at 64-byte offsets, and that the stream begins and ends with the expected framing.
 */
#include "trace/record_batch_ipc.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include "trace/data_type.hpp"

namespace tavro::trace {
namespace {

// A batch with one nullable column of every trace data type, `rows` rows,
// every third row null.
std::shared_ptr<arrow::RecordBatch> every_type_batch(int rows) {
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    // Each value below kCount must map to a type, because the optional returned by from_value is
    // dereferenced without a check.
    for (std::uint8_t v = 0; v < DataType::kCount; ++v) {
        const DataType t = *DataType::from_value(v);
        std::unique_ptr<arrow::ArrayBuilder> builder;
        EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), t.to_arrow(), &builder).ok());
        for (int i = 0; i < rows; ++i) {
            // Rows 2, 5, 8 and so on are null, so any batch of three or more rows has a validity
            // bitmap to encode.
            if (i % 3 == 2) {
                EXPECT_TRUE(builder->AppendNull().ok());
                continue;
            }
            std::shared_ptr<arrow::Scalar> s;
            if (t == DataType::Binary || t == DataType::String) {
                // Binary and string values are i % 5 copies of 'x', so lengths run from 0 to 4 and
                // include empty values.
                s = arrow::MakeScalar(t.to_arrow(),
                                      std::string(static_cast<std::size_t>(i % 5), 'x'))
                        .ValueOrDie();
            } else if (t == DataType::Boolean) {
                s = arrow::MakeScalar(i % 2 == 0);
            } else {
                // Each numeric type, and the nanosecond timestamp, takes i % 100 converted to the
                // column's type; with 256 rows the values repeat.
                s = arrow::MakeScalar(t.to_arrow(), i % 100).ValueOrDie();
            }
            EXPECT_TRUE(builder->AppendScalar(*s).ok());
        }
        // Each column is named after its type, so the schema lists the types in value order.
        fields.push_back(arrow::field(std::string(t.name()), t.to_arrow()));
        columns.push_back(builder->Finish().ValueOrDie());
    }
    return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

TEST(EncodeRecordBatch, EveryTypeRoundTripsWith64ByteAlignedBuffers) {
    // The row counts include an empty batch and odd sizes. For example, 17 rows give a three-byte
    // validity bitmap, so padding must carry the next buffer to a 64-byte boundary.
    for (int rows : {0, 1, 3, 17, 256}) {
        SCOPED_TRACE(rows);
        const auto batch = every_type_batch(rows);
        const auto bytes = encode_record_batch(*batch);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        // This is the stream's start address, and buffer positions are measured from it.
        const auto base = reinterpret_cast<std::uintptr_t>((*bytes)->data());

        auto reader = arrow::ipc::RecordBatchStreamReader::Open(
            std::make_shared<arrow::io::BufferReader>(*bytes));
        ASSERT_TRUE(reader.ok()) << reader.status().ToString();
        std::shared_ptr<arrow::RecordBatch> back, next;
        ASSERT_TRUE((*reader)->ReadNext(&back).ok());
        // A second read that returns a null batch shows the stream held exactly one batch followed
        // by its end.
        ASSERT_TRUE((*reader)->ReadNext(&next).ok());
        EXPECT_EQ(next, nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(back->Equals(*batch, /*check_metadata=*/true)) << back->ToString();

        // Zero-copy read: every buffer points into the stream.
        for (const auto& col : back->columns()) {
            for (const auto& buf : col->data()->buffers) {
                // Absent and zero-length buffers have no position worth checking.
                if (!buf || buf->size() == 0) continue;
                const auto at = reinterpret_cast<std::uintptr_t>(buf->data());
                ASSERT_GE(at, base);
                ASSERT_LT(at, base + static_cast<std::uintptr_t>((*bytes)->size()));
                // Each buffer must lie inside the encoded bytes, which proves the reader did not
                // copy, and must start a multiple of 64 bytes after the stream start.
                EXPECT_EQ((at - base) % 64, 0u) << col->type()->ToString();
            }
        }
    }
}

TEST(EncodeRecordBatch, SlicedInputIsWrittenFromItsOffset) {
    // These are rows 7 through 17 of a 40-row batch. The slice has a nonzero offset, so the
    // encoder must write the values and null bits from row 7 onward, not from each buffer's start.
    const auto batch = every_type_batch(40)->Slice(7, 11);
    const auto bytes = encode_record_batch(*batch);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(*bytes));
    ASSERT_TRUE(reader.ok());
    std::shared_ptr<arrow::RecordBatch> back;
    ASSERT_TRUE((*reader)->ReadNext(&back).ok());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->Equals(*batch));
}

TEST(EncodeRecordBatch, StreamFraming) {
    const auto bytes = encode_record_batch(*every_type_batch(3));
    ASSERT_TRUE(bytes.has_value());
    const std::string_view s(reinterpret_cast<const char*>((*bytes)->data()),
                             static_cast<std::size_t>((*bytes)->size()));
    EXPECT_EQ(s.substr(0, 4), std::string_view("\xff\xff\xff\xff", 4));
    // Arrow's stream format opens messages with a four-byte continuation marker and ends with that
    // marker plus a zero length. Everything before the end marker must be a whole number of
    // 64-byte units.
    EXPECT_EQ(s.substr(s.size() - 8), std::string_view("\xff\xff\xff\xff\0\0\0\0", 8));
    EXPECT_EQ((s.size() - 8) % 64, 0u);
}

}  // namespace
}  // namespace tavro::trace
