// The in-process pipeline end to end: a source in a namespace, the router,
// its metadata store and subscribed sinks, read back through Arrow.

#include <arrow/array.h>
#include <gtest/gtest.h>

#include "support/arrow_read.hpp"
#include "support/run_loop.hpp"
#include "trace_pipeline/trace_namespace.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::trace_pipeline {
namespace {

using test_support::read_batch;
using test_support::run_until_done;

// The event added below must carry this name, and so must every batch that collect reads.
constexpr const char* kEvent = "packet/packets";

// Rows from all the batches on one sink, split into parallel columns. ended records whether
// reading stopped because the channel was closed rather than just empty.
struct Collected {
    std::vector<std::string> kinds;  // one word per message, in arrival order
    std::vector<std::int64_t> times;
    std::vector<std::uint32_t> lengths;
    std::vector<std::string> protos;  // labelled through the value table
    bool ended = false;
};

std::string kind_of(const trace::IpcMessage& m) {
    // The names follow the alternative order of trace::IpcMessage, so index() picks the word. Any
    // new alternative needs a name here.
    static const char* const kNames[] = {"start", "end", "schema", "table", "event", "batch"};
    return kNames[m.index()];
}

// Reads everything queued on a sink, decoding batches with the value table
// that arrived before them.
void collect(async::Receiver<trace::SharedIpcMessage>& rx, Collected& out,
             trace::ValueTable& labels) {
    for (;;) {
        auto next = rx.try_receive();
        if (!next) {
            // An empty but still open channel also stops the read, leaving ended false.
            out.ended = next.error() == async::TryRecvError::Closed;
            return;
        }
        const auto& m = **next;
        out.kinds.push_back(kind_of(m.msg));
        // Each table message replaces the labels whole, so later batches decode with the newest
        // table.
        if (const auto* t = std::get_if<trace::TraceEventFieldNamedValues>(&m.msg))
            labels = t->values;
        const auto* b = std::get_if<trace::TraceEventBatch>(&m.msg);
        if (!b) continue;
        ASSERT_EQ(b->event_name, kEvent);
        ASSERT_TRUE(b->is_sorted);
        const auto batch = read_batch(*b);
        ASSERT_EQ(batch->num_rows(), static_cast<std::int64_t>(b->num_rows));
        // Columns follow the schema: time first, then len and proto in the order add_event
        // declared them.
        const auto& time = static_cast<const arrow::TimestampArray&>(*batch->column(0));
        const auto& len = static_cast<const arrow::UInt32Array&>(*batch->column(1));
        const auto& proto = static_cast<const arrow::UInt8Array&>(*batch->column(2));
        // Rows are sorted, so the first and last times are the batch's bounds.
        EXPECT_EQ(b->min_time_ns, time.Value(0));
        EXPECT_EQ(b->max_time_ns, time.Value(time.length() - 1));
        for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
            out.times.push_back(time.Value(i));
            out.lengths.push_back(len.Value(i));
            // at throws if a proto value has no label, which fails the test.
            out.protos.push_back(labels.at(trace::CellValue::uint8(proto.Value(i))));
        }
    }
}

// Row i carries len i and proto 6 for even i or 17 for odd i, at time 1'000'000 + i. The first
// failed log ends the loop and returns its status.
asio::awaitable<Status> log_rows(std::shared_ptr<TraceSourceEvent> event, int from, int to) {
    for (int i = from; i < to; ++i) {
        const std::vector<trace::RowCell> cells{
            trace::CellValue::uint32(static_cast<std::uint32_t>(i)),
            trace::CellValue::uint8(i % 2 == 0 ? 6 : 17)};
        if (auto logged = co_await event->log_indexed(1'000'000 + i, cells); !logged)
            co_return logged;
    }
    co_return Status{};
}

TEST(Pipeline, RowsTravelFromSourceToSinksInOrderAndDrainDeliversTheTail) {
    asio::io_context ctx;
    async::CancellationToken token;
    // Each step runs the io_context until that one task finishes.
    auto run = [&](auto task) { return run_until_done(ctx, std::move(task)); };
    auto ns = TraceNamespace::create("packet", token, ctx.get_executor());

    // An early subscriber sees an empty snapshot and then everything live.
    auto [early_sink, early_rx] = TraceSinkHandleAllBlocking::create();
    // Subscribing before the source exists gives an empty snapshot, so every message reaches this
    // sink live.
    auto early = run(ns->router()->subscribe(std::move(early_sink)));
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->snapshot.empty());

    auto source = run(TraceSource::new_with_namespace_async("Packet", ns)).value();
    auto event = run(source->add_event(kEvent,
                                       {{"len", trace::DataType::UInt32, "B"},
                                        {"proto", trace::DataType::UInt8, std::nullopt}},
                                       "tavro.packet.v1"))
                     .value();
    ASSERT_TRUE(run(source->add_value_table(kEvent, "proto", {{6, "tcp"}, {17, "udp"}})));
    ASSERT_TRUE(run(log_rows(event, 0, 1000)));
    // The source is flushed first and then the router, so the metadata has passed through the
    // router before the late subscribe takes its snapshot.
    ASSERT_TRUE(run(source->flush()));
    ASSERT_TRUE(run(ns->router()->request_flush()));

    // A late subscriber gets the metadata first: start, schema, table.
    auto [late_sink, late_rx] = TraceSinkHandleAllBlocking::create();
    auto late = run(ns->router()->subscribe(std::move(late_sink)));
    ASSERT_TRUE(late);
    std::vector<std::string> snapshot;
    for (const auto& m : late->snapshot) {
        snapshot.push_back(kind_of(m.msg));
        EXPECT_EQ(m.segment_id, source->segment_id());
        EXPECT_EQ(m.source_name, "Packet");
    }
    // Schema and table are read back below by position, at indices 1 and 2.
    EXPECT_EQ(snapshot, (std::vector<std::string>{"start", "schema", "table"}));
    const auto& schema = std::get<trace::TraceEventSchema>(late->snapshot[1].msg);
    EXPECT_EQ(schema.event_type, "tavro.packet.v1");
    EXPECT_EQ(schema.fields.at(0).unit, "B");

    // Rows logged and flushed right before the drain still arrive.
    ASSERT_TRUE(run(log_rows(event, 1000, 1100)));
    // DrainOutcome is compared as a whole. After the drain both sinks' channels are expected to be
    // closed, which collect reports through ended.
    EXPECT_EQ(run(ns->drain()), (TraceNamespace::DrainOutcome{0, false}));

    Collected got;
    trace::ValueTable labels;
    collect(early_rx, got, labels);
    ASSERT_TRUE(got.ended);
    ASSERT_GE(got.kinds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.kinds.begin(), got.kinds.begin() + 3),
              (std::vector<std::string>{"start", "schema", "table"}));
    // After the three metadata messages only batches follow, so the test expects the drain to send
    // this sink no end message.
    for (std::size_t i = 3; i < got.kinds.size(); ++i) EXPECT_EQ(got.kinds[i], "batch");
    // All 1000 + 100 rows arrive in logging order across however many batches carry them.
    ASSERT_EQ(got.times.size(), 1100u) << "every row arrives once";
    for (int i = 0; i < 1100; ++i) {
        ASSERT_EQ(got.times[i], 1'000'000 + i);
        ASSERT_EQ(got.lengths[i], static_cast<std::uint32_t>(i));
        ASSERT_EQ(got.protos[i], i % 2 == 0 ? "tcp" : "udp");
    }

    // The late subscriber got the tail live, after its snapshot.
    Collected late_got;
    // No table reaches the late sink live, so its labels start from the table in its snapshot.
    trace::ValueTable late_labels =
        std::get<trace::TraceEventFieldNamedValues>(late->snapshot[2].msg).values;
    collect(late_rx, late_got, late_labels);
    EXPECT_TRUE(late_got.ended);
    // The late sink sees only the rows logged after it subscribed, with len 1000 to 1099.
    ASSERT_EQ(late_got.lengths.size(), 100u);
    EXPECT_EQ(late_got.lengths.front(), 1000u);
    EXPECT_EQ(late_got.lengths.back(), 1099u);
}

}  // namespace
}  // namespace tavro::trace_pipeline
