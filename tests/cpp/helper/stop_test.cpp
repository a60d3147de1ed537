// How the built helper stops: every trigger, every outcome of the final
// drain, and the bounds, with generous slack for a loaded machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "support/silent_listener.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::test_support::SilentListener;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::Records;
using tavro::trace_grpc::test_support::StandinAgent;

TEST(Stop, SigtermHeldThroughStartUpStopsRightAfterStarted) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperLaunch launch;
    launch.sigterm_before_exec = true;
    HelperProcess helper(args_for("held", agent.url()), launch);
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    auto stopped = helper.wait_for("stopped", 20s);
    ASSERT_TRUE(stopped) << helper.stderr_text();
    EXPECT_EQ((*stopped)["reason"], "signal") << stopped->dump();
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

TEST(Stop, ClosedLivenessPipeIsSupervisorGone) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("pipe", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    // Bytes on the pipe mean nothing.
    helper.write_liveness("ignored");
    ASSERT_TRUE(helper.wait_for("status", 10s));
    const auto asked = Clock::now();
    helper.close_liveness();
    const Json stopped = stopped_within(helper, asked, kStopBound);
    EXPECT_EQ(stopped["reason"], "supervisor_gone") << stopped.dump();
    EXPECT_EQ(stopped["detail"], "the supervisor closed the liveness pipe");
    EXPECT_FALSE(stopped.contains("category"));
    EXPECT_EQ(helper.wait_exit(10s), 1);
}

// The parent exits. While something else still holds the liveness pipe,
// only the parent's exit says so; when the pipe closed with the parent, the
// pipe is named, though the exit is seen at the same moment.
TEST(Stop, ParentDeathIsSeenThroughThePipeOrByReparenting) {
    struct Case {
        const char* name;
        bool test_keeps_pipe;
        const char* detail;
    };
    const Case cases[] = {
        {"pipe held elsewhere", true,
         "the process that started this capture is gone; it was detected by reparenting rather "
         "than by the liveness pipe, which never reached EOF"},
        {"pipe closed with the parent", false, "the supervisor closed the liveness pipe"},
    };
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAgent agent;
        ASSERT_NE(agent.port(), 0);
        HelperLaunch launch;
        launch.through_middle = true;
        HelperProcess helper(args_for("orphan", agent.url()), launch);
        ASSERT_GT(helper.pid(), 0);
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        // The middle process holds a copy of the pipe's write end.
        if (!c.test_keeps_pipe) helper.close_liveness();
        const auto asked = Clock::now();
        helper.release_middle();
        // 250 ms: the parent pid's poll, where no pidfd watches the parent.
        const Json stopped = stopped_within(helper, asked, 250ms + kStopBound);
        EXPECT_EQ(stopped["reason"], "supervisor_gone") << stopped.dump();
        EXPECT_EQ(stopped.value("detail", ""), c.detail);
        EXPECT_EQ(helper.wait_exit(10s), 1);
        EXPECT_EQ(helper.stderr_text().find("the capture was reparented") != std::string::npos,
                  c.test_keeps_pipe);
    }
}

TEST(Stop, NothingListeningIsAgentUnreachable) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    const std::string url = agent.url();
    agent.kill();
    HelperProcess helper(args_for("noagent", url));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(helper.wait_for("status", 10s));
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, asked, kStopBound);
    EXPECT_EQ(stopped["reason"], "agent_unreachable") << stopped.dump();
    EXPECT_EQ(stopped["category"], "agent_unreachable");
    EXPECT_NE(stopped.value("detail", "").find("'" + url + "' was never reachable"),
              std::string::npos);
    EXPECT_EQ(stopped["tail_abandoned"], 1);
    EXPECT_EQ(helper.wait_exit(10s), 1);
}

// With no agent, a stop does not wait for a connection attempt that is
// still pending: the terminal line comes about as soon as with nothing
// listening at all.
TEST(Stop, ANeverAnsweringPortDoesNotHoldTheStop) {
    SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    HelperProcess helper(args_for("silent", "http://127.0.0.1:" + std::to_string(listener.port())));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(helper.wait_for("status", 10s));
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    // About 100 ms, with slack for a loaded machine; it took over a second
    // while the stop waited for the attempt.
    const Json stopped = stopped_within(helper, asked, 700ms - kSlack);
    EXPECT_EQ(stopped["reason"], "agent_unreachable") << stopped.dump();
    EXPECT_EQ(helper.wait_exit(10s), 1);
}

// A live agent that is slow to answer the call is waited for: the stop
// right after `started` finds the call unanswered on a connection that is
// up, and the agent then takes the tail.
TEST(Stop, ALiveButSlowAgentIsNotCalledUnreachable) {
    StandinAgent agent({"--mode", "late", "--pause", "0.6"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("late", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(agent.wait_for([](const Records& r) { return !of_event(r, "call").empty(); }, 20s));
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, asked, kStopBound);
    EXPECT_EQ(stopped["reason"], "signal") << stopped.dump() << helper.stderr_text();
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// An agent that answers every call with an error is there: the stop names
// it as refusing, with its code and its own words, and so does one WARN when
// the first refusal comes; nothing calls it unreachable.
TEST(Stop, AnAgentThatAnswersEveryCallWithAnErrorIsNamedAsRefusing) {
    const struct {
        std::vector<std::string> agent_args;
        std::string answer;
    } cases[] = {
        {{"--no-service"}, "UNIMPLEMENTED: Method not found!"},
        {{"--mode", "refuse", "--code", "PERMISSION_DENIED", "--message", "bad token"},
         "PERMISSION_DENIED: bad token"},
        // The call fails before its headers, with a message that would
        // break a log line.
        {{"--mode", "refuse", "--code", "INTERNAL", "--message", "went\nwrong\u2028"},
         "INTERNAL: went\\nwrong\\u{2028}"},
        // Headers first, then the error, before any request was read.
        {{"--mode", "fail:0", "--code", "UNAUTHENTICATED", "--message", "bad token"},
         "UNAUTHENTICATED: bad token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        HelperProcess helper(args_for("refused", agent.url()));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        // Past the 2 s after which an unreachable agent gets its WARN.
        std::this_thread::sleep_for(2500ms);
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], "agent_refused") << stopped.dump();
        EXPECT_EQ(stopped["category"], "agent_refused");
        const std::string detail = stopped.value("detail", "");
        EXPECT_NE(detail.find("the agent at '" + agent.url() + "' refused every publish call"),
                  std::string::npos)
            << detail;
        EXPECT_NE(detail.find("(last: " + c.answer + ")"), std::string::npos) << detail;
        EXPECT_EQ(stopped["tail_abandoned"], 1);
        EXPECT_EQ(helper.wait_exit(10s), 1);
        const std::string err = helper.stderr_text();
        EXPECT_EQ(occurrences(err, "the agent refused the publish call (" + c.answer + ")"), 1u)
            << err;
        EXPECT_EQ(err.find("has not been reachable"), std::string::npos) << err;
    }
}

// The agent ends a stream with an error after a few requests, and the stop
// comes before the retry: the tail is not confirmed, and the terminal line
// says how the stream failed, in the agent's code and its escaped words.
TEST(Stop, AStopRightAfterAFailedStreamNamesTheFailure) {
    const struct {
        std::string code;
        std::string message;
        std::string named;
    } cases[] = {
        // A line feed in the agent's words would break a log line.
        {"UNAVAILABLE", "draining\nfor a restart", "UNAVAILABLE: draining\\nfor a restart"},
        {"RESOURCE_EXHAUSTED", "quota spent", "RESOURCE_EXHAUSTED: quota spent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        StandinAgent agent(
            {"--mode", "fail", "--after", "2", "--code", c.code, "--message", c.message});
        ASSERT_NE(agent.port(), 0);
        HelperProcess helper(args_for("failed", agent.url()));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        ASSERT_TRUE(
            agent.wait_for([](const Records& r) { return !of_event(r, "end").empty(); }, 20s));
        // Well inside the client's 1 s pause before its next attempt.
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], "shutdown_timeout") << stopped.dump();
        EXPECT_EQ(stopped["category"], "internal");
        // Whether the helper saw the stream end before the stop or only as
        // the tail went out (replies are read as the loop takes them), the
        // detail names the failure.
        const std::string detail = stopped.value("detail", "");
        EXPECT_TRUE(
            detail ==
                "the capture stopped cleanly but the trace tail was not confirmed delivered: the "
                "publisher was not connected to the agent when the capture stopped; its last "
                "publish attempt failed: Received error status: " +
                    c.named + ". Rows the publisher still held are lost." ||
            detail ==
                "the capture stopped cleanly but the trace tail was not confirmed delivered: the "
                "publish stream failed before the agent closed it; the tail was in flight; its "
                "last publish attempt failed: Received error status: " +
                    c.named + ". Rows the publisher still held are lost.")
            << detail;
        EXPECT_EQ(helper.wait_exit(10s), 1);
    }
}

TEST(Stop, AStreamThatEndedBeforeTheStopIsNotTakenAsDelivery) {
    // The first call ends with OK after one request, mid-capture; later calls
    // accept. A stop right after that end must not count the tail as
    // delivered unless a later stream really carried it.
    StandinAgent agent({"--mode", "close,accept", "--after", "1"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("closed", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(agent.wait_for(
        [](const Records& r) {
            const auto ends = of_event(r, "end");
            return std::any_of(ends.begin(), ends.end(),
                               [](const Json& e) { return e["how"] == "closed"; });
        },
        20s));
    helper.signal(SIGTERM);
    auto stopped = helper.wait_for("stopped", kStopBound + kSlack + 10s);
    ASSERT_TRUE(stopped) << helper.stderr_text();
    const auto records = agent.records();
    bool tail_delivered = false;
    for (const auto& r : of_event(records, "request")) {
        if (r["call"] == 1) continue;
        for (const auto& m : r["messages"]) tail_delivered |= m["kind"] == "segment_end";
    }
    if ((*stopped)["reason"] == "signal") {
        EXPECT_TRUE(tail_delivered)
            << "reported as delivered, but no later stream carried the segment end";
    } else {
        EXPECT_EQ((*stopped)["reason"], "shutdown_timeout") << stopped->dump();
        EXPECT_EQ((*stopped)["tail_abandoned"], 1);
    }
}

TEST(Stop, SecondSigintDuringTheDrainHasNoEffect) {
    StandinAgent agent({"--mode", "stall", "--after", "1"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("twice", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(
        agent.wait_for([](const Records& r) { return !of_event(r, "request").empty(); }, 20s));
    const auto asked = Clock::now();
    helper.signal(SIGINT);
    // The drain waits 1.4 s on this agent: the second SIGINT lands in it.
    const auto in_drain = Clock::now() + 30s;
    while (helper.stderr_text().find("capture cancelled, shutting down") == std::string::npos) {
        ASSERT_LT(Clock::now(), in_drain) << helper.stderr_text();
        std::this_thread::sleep_for(10ms);
    }
    helper.signal(SIGINT);
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, asked, kStopBound);
    EXPECT_EQ(stopped["reason"], "shutdown_timeout") << stopped.dump();
    EXPECT_NE(stopped.value("detail", "").find("handoff deadline"), std::string::npos)
        << stopped.dump();
    EXPECT_EQ(helper.wait_exit(10s), 1);
}

}  // namespace
