// The helper's trace output against the stand-in agent, driven in-process
// as the run drives it.

#include "helper/trace_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "decode/packet_decoder.hpp"
#include "helper/helper_sink.hpp"
#include "helper/live_view.hpp"
#include "helper/loop.hpp"
#include "support/run_loop.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro;
using helper::TailOutcome;
using helper::test_support::view_of;
using trace_grpc::test_support::StandinAgent;

struct FirstRowRun {
    std::string error;
    TailOutcome outcome;
    // Subscriptions the router had taken when Trace::start returned.
    std::uint64_t subscribed_at_start = 0;
};

// As the run begins: the trace output, both schemas, then at once (the
// first stats tick is due when the loop starts) one stats row and its
// flush; then the stop's tail.
asio::awaitable<FirstRowRun> first_row_then_stop(std::string url) {
    FirstRowRun run;
    auto started = co_await helper::Trace::start(std::move(url), "Packet");
    if (!started) {
        run.error = started.error().to_string();
        co_return run;
    }
    std::shared_ptr<helper::Trace> trace = std::move(*started);
    run.subscribed_at_start = trace->trace_namespace()->router()->subscriptions().get();

    decode::DecoderOptions options;
    options.prefix = "first";
    // On the heap, as the run keeps it: the decoder is large.
    auto decoder = std::make_unique<decode::PacketDecoder<helper::HelperSink>>(
        std::move(options), helper::HelperSink(trace->source()));
    Status done = co_await decoder->register_schemas();
    if (done) done = co_await decoder->push_stats("lo", 1, 0, std::nullopt);
    if (done) done = co_await trace->source()->flush();
    if (!done) {
        run.error = done.error().to_string();
        co_return run;
    }
    run.outcome = co_await trace->finish(helper::run::Loop::kHandoffDeadline);
    co_return run;
}

// The router hands a message to the sinks subscribed when it takes it, and
// keeps no rows for a later subscriber: a row sent before the publisher's
// sink is in place reaches no one, though the stop confirms the tail. The
// publisher is subscribed before Trace::start returns, so the first row,
// sent before the loop ever turns, reaches the agent ahead of the segment
// end.
TEST(TraceOutput, TheFirstRowSentAtOnceAfterStartReachesTheAgent) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    asio::io_context ctx;
    const FirstRowRun run = test_support::run_until_done(ctx, first_row_then_stop(agent.url()));
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.subscribed_at_start, 1u);
    EXPECT_EQ(run.outcome, TailOutcome::confirmed()) << run.outcome.reason;

    const auto v = view_of(agent.records(), "first");
    ASSERT_EQ(v.stats_rows.size(), 1u);
    EXPECT_EQ(v.stats_rows[0]["iface"], "lo");
    const auto stats = std::find(v.order.begin(), v.order.end(), "stats");
    const auto end = std::find(v.order.begin(), v.order.end(), "segment_end");
    EXPECT_LT(stats, end);
    EXPECT_NE(end, v.order.end());
}

}  // namespace
