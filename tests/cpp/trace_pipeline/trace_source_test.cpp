/*
 * Tests TraceSource and TraceSourceEvent, which buffer rows per event, sort them by time, build
 * Arrow batches and send them over a bounded channel, along with schema, value-table and segment
 * messages. The fixture opens a source named Packet over a channel of a chosen capacity and keeps
 * the receiving end, so tests read exactly what was sent. Reopening with a smaller capacity lets a
 * test make sends wait. The tests cover the row-count and age thresholds, the may-send hint,
 * sorting and type coercion of cells, the rules for registering events and value tables, flushing,
 * a byte budget on batches still held downstream, and what dropping a source sends or logs.
 */
#include "trace_pipeline/trace_source.hpp"

#include <arrow/array.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <thread>
#include <vector>

#include "support/arrow_read.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"

namespace tavro::trace_pipeline {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::read_batch;
using test_support::run_until_done;
using test_support::yield_a_while;

trace::TraceEventFieldMetadata field(std::string name, trace::DataType type) {
    return trace::TraceEventFieldMetadata{std::move(name), type, std::nullopt};
}

class TraceSourceTest : public ::testing::Test {
  protected:
    // A capacity of 64 is enough that no test using the default fills the channel.
    void SetUp() override { open(64); }

    void open(std::size_t capacity) {
        // The old source is dropped while its receiver still exists, so whatever its drop sends
        // goes to the old channel.
        source.reset();
        auto [tx, r] = async::make_channel<trace::IpcMessageWithId>(capacity);
        rx.emplace(std::move(r));
        source = TraceSource::build("Packet", std::move(tx)).value();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_until_done(ctx, std::move(task));
    }

    std::shared_ptr<TraceSourceEvent> add(std::string name,
                                          std::vector<trace::TraceEventFieldMetadata> fields) {
        return run(source->add_event(std::move(name), std::move(fields), std::nullopt)).value();
    }

    std::vector<trace::IpcMessageWithId> received() {
        std::vector<trace::IpcMessageWithId> out;
        while (auto m = rx->try_receive()) out.push_back(std::move(*m));
        return out;
    }

    // The batch of one flush, read back through Arrow.
    std::shared_ptr<arrow::RecordBatch> flush_and_read(
        const std::shared_ptr<TraceSourceEvent>& event) {
        EXPECT_TRUE(run(event->flush()));
        auto messages = received();
        EXPECT_EQ(messages.size(), 1u);
        // Exactly one message is expected, and it must be a batch, since std::get throws on any
        // other alternative.
        return read_batch(std::get<trace::TraceEventBatch>(messages.at(0).msg));
    }

    asio::io_context ctx;
    std::optional<async::Receiver<trace::IpcMessageWithId>> rx;
    std::shared_ptr<TraceSource> source;
};

std::vector<std::int64_t> times_of(const arrow::RecordBatch& b) {
    // Column 0 is the time_ns timestamp column, which comes ahead of the declared fields.
    const auto& col = static_cast<const arrow::TimestampArray&>(*b.column(0));
    return std::vector<std::int64_t>(col.raw_values(), col.raw_values() + col.length());
}

TEST_F(TraceSourceTest, RowsLeaveAtTheRowThreshold) {
    auto event = add("e", {field("v", trace::DataType::UInt32)});
    // Discards the schema message sent by add_event.
    received();
    for (int i = 0; i < 255; ++i) {
        const trace::RowCell cells[] = {trace::CellValue::uint32(static_cast<std::uint32_t>(i))};
        // Times run from 1000 down to 746, so the buffer is unsorted when it fills.
        auto ready = event->append_indexed_to_buffer(1000 - i, cells);  // descending: unsorted
        ASSERT_TRUE(ready);
        ASSERT_FALSE(*ready) << "row " << i;
    }
    const trace::RowCell last[] = {trace::CellValue::uint32(255)};
    // The 256th row reaches the row threshold, so append returns the ready message for the caller
    // to send.
    auto ready = event->append_indexed_to_buffer(0, last);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    const auto& batch = std::get<trace::TraceEventBatch>((*ready)->msg);
    EXPECT_EQ(batch.num_rows, 256u);
    EXPECT_EQ(batch.event_name, "e");
    // Bounds over all 256 rows: the minimum comes from the last row at 0 and the maximum from the
    // first row at 1000.
    EXPECT_EQ(batch.min_time_ns, 0);
    EXPECT_EQ(batch.max_time_ns, 1000);
    EXPECT_EQ((*ready)->source_name, "Packet");
    EXPECT_EQ((*ready)->segment_id, source->segment_id());

    // The buffer is empty again, and sorted: ascending rows are not reordered.
    EXPECT_FALSE(event->take_buffer_payload().value());
    for (std::int64_t t : {10, 10, 20}) {
        const trace::RowCell cells[] = {trace::CellValue::uint32(static_cast<std::uint32_t>(t))};
        ASSERT_FALSE(event->append_indexed_to_buffer(t, cells).value());
    }
    EXPECT_EQ(times_of(*flush_and_read(event)), (std::vector<std::int64_t>{10, 10, 20}));
}

TEST_F(TraceSourceTest, RowsLeaveAtTheAgeThresholdCheckedOnAppend) {
    auto event = add("e", {field("v", trace::DataType::UInt8)});
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    ASSERT_FALSE(event->append_indexed_to_buffer(1, cells).value());
    // 60 ms is past the 50 ms age limit, so the next append sends the two rows; no timer does it.
    std::this_thread::sleep_for(60ms);
    auto ready = event->append_indexed_to_buffer(2, cells);
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(std::get<trace::TraceEventBatch>((*ready)->msg).num_rows, 2u);
}

// The hint tells the decoder when an append may send (and so wait): it
// must say so for the append that fills or ages the buffer, and while a
// batch is kept; rows dated by the caller's clock reading age by it.
TEST_F(TraceSourceTest, AppendMaySendForTheRowThatFillsOrAgesTheBuffer) {
    auto event = add("e", {field("v", trace::DataType::UInt8)});
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    // Passing a fixed time point makes the age checks use the caller's clock, so the test controls
    // age exactly.
    const auto t0 = TraceSourceEvent::Clock::now();
    EXPECT_FALSE(event->append_may_send(t0)) << "empty";
    for (int i = 0; i < 254; ++i)
        ASSERT_FALSE(event->append_indexed_to_buffer(i, cells, t0).value());
    EXPECT_FALSE(event->append_may_send(t0)) << "the 255th row does not fill it";
    ASSERT_FALSE(event->append_indexed_to_buffer(254, cells, t0).value());
    EXPECT_TRUE(event->append_may_send(t0)) << "the 256th does";
    ASSERT_TRUE(event->append_indexed_to_buffer(255, cells, t0).value());
    EXPECT_FALSE(event->append_may_send(t0)) << "sent: empty again";

    ASSERT_FALSE(event->append_indexed_to_buffer(1, cells, t0).value());
    // The buffer's first row is dated t0, so 49 ms is under the age limit and 50 ms reaches it.
    EXPECT_FALSE(event->append_may_send(t0 + 49ms));
    EXPECT_TRUE(event->append_may_send(t0 + 50ms));
    // Dated by the caller, the row at 50 ms sends the batch.
    ASSERT_TRUE(event->append_indexed_to_buffer(2, cells, t0 + 50ms).value());

    // A batch kept by a send that a stop cut short goes with the next row.
    open(1);
    event = add("e", {field("v", trace::DataType::UInt8)});  // its schema fills the channel
    async::CancellationToken stop;
    stop.cancel();
    // The token is cancelled before use, so send_batch below stops at once on the full channel.
    ASSERT_FALSE(event->append_indexed_to_buffer(1, cells, t0).value());
    auto payload = event->take_buffer_payload().value();
    ASSERT_TRUE(payload);
    // A stopped send still reports success but keeps the batch instead of losing it.
    ASSERT_TRUE(run(event->send_batch(std::move(*payload), &stop)));
    ASSERT_EQ(event->kept_batches(), 1u);
    // A kept batch makes the next append a possible send, even with a single row and no age.
    EXPECT_TRUE(event->append_may_send(t0));
}

TEST_F(TraceSourceTest, OutOfOrderRowsArePermutedTogether) {
    auto event = add("e", {field("tag", trace::DataType::String)});
    received();
    for (auto [t, tag] :
         {std::pair<std::int64_t, const char*>{5, "five"}, {3, "three"}, {4, "four"}}) {
        const trace::RowCell cells[] = {trace::CellValue::utf8(tag)};
        // Rows arrive with times 5, 3 and 4.
        ASSERT_FALSE(event->append_indexed_to_buffer(t, cells).value());
    }
    auto batch = flush_and_read(event);
    // Sorting moves every column with the time, so each tag stays with its own row.
    EXPECT_EQ(times_of(*batch), (std::vector<std::int64_t>{3, 4, 5}));
    const auto& tags = static_cast<const arrow::StringArray&>(*batch->column(1));
    EXPECT_EQ(tags.GetString(0), "three");
    EXPECT_EQ(tags.GetString(1), "four");
    EXPECT_EQ(tags.GetString(2), "five");
}

TEST_F(TraceSourceTest, CellsOfAnotherTypeOrMissingAreNulls) {
    auto event =
        add("e", {field("u8", trace::DataType::UInt8), field("s", trace::DataType::String),
                  field("ts", trace::DataType::TimestampNs), field("b", trace::DataType::Binary),
                  field("f", trace::DataType::Float64)});
    received();
    const std::vector<trace::RowCell> row{
        trace::CellValue::uint16(7),           // wrong width
        trace::CellValue::binary("text"),      // bytes for a string field
        trace::CellValue::timestamp_ns(42),    // exact
        trace::CellValue::binary("\x01\x02"),  // exact
        trace::CellValue::null(),
        trace::CellValue::uint8(9)};  // past the last field: ignored
    ASSERT_FALSE(event->append_indexed_to_buffer(1, row).value());
    const std::vector<trace::RowCell> short_row{
        trace::CellValue::uint8(3)};  // later positions missing
    ASSERT_FALSE(event->append_indexed_to_buffer(2, short_row).value());

    auto batch = flush_and_read(event);
    ASSERT_EQ(batch->num_rows(), 2);
    // Six columns are time_ns plus the five fields, so each column index below is one more than
    // the field's position.
    ASSERT_EQ(batch->num_columns(), 6);
    EXPECT_TRUE(batch->schema()->Equals(*event->schema()));
    // The u8 column holds null in row 0, which had a uint16 cell, and 3 in row 1.
    EXPECT_EQ(batch->column(1)->null_count(), 1);
    EXPECT_EQ(static_cast<const arrow::UInt8Array&>(*batch->column(1)).Value(1), 3);
    // String field: the binary cell in row 0 and the missing cell in row 1 are both null.
    EXPECT_EQ(batch->column(2)->null_count(), 2);
    const auto& ts = static_cast<const arrow::TimestampArray&>(*batch->column(3));
    EXPECT_TRUE(ts.IsValid(0));
    EXPECT_EQ(ts.Value(0), 42);
    EXPECT_EQ(static_cast<const arrow::BinaryArray&>(*batch->column(4)).GetString(0), "\x01\x02");
    // Float64 field: an explicit null in row 0 and a missing cell in row 1.
    EXPECT_EQ(batch->column(5)->null_count(), 2);
}

TEST_F(TraceSourceTest, AddEventSendsItsSchemaAndRefusesNamesTwice) {
    auto first = add("p/packets", {field("len", trace::DataType::UInt32)});
    auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    const auto& schema = std::get<trace::TraceEventSchema>(messages[0].msg);
    EXPECT_EQ(schema.name, "p/packets");
    ASSERT_EQ(schema.fields.size(), 1u);
    EXPECT_EQ(schema.fields[0].name, "len");
    // The event's Arrow schema starts with time_ns, while the schema message carries only the
    // declared fields.
    EXPECT_EQ(first->schema()->field(0)->name(), "time_ns");

    struct Case {
        std::string event;
        std::vector<trace::TraceEventFieldMetadata> fields;
        std::string error;
    };
    const Case cases[] = {
        {"p/packets", {field("other", trace::DataType::UInt8)}, "Event=p/packets already exists"},
        {"bad.name",
         {},
         "event name \"bad.name\" contains '.' (U+002E), which is not allowed; names may use "
         "letters, "
         "digits, spaces, '_', '-'; event names may use '/'"},
        {"ok",
         {field("a/b", trace::DataType::UInt8)},
         "field name \"a/b\" contains '/' (U+002F), which is not allowed; names may "
         "use letters, digits, spaces, '_', '-'; event names may use '/'"},
    };
    for (const auto& c : cases) {
        auto r = run(source->add_event(c.event, c.fields, std::nullopt));
        ASSERT_FALSE(r) << c.event;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Validation and the duplicate-name check both happen before anything is sent.
    EXPECT_TRUE(received().empty()) << "no failed registration sends anything";
    EXPECT_EQ(source->get_event("p/packets").value(), first);
    EXPECT_EQ(source->get_event("ok").error().to_string(), "Event not found");
}

TEST_F(TraceSourceTest, ConcurrentRegistrationOfOneNameKeepsTheFirst) {
    // With capacity 1, a single message fills the channel.
    open(1);
    // Fill the channel so that the first registration waits on its schema send.
    ASSERT_TRUE(run(source->send_message(trace::TraceSegmentStart{1, "Packet"})));
    std::optional<Result<std::shared_ptr<TraceSourceEvent>>> first;
    test_support::spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // GCC12-WORKAROUND: built apart, since g++ 12 mishandles braced
            // temporaries in a co_await operand.
            std::vector<trace::TraceEventFieldMetadata> fields{field("a", trace::DataType::UInt8)};
            first = co_await source->add_event("e", std::move(fields), std::nullopt);
        },
        asio::detached);
    run(yield_a_while());
    // The first registration has claimed the name but is still waiting to send its schema.
    ASSERT_FALSE(first) << "the first registration waits for room";

    // The name counts as taken while the first registration is still sending, so the second fails
    // without sending anything.
    auto second = run(source->add_event("e", {field("b", trace::DataType::UInt16)}, std::nullopt));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Event=e already exists");

    EXPECT_TRUE(rx->try_receive());  // the segment start: room for the schema
    run(yield_a_while());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(source->get_event("e").value(), **first);
    const auto messages = received();
    ASSERT_EQ(messages.size(), 1u) << "one schema only";
    EXPECT_EQ(std::get<trace::TraceEventSchema>(messages[0].msg).fields.at(0).name, "a");
}

TEST_F(TraceSourceTest, ValueTableKeysAreTypedForTheirField) {
    add("e", {field("proto", trace::DataType::UInt8), field("at", trace::DataType::TimestampNs)});
    received();
    LogCapture logs;

    // Keys 6 and 17 fit UInt8. Key 6 appears twice, so the second entry with that key is dropped
    // with a warning.
    ASSERT_TRUE(
        run(source->add_value_table("e", "proto", {{6, "tcp"}, {17, "udp"}, {6, "other"}})));
    auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    const auto& table = std::get<trace::TraceEventFieldNamedValues>(messages[0].msg);
    EXPECT_EQ(table.event_name, "e");
    EXPECT_EQ(table.field_name, "proto");
    // The keys are converted to the field's type.
    EXPECT_EQ(table.values, (trace::ValueTable{{trace::CellValue::uint8(6), "tcp"},
                                               {trace::CellValue::uint8(17), "udp"}}));
    const auto warnings =
        logs.with_message("two value table keys narrow onto one value; the first one wins");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tavro_trace::source");
    EXPECT_EQ(warnings[0].field("key"), "6");
    EXPECT_EQ(warnings[0].field("kept"), "tcp");
    EXPECT_EQ(warnings[0].field("dropped"), "other");

    struct Case {
        std::string event;
        std::string field;
        std::vector<std::pair<std::int64_t, std::string>> entries;
        std::string error;
    };
    const Case cases[] = {
        {"e",
         "proto",
         {{1, "a"}, {300, "big"}},
         "value table key for 'proto': value 300 out of range for UInt8"},
        {"e", "at", {{1, "a"}}, "value table for 'e.at': a timestamp field cannot be keyed"},
        {"e", "nope", {{1, "a"}}, "Field 'nope' not found in event 'e'"},
        {"x", "proto", {{1, "a"}}, "value table for unregistered event 'x': Event not found"},
    };
    for (const auto& c : cases) {
        auto r = run(source->add_value_table(c.event, c.field, c.entries));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Every failure is found before sending, so nothing from any of the cases reaches the channel.
    EXPECT_TRUE(received().empty()) << "a failed table sends nothing";
}

TEST_F(TraceSourceTest, ResolveFieldGivesTheLaterOfTwoEqualNames) {
    auto event = add("e", {field("a", trace::DataType::UInt8), field("b", trace::DataType::UInt8),
                           field("a", trace::DataType::Int64)});
    auto a = event->resolve_field("a");
    ASSERT_TRUE(a);
    // The lookup returns the last field with a given name: position 2, the Int64 field.
    EXPECT_EQ(a->position, 2u);
    EXPECT_EQ(a->metadata->data_type, trace::DataType::Int64);
    EXPECT_EQ(event->resolve_field("b")->position, 1u);
    EXPECT_FALSE(event->resolve_field("c"));
}

TEST_F(TraceSourceTest, FlushWithoutRowsSendsNothing) {
    add("a", {field("v", trace::DataType::UInt8)});
    add("b", {field("v", trace::DataType::UInt8)});
    received();
    // Events with empty buffers contribute nothing, and flush still succeeds.
    EXPECT_TRUE(run(source->flush()));
    EXPECT_TRUE(received().empty());
}

TEST_F(TraceSourceTest, FlushWaitsForEverySendItStarted) {
    // With capacity 2, the two schema messages fill the channel, so both batch sends must wait.
    open(2);
    auto a = add("a", {field("v", trace::DataType::UInt8)});
    auto b = add("b", {field("v", trace::DataType::UInt8)});
    ASSERT_EQ(rx->len(), 2u) << "the two schemas fill the channel";
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    ASSERT_FALSE(a->append_indexed_to_buffer(1, cells).value());
    ASSERT_FALSE(b->append_indexed_to_buffer(2, cells).value());

    std::optional<Status> flushed;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { flushed = co_await source->flush(); },
        asio::detached);
    run(yield_a_while());
    ASSERT_FALSE(flushed);
    // Taking one message makes room for one batch; the flush still waits for the other.
    ASSERT_TRUE(rx->try_receive());
    run(yield_a_while());
    EXPECT_FALSE(flushed) << "a flush may not return while one of its sends is in flight";
    // The receiver goes away: the parked send fails and the flush reports it.
    rx.reset();
    run(yield_a_while());
    ASSERT_TRUE(flushed);
    ASSERT_FALSE(*flushed);
    // The error names b, whose send was still parked; a's batch went through once room was made.
    EXPECT_EQ(flushed->error().to_string(), "send event 'b' (1 rows): sending on a closed channel");
}

// The batches on their way to a consumer are bounded in bytes: once the
// source's budget is held by batches nobody has dropped yet, the next send
// waits (a stop cuts the wait and keeps the batch, as with a full channel),
// and it goes as soon as a consumer drops what it took.
TEST_F(TraceSourceTest, BatchesNotYetDroppedDownstreamHoldTheSendsBackPastTheByteBudget) {
    // The channel capacity is large, so only the byte budget can hold sends back.
    open(10'000);
    auto event = add("e", {field("v", trace::DataType::Binary)});
    received();
    // Each row carries 1 MiB (1 << 20 bytes), so the number of batches that fit is kHeldBytes
    // shifted right by 20; for example, a budget of 8 MiB gives 8.
    const trace::RowCell cells[] = {trace::CellValue::binary(std::string(1u << 20, 'x'))};
    const auto send_one = [&](const async::CancellationToken* stop) {
        auto batch = event->append_indexed_to_buffer(1, cells).value();
        // Either append returns a ready batch or the row is taken from the buffer, so each call
        // sends exactly one single-row batch.
        if (!batch) batch = event->take_buffer_payload().value();
        return run(event->send_batch(std::move(*batch), stop));
    };
    const std::size_t fits = TraceSource::kHeldBytes >> 20;
    for (std::size_t i = 0; i < fits; ++i) ASSERT_TRUE(send_one(nullptr));
    ASSERT_EQ(rx->len(), fits);
    EXPECT_EQ(event->kept_batches(), 0u);

    async::CancellationToken stop;
    stop.cancel();
    ASSERT_TRUE(send_one(&stop));
    // The budget is full, so the stopped send keeps its batch and the channel length does not
    // change.
    EXPECT_EQ(event->kept_batches(), 1u) << "sent past the budget";
    EXPECT_EQ(rx->len(), fits);

    // Taken out of the channel but still held (a sink that has not sent
    // it): still no room.
    auto taken = received();
    ASSERT_EQ(taken.size(), fits);
    // flush retries the kept batch, but the budget is still held and the stop is set, so the batch
    // is kept again.
    ASSERT_TRUE(run(event->flush(&stop)));
    EXPECT_EQ(event->kept_batches(), 1u);
    // Dropped downstream: the kept batch goes.
    taken.clear();
    // Clearing taken destroys those batches and frees the budget, so the retry sends the kept
    // batch.
    ASSERT_TRUE(run(event->flush(&stop)));
    EXPECT_EQ(event->kept_batches(), 0u);
    EXPECT_EQ(rx->len(), 1u);
}

TEST_F(TraceSourceTest, DroppingTheSourceOffersTailsThenTheSegmentEnd) {
    auto event = add("e", {field("v", trace::DataType::UInt8)});
    received();
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    ASSERT_FALSE(event->append_indexed_to_buffer(7, cells).value());
    // Dropping the event handle sends nothing; the tail row only leaves when the source itself is
    // dropped.
    event.reset();
    const auto id = source->segment_id();
    source.reset();
    auto messages = received();
    // The tail batch comes first, then the segment end, tagged with the source's segment id.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::get<trace::TraceEventBatch>(messages[0].msg).num_rows, 1u);
    EXPECT_TRUE(std::holds_alternative<trace::TraceSegmentEnd>(messages[1].msg));
    EXPECT_EQ(messages[1].segment_id, id);
}

TEST_F(TraceSourceTest, DroppingIntoAFullChannelWarnsAndDoesNotWait) {
    open(1);
    auto event = add("e", {field("v", trace::DataType::UInt8)});  // its schema fills the channel
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    ASSERT_FALSE(event->append_indexed_to_buffer(7, cells).value());
    event.reset();
    LogCapture logs;
    // The drop does not wait. With the channel full, the tail batch and the segment end are not
    // delivered, and each gets a warning.
    source.reset();
    EXPECT_EQ(logs.count("TraceSourceEvent dropped with backlogged buffer; call "
                         "TraceNamespace::drain() before drop "
                         "for at-least-once delivery"),
              1u);
    const auto end = logs.with_message(
        "TraceSource dropped while router channel was full; SegmentEnd not delivered. Call "
        "TraceNamespace::drain() "
        "before drop for at-least-once delivery.");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].field("source"), "Packet");

    // Into a closed channel nothing is logged.
    open(4);
    // Both of the drop's sends now fail on a closed channel, and no log record is written.
    rx.reset();
    LogCapture quiet;
    source.reset();
    EXPECT_TRUE(quiet.events().empty());
}

TEST_F(TraceSourceTest, SendsToAGoneRouterFailWithTheChannelText) {
    auto event = add("e", {field("v", trace::DataType::UInt8)});
    rx.reset();
    // With the receiver gone, the send fails with the channel's own error text.
    auto sent = run(source->send_message(trace::TraceSegmentEnd{1}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "sending on a closed channel");
    const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
    ASSERT_FALSE(event->append_indexed_to_buffer(7, cells).value());
    auto flushed = run(event->flush());
    ASSERT_FALSE(flushed);
    // Flush errors put the event name and row count in front of the channel text.
    EXPECT_EQ(flushed.error().to_string(), "send event 'e' (1 rows): sending on a closed channel");
}

TEST(TraceSourceBuild, ValidatesTheNameAndLogsTheNewSegment) {
    auto [tx, rx] = async::make_channel<trace::IpcMessageWithId>(1);
    // '/' is rejected in source names, as it is in field names.
    auto bad = TraceSource::build("a/b", tx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "source name \"a/b\" contains '/' (U+002F), which is not allowed; names may use "
              "letters, digits, spaces, '_', '-'; event names may use '/'");
    LogCapture logs;
    auto good = TraceSource::build("Packet", tx).value();
    // Segment ids are version 7 UUIDs.
    EXPECT_EQ(good->segment_id().version(), 7);
    const auto events = logs.with_message("TraceSource::new");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].field("id"), good->segment_id().to_string());
    EXPECT_EQ(events[0].field("source_name"), "Packet");
}

}  // namespace
}  // namespace tavro::trace_pipeline
