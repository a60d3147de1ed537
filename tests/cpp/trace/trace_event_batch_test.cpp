/*
 * Tests TraceEventBatch::from_record_batch, which takes an event name, an Arrow record batch and a
 * flag saying whether the rows are already in time order. It returns the batch as one Arrow IPC
 * stream, together with time bounds, row count and sort state. With the flag false, rows are
 * sorted by the first column and every other column moves with them; with it true, nothing is
 * reordered. The helpers build four-column batches and decode the stream with Arrow C++, and the
 * last test has pyarrow read the same bytes from a file.
 */
#include "trace/trace_event_batch.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/run_python.hpp"

namespace tavro::trace {
namespace {

// time_ns comes first and is non-nullable, because bounds are read only from a timestamp in column
// 0. The other columns cover a number, a nullable string and a boolean.
std::shared_ptr<arrow::Schema> event_schema() {
    return arrow::schema({
        arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), false),
        arrow::field("seq", arrow::uint32()),
        arrow::field("label", arrow::utf8()),
        arrow::field("flag", arrow::boolean()),
    });
}

// Rows (time, seq, label); a label of nullptr is a null.
std::shared_ptr<arrow::RecordBatch> make_batch(
    const std::vector<std::tuple<std::int64_t, std::uint32_t, const char*>>& rows) {
    arrow::TimestampBuilder time(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"),
                                 arrow::default_memory_pool());
    arrow::UInt32Builder seq;
    arrow::StringBuilder label;
    arrow::BooleanBuilder flag;
    for (const auto& [t, s, l] : rows) {
        EXPECT_TRUE(time.Append(t).ok());
        EXPECT_TRUE(seq.Append(s).ok());
        EXPECT_TRUE((l ? label.Append(l) : label.AppendNull()).ok());
        // flag is derived from seq (true when seq is even), so after reordering each flag can be
        // checked by knowing where its seq landed.
        EXPECT_TRUE(flag.Append(s % 2 == 0).ok());
    }
    std::vector<std::shared_ptr<arrow::Array>> cols(4);
    EXPECT_TRUE(time.Finish(&cols[0]).ok());
    EXPECT_TRUE(seq.Finish(&cols[1]).ok());
    EXPECT_TRUE(label.Finish(&cols[2]).ok());
    EXPECT_TRUE(flag.Finish(&cols[3]).ok());
    // The builders are finished in schema order so that cols lines up with event_schema's fields.
    return arrow::RecordBatch::Make(event_schema(), static_cast<std::int64_t>(rows.size()), cols);
}

// Decodes the stream with Arrow C++: exactly one batch.
std::shared_ptr<arrow::RecordBatch> decode_one(const TraceEventBatch& b) {
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(b.arrow_ipc));
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    std::shared_ptr<arrow::RecordBatch> first, next;
    EXPECT_TRUE((*reader)->ReadNext(&first).ok());
    // Open fails on a bad stream header; a null second batch confirms the stream ends after the
    // first one.
    EXPECT_TRUE((*reader)->ReadNext(&next).ok());
    EXPECT_EQ(next, nullptr) << "more than one record batch";
    return first;
}

std::vector<std::int64_t> times_of(const arrow::RecordBatch& rb) {
    // The static cast assumes column 0 is a timestamp array. raw_values starts at the array's
    // offset, so this copies exactly length() values.
    const auto& ts = static_cast<const arrow::TimestampArray&>(*rb.column(0));
    return {ts.raw_values(), ts.raw_values() + ts.length()};
}

std::vector<std::uint32_t> seqs_of(const arrow::RecordBatch& rb) {
    // This does the same as times_of, for the uint32 seq column.
    const auto& a = static_cast<const arrow::UInt32Array&>(*rb.column(1));
    return {a.raw_values(), a.raw_values() + a.length()};
}

TEST(TraceEventBatch, UnsortedRowsAreOrderedByTimeWithEveryColumn) {
    // Times 30, 10, 20 sort to 10, 20, 30, so the seqs become 2, 3, 1 and the null label moves to
    // row 0. Flags follow their seqs: seq 2 puts true first and seq 1 puts false last.
    const auto rb = make_batch({{30, 1, "c"}, {10, 2, nullptr}, {20, 3, "b"}});
    const auto b = TraceEventBatch::from_record_batch("ev/packets", *rb, false);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(b->event_name, "ev/packets");
    EXPECT_EQ(b->min_time_ns, 10);
    EXPECT_EQ(b->max_time_ns, 30);
    EXPECT_EQ(b->num_rows, 3u);
    // After sorting, is_sorted reports true even though the rows were passed as unsorted.
    EXPECT_TRUE(b->is_sorted);

    const auto back = decode_one(*b);
    ASSERT_NE(back, nullptr);
    // Sorting must leave the schema unchanged, including field nullability and metadata.
    EXPECT_TRUE(back->schema()->Equals(*event_schema(), /*check_metadata=*/true));
    EXPECT_EQ(times_of(*back), (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(seqs_of(*back), (std::vector<std::uint32_t>{2, 3, 1}));
    const auto& labels = static_cast<const arrow::StringArray&>(*back->column(2));
    EXPECT_TRUE(labels.IsNull(0));
    EXPECT_EQ(labels.GetView(1), "b");
    EXPECT_EQ(labels.GetView(2), "c");
    const auto& flags = static_cast<const arrow::BooleanArray&>(*back->column(3));
    EXPECT_EQ(flags.Value(0), true);
    EXPECT_EQ(flags.Value(2), false);
}

TEST(TraceEventBatch, AlreadySortedIsNeverReordered) {
    // The caller's word is taken: bounds are simply the first and last rows.
    const auto rb = make_batch({{5, 1, "a"}, {3, 2, "b"}, {4, 3, "c"}});
    const auto b = TraceEventBatch::from_record_batch("e", *rb, true);
    ASSERT_TRUE(b.has_value());
    // Times 5, 3, 4 give a minimum of 5 and a maximum of 4, so with the flag set the bounds can
    // come out inverted while the rows stay as given.
    EXPECT_EQ(b->min_time_ns, 5);
    EXPECT_EQ(b->max_time_ns, 4);
    EXPECT_TRUE(b->is_sorted);
    EXPECT_EQ(times_of(*decode_one(*b)), (std::vector<std::int64_t>{5, 3, 4}));
}

TEST(TraceEventBatch, OneRowCountsAsSorted) {
    const auto rb = make_batch({{42, 7, "x"}});
    // A single row passed as unsorted still comes back sorted, with both bounds equal to its time.
    const auto b = TraceEventBatch::from_record_batch("e", *rb, false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->min_time_ns, 42);
    EXPECT_EQ(b->max_time_ns, 42);
    EXPECT_EQ(b->num_rows, 1u);
    EXPECT_TRUE(b->is_sorted);
}

TEST(TraceEventBatch, EqualTimesAreNotReorderedWhenSorted) {
    const auto rb = make_batch({{3, 1, "a"}, {3, 2, "b"}, {4, 3, "c"}});
    // Two rows share time 3; with the flag set, their original seq order 1, 2 is kept.
    const auto b = TraceEventBatch::from_record_batch("e", *rb, true);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(seqs_of(*decode_one(*b)), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(TraceEventBatch, EmptyBatchHasZeroBounds) {
    // With no rows, both bounds are 0, and the stream still holds one zero-row batch.
    const auto rb = make_batch({});
    const auto b = TraceEventBatch::from_record_batch("e", *rb, false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->min_time_ns, 0);
    EXPECT_EQ(b->max_time_ns, 0);
    EXPECT_EQ(b->num_rows, 0u);
    EXPECT_EQ(decode_one(*b)->num_rows(), 0);
}

TEST(TraceEventBatch, NonTimestampFirstColumnGivesZeroBounds) {
    // The first column is int64, not a timestamp, so the values 9, 1, 5 are not used for bounds.
    // Both bounds stay 0 while the row count is still 3.
    auto schema = arrow::schema({arrow::field("n", arrow::int64())});
    arrow::Int64Builder n;
    ASSERT_TRUE(n.AppendValues({9, 1, 5}).ok());
    const auto rb = arrow::RecordBatch::Make(schema, 3, {*n.Finish()});
    const auto b = TraceEventBatch::from_record_batch("e", *rb, false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->min_time_ns, 0);
    EXPECT_EQ(b->max_time_ns, 0);
    EXPECT_EQ(b->num_rows, 3u);
}

TEST(TraceEventBatch, BatchWithoutColumnsIsRefused) {
    // A three-row batch with no columns is an error, because there is no first column to take
    // times from.
    const auto rb =
        arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), 3, arrow::ArrayVector{});
    const auto b = TraceEventBatch::from_record_batch("e", *rb, false);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().to_string(), "record batch has no time_ns column");
}

// The bytes as an outside reader sees them: pyarrow's stream reader.
TEST(TraceEventBatch, PyarrowReadsOneSortedAlignedBatch) {
    // Odd lengths and a null so that 8-byte alignment would not pass for 64.
    const auto rb = make_batch({{300, 1, "ccc"}, {100, 2, nullptr}, {200, 3, "b"}});
    const auto b = TraceEventBatch::from_record_batch("e", *rb, false);
    ASSERT_TRUE(b.has_value());

    // TempDir provides a scratch directory for the stream file and also serves as the run
    // directory; an empty path means it could not be made.
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The IPC bytes are written unchanged, so pyarrow reads exactly what from_record_batch
    // produced.
    const auto file = dir.write(
        "batch.arrows", std::string_view(reinterpret_cast<const char*>(b->arrow_ipc->data()),
                                         static_cast<std::size_t>(b->arrow_ipc->size())));
    // The script's JSON on stdout is parsed below; a nonzero exit code fails the test and shows
    // that output.
    const auto run = test_support::run_python(
        std::string(TAVRO_SOURCE_DIR) + "/tests/cpp/trace/check_ipc_stream.py", {file.string()},
        dir);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto got = nlohmann::json::parse(run.out);
    EXPECT_EQ(got["num_batches"], 1);
    // from_record_batch adds no schema metadata, and want_fields shows it adds no field metadata
    // either.
    EXPECT_EQ(got["schema_metadata"], nlohmann::json::object());
    const auto want_fields = nlohmann::json::parse(R"([
        {"name": "time_ns", "type": "timestamp[ns, tz=UTC]", "nullable": false, "metadata": {}},
        {"name": "seq", "type": "uint32", "nullable": true, "metadata": {}},
        {"name": "label", "type": "string", "nullable": true, "metadata": {}},
        {"name": "flag", "type": "bool", "nullable": true, "metadata": {}}])");
    EXPECT_EQ(got["fields"], want_fields);
    const auto want_columns = nlohmann::json::parse(R"({
        "time_ns": [100, 200, 300], "seq": [2, 3, 1], "label": [null, "b", "ccc"], "flag": [true, false, false]})");
    EXPECT_EQ(got["columns"], want_columns);
    EXPECT_GE(got["buffer_offsets"].size(), 6u);
}

}  // namespace
}  // namespace tavro::trace
