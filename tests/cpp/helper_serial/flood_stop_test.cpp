// Stops of the built helper under a flood of lo traffic. These run alone
// (RUN_SERIAL): a flood on lo reaches every other live capture on the host.

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "helper_serial/lo_flood.hpp"
#include "support/silent_listener.hpp"
#include "tavrocloud/trace/trace_publish.grpc.pb.h"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::test_support::SilentListener;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::StandinAgent;

struct TimeoutCase {
    std::string name;
    std::vector<std::string> agent_args;
    std::string interval;
    bool flood;
};

// An agent that takes the stream but never closes it, or that stops reading
// (with a tiny stats interval and a flood filling the router's channel):
// the stop keeps its bound and reports the tail as not confirmed.
TEST(FloodStop, AgentThatNeverClosesOrStallsEndsWithinTheBound) {
    const std::vector<TimeoutCase> cases = {
        // Takes the first request, then holds the stream open: what follows
        // fits the stream's window, so only the close is missing.
        {"never closes", {"--mode", "stall", "--after", "1"}, "0.2", false},
        {"stalls", {"--mode", "stall", "--after", "0"}, "0.001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        HelperProcess helper(args_for("stall", agent.url(), c.interval));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        std::optional<Flood> flood;
        if (c.flood) flood.emplace(200000, 8.0);
        ASSERT_TRUE(
            agent.wait_for([](const Records& r) { return !of_event(r, "call").empty(); }, 20s));
        if (c.flood) {
            // Let the stalled stream back up into the router: until the
            // loop waits on it (no status line comes any more) or plenty
            // has been read.
            const auto until = Clock::now() + 20s;
            while (Clock::now() < until) {
                auto status = helper.wait_for("status", 2s);
                if (!status || (*status)["packets_read"].get<std::uint64_t>() >= 100000) break;
            }
        }
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], "shutdown_timeout") << stopped.dump();
        EXPECT_EQ(stopped["category"], "internal");
        EXPECT_EQ(stopped["tail_abandoned"], 1);
        // Unconfirmed by the handoff deadline, not cut by the drain's bound.
        EXPECT_TRUE(
            stopped.value("detail", "")
                .starts_with(
                    "the capture stopped cleanly but the trace tail was not confirmed delivered: "))
            << stopped.dump();
        EXPECT_EQ(helper.wait_exit(10s), 1);
        EXPECT_NE(
            helper.stderr_text().find("the trace tail was not confirmed delivered to the agent ("),
            std::string::npos)
            << helper.stderr_text();
    }
}

// An agent that answers the call and never reads it, over HTTP/2 windows of
// one byte: the first request's write never completes, so the publish path
// backs up through the router into the source.
class NarrowAgent final : public tavrocloud::trace::TracePublish::Service {
  public:
    NarrowAgent() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~NarrowAgent() override {
        leaving_ = true;
        if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    }
    NarrowAgent(const NarrowAgent&) = delete;
    NarrowAgent& operator=(const NarrowAgent&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return server_ ? port_ : 0; }

    grpc::Status Publish(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<tavrocloud::trace::PublishResponse,
                                 tavrocloud::trace::PublishRequest>* stream) override {
        stream->SendInitialMetadata();
        while (!context->IsCancelled() && !leaving_) std::this_thread::sleep_for(10ms);
        return grpc::Status::CANCELLED;
    }

  private:
    int port_ = 0;
    std::atomic<bool> leaving_{false};
    std::unique_ptr<grpc::Server> server_;
};

// The stop finds the rows' way into the router held by the publish path:
// the handoff deadline covers that wait too, so the tail is reported by it
// (as not confirmed, or as reaching no agent when no call was ever
// answered), and the drain's own bound never fires.
TEST(FloodStop, ABackedUpPublishPathEndsByTheHandoffDeadline) {
    const struct {
        std::string name;
        bool answers;
        std::string reason;
        // Any one of them.
        std::vector<std::string> details;
    } cases[] = {
        // Held in the flush or in the router's drain, or, when those got
        // through first, in the wait for the stream's close: as the timing
        // has it, the deadline ends each.
        {"an agent that stopped reading",
         true,
         "shutdown_timeout",
         {"; the handoff deadline passed first, with the publish path to the agent backed up. "
          "Rows the publisher still held are lost.",
          ": the agent did not close the publish stream within the handoff deadline. Rows the "
          "publisher still held are lost."}},
        {"a port that never speaks HTTP/2", false, "agent_unreachable", {"' was never reachable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NarrowAgent> agent;
        std::optional<SilentListener> listener;
        std::string url;
        if (c.answers) {
            ASSERT_NE(agent.emplace().port(), 0);
            url = agent->url();
        } else {
            ASSERT_NE(listener.emplace().port(), 0);
            url = "http://127.0.0.1:" + std::to_string(listener->port());
        }
        HelperProcess helper(args_for("narrow", url, "0.001"));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        Flood flood(100000, 15.0);
        // Until the loop has waited for room in the pipeline for a while:
        // the path is full from the stream back to the source.
        bool backed_up = false;
        for (const auto until = Clock::now() + 30s; !backed_up && Clock::now() < until;) {
            auto status = helper.wait_for("status", 5s);
            backed_up = status && (*status)["emit_stall_ns"].get<std::uint64_t>() > 500'000'000;
        }
        ASSERT_TRUE(backed_up) << helper.stderr_text();
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], c.reason) << stopped.dump();
        EXPECT_EQ(stopped["tail_abandoned"], 1);
        const std::string detail = stopped.value("detail", "");
        EXPECT_TRUE(std::any_of(c.details.begin(), c.details.end(), [&](const std::string& d) {
            return detail.find(d) != std::string::npos;
        })) << stopped.dump();
        EXPECT_EQ(helper.wait_exit(10s), 1);
        // Said at the default log level too, where the tail was not
        // confirmed; an agent never reached has its own WARN.
        EXPECT_EQ(
            helper.stderr_text().find(
                "the trace tail was not confirmed delivered to the agent (") != std::string::npos,
            c.answers)
            << helper.stderr_text();
    }
}

TEST(FloodStop, StopUnderAFloodKeepsTheDrainBound) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("flood", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    Flood flood(300000, 10.0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(helper.wait_for("status", 10s));
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, asked, 2s);
    EXPECT_GT(stopped.value("packets_read", 0), 0) << stopped.dump();
    // It leaves right after its last line, waiting for no library teardown.
    EXPECT_TRUE(helper.wait_exit(kSlack).has_value());
}

}  // namespace
