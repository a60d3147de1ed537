/*
 * Tests TraceNamespace, which registers trace sources under one name, owns a router and can run a
 * periodic flush task on the executor it is given. The fixture builds the namespace in SetUp over
 * its own io_context and token. Helpers then create sources through it, give a source a single
 * buffered row, and subscribe a blocking sink to its router. The drain tests check that buffered
 * rows reach the sink before the router closes its streams, and how failures are counted and
 * logged once the router is gone. The lifetime tests drive the io_context directly to see when the
 * router and flush tasks end.
 */
#include "trace_pipeline/trace_namespace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::trace_pipeline {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::run_until_done;
using test_support::sleep_for;
using test_support::yield_a_while;

class TraceNamespaceTest : public ::testing::Test {
  protected:
    // The namespace exists before any test body runs, so every helper works against the same
    // router and executor. Called without a flush period, create starts the flush task, as the
    // lifetime tests show.
    void SetUp() override { ns = TraceNamespace::create("packet", token, ctx.get_executor()); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // Runs ctx until the awaitable finishes and returns its value, so asynchronous calls read
        // as plain calls in the tests.
        return run_until_done(ctx, std::move(task));
    }

    std::shared_ptr<TraceSource> new_source(std::string name) {
        return run(TraceSource::new_with_namespace_async(std::move(name), ns)).value();
    }

    // A source with one event "e" holding one buffered row.
    std::shared_ptr<TraceSource> source_with_a_row(std::string name) {
        auto source = new_source(std::move(name));
        auto event =
            run(source->add_event(
                    "e",
                    {trace::TraceEventFieldMetadata{"v", trace::DataType::UInt8, std::nullopt}},
                    std::nullopt))
                .value();
        const trace::RowCell cells[] = {trace::CellValue::uint8(1)};
        // One row stays below both send thresholds, so append returns no ready batch and the row
        // waits in the buffer for a flush or a drain.
        EXPECT_FALSE(event->append_indexed_to_buffer(1, cells).value());
        return source;
    }

    async::Receiver<trace::SharedIpcMessage> subscribe() {
        // The sink goes to the router and the receiver stays with the test; when the router drops
        // its sinks, this receiver reports Closed.
        auto [sink, rx] = TraceSinkHandleAllBlocking::create();
        EXPECT_TRUE(run(ns->router()->subscribe(sink)));
        return std::move(rx);
    }

    asio::io_context ctx;
    async::CancellationToken token;
    std::shared_ptr<TraceNamespace> ns;
};

TEST_F(TraceNamespaceTest, DrainFlushesEverySourceBeforeTheRouterEnds) {
    auto rx = subscribe();
    auto a = source_with_a_row("A");
    auto b = source_with_a_row("B");
    EXPECT_EQ(ns->live_sources().size(), 2u) << "two sources, two segment ids";

    LogCapture logs;
    // With the router running, both flushes succeed, so no source is counted as failed and the
    // flag stays false; compare the {2, true} result once the router is gone.
    EXPECT_EQ(run(ns->drain()), (TraceNamespace::DrainOutcome{0, false}));
    std::set<std::string> batches;
    bool ended = false;
    // try_receive only takes what is already queued. A Closed error means the sink was dropped,
    // while an open but empty channel would leave ended false.
    for (;;) {
        auto m = rx.try_receive();
        if (!m) {
            ended = m.error() == async::TryRecvError::Closed;
            break;
        }
        if (std::holds_alternative<trace::TraceEventBatch>((*m)->msg))
            batches.insert((*m)->source_name);
    }
    EXPECT_EQ(batches, (std::set<std::string>{"A", "B"}));
    EXPECT_TRUE(ended) << "the router dropped its sinks after forwarding";
    EXPECT_TRUE(ns->live_sources().empty()) << "the registry is emptied";
    EXPECT_EQ(logs.count("buffered rows did not reach the router; per-source detail at debug"), 0u);
}

TEST_F(TraceNamespaceTest, DrainAfterTheRouterEndedCountsEveryFailedFlush) {
    auto a = source_with_a_row("A");
    auto b = source_with_a_row("B");
    // Cancelling the shared token ends the router task, and yielding lets it finish, so the drain
    // below finds the router's channels closed.
    token.cancel();
    run(yield_a_while());

    LogCapture logs;
    // Each source's flush fails on the closed channel, which gives two failures. The flag is true
    // here, alongside the logged failure of the router drain request.
    EXPECT_EQ(run(ns->drain()), (TraceNamespace::DrainOutcome{2, true}));
    const auto warn =
        logs.with_message("buffered rows did not reach the router; per-source detail at debug");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "tavro_trace::namespace");
    EXPECT_EQ(warn[0].field("sources_failed"), "2");
    // The per-source records repeat the flush error text word for word, one record for each
    // source.
    const auto per_source = logs.with_message(
        "flush failed; buffered rows did not reach the router: send event 'e' (1 rows): sending on "
        "a closed channel");
    ASSERT_EQ(per_source.size(), 2u);
    std::set<std::string> names{per_source[0].field("source"), per_source[1].field("source")};
    EXPECT_EQ(names, (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(
        logs.count("Drain failed (router may already be shut down): Router command channel closed"),
        1u);
}

TEST_F(TraceNamespaceTest, DroppedSourcesAreReapedFromTheRegistry) {
    auto keep = new_source("Keep");
    auto gone = new_source("Gone");
    // The id is read before the reset, because the source object is gone afterwards.
    const auto gone_id = gone->segment_id();
    gone.reset();
    LogCapture logs;
    // live_sources does the reaping itself: the dropped source is removed and logged during this
    // call. A second call finds nothing more to reap, so the log count stays at one.
    const auto live = ns->live_sources();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0], keep);
    const auto reaped = logs.with_message("reaped a source dropped since the last flush");
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].field("source_id"), gone_id.to_string());
    EXPECT_EQ(ns->live_sources().size(), 1u);
    EXPECT_EQ(logs.count("reaped a source dropped since the last flush"), 1u) << "reaped once";
}

TEST_F(TraceNamespaceTest, FlushTaskSendsIdleRowsAndReapsOnItsTick) {
    auto rx = subscribe();
    auto source = source_with_a_row("Idle");
    auto gone = new_source("Gone");
    gone.reset();
    LogCapture logs;
    // Wait for a tick of the 500 ms flush task, without flushing ourselves.
    bool batch_seen = false;
    // A 3 s deadline allows several 500 ms ticks. Sleeping in 20 ms steps keeps ctx running so the
    // flush task can fire.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!batch_seen && std::chrono::steady_clock::now() < deadline) {
        run(sleep_for(20ms));
        while (auto m = rx.try_receive())
            batch_seen |= std::holds_alternative<trace::TraceEventBatch>((*m)->msg);
    }
    EXPECT_TRUE(batch_seen);
    EXPECT_EQ(logs.count("reaped a source dropped since the last flush"), 1u);
}

TEST(TraceNamespaceLifetime, DroppingTheLastHolderEndsBothTasks) {
    asio::io_context ctx;
    async::CancellationToken token;
    auto ns = TraceNamespace::create("packet", token, ctx.get_executor());
    ctx.run_for(50ms);  // the first tick, due at once, has run
    ns.reset();
    // The router ends with its last handle; the flush task at its next tick.
    const auto started = std::chrono::steady_clock::now();
    // restart clears any stopped state so run_for can run again. Afterwards, stopped() means ctx
    // ran out of work, that is, no task is left.
    ctx.restart();
    ctx.run_for(3s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ctx.stopped()) << "no task left";
    // The bound is below 3 s, so the flush task must end at its next 500 ms tick instead of
    // lasting the whole run.
    EXPECT_LT(took, 1500ms);
}

TEST(TraceNamespaceLifetime, WithoutAFlushPeriodOnlyTheRouterRuns) {
    asio::io_context ctx;
    async::CancellationToken token;
    // A nullopt flush period starts no flush task, so only the router remains, and it ends as soon
    // as the last handle goes.
    auto ns = TraceNamespace::create("packet", token, ctx.get_executor(), std::nullopt);
    ctx.run_for(20ms);
    ns.reset();
    // No flush task waits for a tick: the router's end leaves nothing.
    const auto started = std::chrono::steady_clock::now();
    ctx.restart();
    ctx.run_for(3s);
    EXPECT_TRUE(ctx.stopped());
    // 100 ms is well below a 500 ms tick, so this bound fails if any flush task is still waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

TEST(TraceNamespaceLifetime, CancellingTheTokenEndsBothTasks) {
    asio::io_context ctx;
    async::CancellationToken token;
    auto ns = TraceNamespace::create("packet", token, ctx.get_executor());
    ctx.run_for(20ms);
    // Cancelling alone must end both tasks while ns is still held, and ns stays usable afterwards,
    // as the name check shows.
    token.cancel();
    ctx.restart();
    ctx.run_for(3s);
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(ns->name(), "packet");
}

}  // namespace
}  // namespace tavro::trace_pipeline
