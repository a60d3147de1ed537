// The helper's sink over a trace source whose router channel the test reads.

#include "helper/helper_sink.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "decode/packet_schema.hpp"
#include "support/run_loop.hpp"

namespace {

using namespace tavro;
using tavro::helper::HelperSink;
using tavro::test_support::run_until_done;

// Each test gets a fresh channel of 64 slots: a TraceSource named Packet writes into its sending
// end, and the test drains the receiving end without waiting.
class HelperSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [tx, r] = async::make_channel<trace::IpcMessageWithId>(64);
        rx.emplace(std::move(r));
        source = trace_pipeline::TraceSource::build("Packet", std::move(tx)).value();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Drives the awaitable on ctx until it completes and hands back its result.
        return run_until_done(ctx, std::move(task));
    }
    // Takes every message queued so far with try_receive, leaving the channel empty for the next
    // check.
    std::vector<trace::IpcMessageWithId> received() {
        std::vector<trace::IpcMessageWithId> out;
        while (auto m = rx->try_receive()) out.push_back(std::move(*m));
        return out;
    }

    asio::io_context ctx;
    std::optional<async::Receiver<trace::IpcMessageWithId>> rx;
    std::shared_ptr<trace_pipeline::TraceSource> source;
};

// Registering an event sends exactly one TraceEventSchema message. The packet schema has 31 fields
// with frame_no first, and only the five length and window fields carry units.
TEST_F(HelperSinkTest, ThePacketSchemaBecomesItsFieldsWithUnitsAndType) {
    HelperSink sink(source);
    auto event = run(sink.add_event("lo/packets", decode::build_packet_schema()));
    ASSERT_TRUE(event) << event.error().to_string();
    const auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    const auto& schema = std::get<trace::TraceEventSchema>(messages[0].msg);
    EXPECT_EQ(schema.name, "lo/packets");
    EXPECT_EQ(schema.event_type, "tavro.packet.v1");
    ASSERT_EQ(schema.fields.size(), 31u);
    EXPECT_EQ(schema.fields[0].name, "frame_no");
    std::vector<std::string> with_units;
    for (const auto& f : schema.fields) {
        if (f.unit) with_units.push_back(f.name);
    }
    EXPECT_EQ(with_units,
              (std::vector<std::string>{"orig_len", "cap_len", "ip_len", "tcp_window", "udp_len"}));
}

// A float16 column has no trace data type, so registration fails and nothing is queued; the whole
// event is refused rather than dropping one column and shifting the rest.
TEST_F(HelperSinkTest, AColumnWithoutATraceTypeFailsAndQueuesNothing) {
    HelperSink sink(source);
    auto schema =
        arrow::schema({arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")),
                       arrow::field("a", arrow::uint8()), arrow::field("half", arrow::float16())});
    auto event = run(sink.add_event("x/y", schema));
    ASSERT_FALSE(event);
    EXPECT_EQ(
        event.error().to_string(),
        "field 'half' has Arrow type halffloat, which has no tavro DataType; the row is emitted "
        "positionally, so dropping the column would shift every later value into its neighbor");
    EXPECT_TRUE(received().empty());
}

// A second registration of lo/stats fails; message() names the step and the event, and to_string()
// adds the cause.
TEST_F(HelperSinkTest, ASecondRegistrationOfOneNameFailsWithItsContext) {
    HelperSink sink(source);
    ASSERT_TRUE(run(sink.add_event("lo/stats", decode::build_packet_stats_schema())));
    auto again = run(sink.add_event("lo/stats", decode::build_packet_stats_schema()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "register event 'lo/stats'");
    EXPECT_NE(again.error().to_string().find("already exists"), std::string::npos);
}

// The first 255 rows stay buffered and nothing is sent; the 256th flushes all of them as one
// TraceEventBatch of 256 rows.
TEST_F(HelperSinkTest, RowsLeaveAsOneBatchAtTheRowThreshold) {
    HelperSink sink(source);
    auto schema =
        arrow::schema({arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")),
                       arrow::field("n", arrow::uint64())});
    auto event = run(sink.add_event("x/rows", schema)).value();
    (void)received();
    // One cell for the single non-time column n; the timestamp is passed to log_at on its own.
    std::vector<trace::RowCell> cells(1);
    for (int i = 0; i < 255; ++i) {
        cells[0].emplace(trace::CellValue::uint64(static_cast<std::uint64_t>(i)));
        ASSERT_TRUE(run(sink.log_at(event, 1000 + i, cells)));
    }
    EXPECT_TRUE(received().empty());
    cells[0].emplace(trace::CellValue::uint64(255));
    ASSERT_TRUE(run(sink.log_at(event, 2000, cells)));
    const auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<trace::TraceEventBatch>(messages[0].msg).num_rows, 256u);
}

// A value table goes out as one TraceEventFieldNamedValues for the named field, with one entry per
// label.
TEST_F(HelperSinkTest, ValueTablesGoToTheSourceKeyedByTheirNumbers) {
    HelperSink sink(source);
    auto event = run(sink.add_event("lo/packets", decode::build_packet_schema())).value();
    (void)received();
    ASSERT_TRUE(run(sink.add_value_table(event, "ip_proto", decode::kIpProtoLabels)));
    const auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    const auto& table = std::get<trace::TraceEventFieldNamedValues>(messages[0].msg);
    EXPECT_EQ(table.field_name, "ip_proto");
    EXPECT_EQ(table.values.size(), decode::kIpProtoLabels.size());
}

}  // namespace
