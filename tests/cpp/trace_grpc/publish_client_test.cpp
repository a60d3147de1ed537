// The publish client against the stand-in agent on loopback: requests and
// their sizes, rows read back by pyarrow, reconnects with their delays and
// snapshots, the state watch, and what each way of ending a stream means.

#include "trace_grpc/publish_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "trace_grpc/publish_harness.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace tavro::trace_grpc {
namespace {

using tavro::test_support::LogCapture;
using test_support::Clock;
using test_support::eventually;
using test_support::of_event;
using test_support::PublishHarness;
using test_support::Records;
using test_support::StandinAgent;
using namespace std::chrono_literals;
using State = PublishConnectionState;

constexpr const char* kClientTarget = "tavro_trace_grpc=trace";

// The message kinds of one request record, in order.
std::vector<std::string> kinds(const test_support::Json& request) {
    std::vector<std::string> out;
    for (const auto& m : request.at("messages")) out.push_back(m.at("kind").get<std::string>());
    return out;
}

// The seq values of every row the agent decoded, in arrival order.
std::vector<std::uint64_t> seqs(const Records& records, int call = 0) {
    std::vector<std::uint64_t> out;
    for (const auto& r : of_event(records, "request")) {
        if (call != 0 && r.at("call") != call) continue;
        for (const auto& m : r.at("messages")) {
            if (m.at("kind") != "event_batch") continue;
            EXPECT_EQ(m.at("decoded_rows"), m.at("num_rows"));
            for (const auto& row : m.at("rows")) out.push_back(row.at("seq").get<std::uint64_t>());
        }
    }
    return out;
}

std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i < to; ++i) out.push_back(i);
    return out;
}

bool has_request_of(const Records& records, int call) {
    const auto requests = of_event(records, "request");
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& r) { return r.at("call") == call; });
}

// A loopback port that nothing listens on.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::size_t count_containing(const LogCapture& logs, const std::string& text) {
    const auto events = logs.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
        return e.message.find(text) != std::string::npos;
    }));
}

TEST(PublishClient, QueuedMessagesLeaveInRequestsOfAtMost1000AndEveryRowArrives) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    PublishHarness h;
    h.start_client(agent_channel(agent.url()).value());

    // The snapshot (segment start and schema) goes first, on its own.
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));
    ASSERT_TRUE(h.reached(State::Connected));

    ASSERT_TRUE(h.send(h.row_batches(0, 2500)));
    ASSERT_TRUE(h.drive_until([&] { return seqs(agent.records()).size() >= 2500; }, 20s));

    const Records records = agent.records();
    const auto requests = of_event(records, "request");
    std::vector<std::size_t> sizes;
    for (const auto& r : requests) sizes.push_back(r.at("messages").size());
    // Normally {2, 1000, 1000, 500}. On a loaded machine (sanitizers, a
    // parallel test run) the 100 ms period may close a request before the
    // router has handed over 1000 messages; the cap and the total must hold
    // whatever the timing.
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(sizes.front(), 2u);
    EXPECT_EQ(std::accumulate(sizes.begin() + 1, sizes.end(), std::size_t{0}), 2500u);
    EXPECT_EQ(*std::max_element(sizes.begin() + 1, sizes.end()), 1000u);
    if (sizes != std::vector<std::size_t>{2, 1000, 1000, 500}) {
        std::cerr << "note: requests were cut by the flush period on this run:";
        for (std::size_t n : sizes) std::cerr << ' ' << n;
        std::cerr << '\n';
    }
    EXPECT_EQ(kinds(requests.at(0)), (std::vector<std::string>{"segment_start", "event_schema"}));
    EXPECT_EQ(seqs(records), iota(0, 2500)) << "every row once, in order";
    const auto& first_batch = requests.at(1).at("messages").at(0);
    EXPECT_EQ(first_batch.at("event_name"), test_support::kEvent);
    EXPECT_EQ(first_batch.at("source_name"), "Test");
    EXPECT_EQ(first_batch.at("columns"), (std::vector<std::string>{"time_ns", "seq"}));
    EXPECT_EQ(first_batch.at("rows").at(0).at("time_ns"), 1'000'000);

    // The status watch holds the agent's account after the last request.
    auto status = h.client().status();
    ASSERT_TRUE(
        h.drive_until([&] { return status.get() && status.get()->total_messages() == 2502; }, 5s));
    EXPECT_EQ(status.get()->successful_messages(), 2502u);
    EXPECT_EQ(status.get()->failed_messages(), 0u);
    EXPECT_EQ(h.state_sequence(),
              (std::vector<State>{State::Idle, State::Connecting, State::Connected}));
}

// A batch its source flushed has gathered already and is written at once;
// any other waits for the flush period, for more to join it.
TEST(PublishClient, AFlushedBatchIsWrittenAtOnceAndAnyOtherAfterTheFlushPeriod) {
    constexpr auto kPeriod = 1500ms;
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    PublishHarness h;
    TracePublishConfig config;
    config.flush_period = kPeriod;
    h.start_client(agent_channel(agent.url()).value(), config);
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));

    struct Case {
        bool flushed;
        Clock::duration least;
        Clock::duration most;
    };
    const Case cases[] = {{true, 0ms, kPeriod / 2}, {false, kPeriod - 50ms, kPeriod + 5s}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flushed ? "flushed" : "not flushed");
        auto batch = h.row_batches(row, row + 1);
        batch.front().flushed = c.flushed;
        ++row;
        const auto sent = Clock::now();
        ASSERT_TRUE(h.send(std::move(batch)));
        ASSERT_TRUE(h.drive_until(
            [&] { return seqs(agent.records()).size() == static_cast<std::size_t>(row); }, 10s));
        const auto took = Clock::now() - sent;
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
    }
}

// The budget's bytes a request's batches held come back once its write
// completes: a capture that falls idle after a write keeps none of them
// until some later write.
TEST(PublishClient, ABatchesBudgetClaimIsReturnedWhenItsWriteCompletes) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    PublishHarness h;
    h.start_client(agent_channel(agent.url()).value());
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));
    auto batch = h.row_batches(0, 3);
    for (auto& b : batch) b.flushed = true;
    ASSERT_TRUE(h.send(std::move(batch)));
    EXPECT_GT(h.source()->held_bytes(), 0u) << "the sent batches claim nothing";
    ASSERT_TRUE(h.drive_until([&] { return seqs(agent.records()).size() == 3u; }, 10s));
    // No other write follows: only the completed ones can give it back.
    EXPECT_TRUE(h.drive_until([&] { return h.source()->held_bytes() == 0; }, 5s))
        << h.source()->held_bytes() << " bytes still held after the last write";
}

TEST(PublishClient, AgentRestartMidStreamReconnectsAfterOneSecondAndResendsTheSnapshotFirst) {
    LogCapture logs(kClientTarget);
    auto first = std::make_unique<StandinAgent>();
    ASSERT_NE(first->port(), 0);
    const std::uint16_t port = first->port();
    PublishHarness h;
    h.start_client(agent_channel(first->url()).value());
    // Rows logged before the client subscribed would reach no sink.
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(first->records(), 1); }, 20s));
    ASSERT_TRUE(h.send(h.row_batches(0, 10)));
    ASSERT_TRUE(h.drive_until([&] { return seqs(first->records()).size() == 10; }, 20s));

    first->kill();
    ASSERT_TRUE(h.drive_until([&] { return h.reached(State::Disconnected); }, 10s));
    StandinAgent second({}, port);
    ASSERT_EQ(second.port(), port) << "the agent could not listen on its old port again";
    // Starting the agent held up the test's thread, which runs the client's
    // loop: on a busy machine, past the retry's time.
    const auto second_up = Clock::now();
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(second.records(), 1); }, 20s));
    ASSERT_TRUE(h.send(h.row_batches(10, 20)));
    ASSERT_TRUE(h.drive_until([&] { return seqs(second.records()).size() == 10; }, 20s));

    // The new stream starts with the full snapshot, before any live row,
    // and carries only rows logged after the reconnect.
    const auto requests = of_event(second.records(), "request");
    EXPECT_EQ(kinds(requests.at(0)), (std::vector<std::string>{"segment_start", "event_schema"}));
    EXPECT_EQ(seqs(second.records()), iota(10, 20));

    EXPECT_EQ(h.state_sequence(),
              (std::vector<State>{State::Idle, State::Connecting, State::Connected,
                                  State::Disconnected, State::Connecting, State::Connected}));
    // The first retry comes 1 s after the failure.
    const auto& states = h.states();
    const auto lost = std::find_if(states.begin(), states.end(),
                                   [](const auto& s) { return s.state == State::Disconnected; });
    ASSERT_NE(lost, states.end());
    ASSERT_NE(lost + 1, states.end());
    EXPECT_EQ((lost + 1)->state, State::Connecting);
    const auto pause = (lost + 1)->at - lost->at;
    EXPECT_GE(pause, 950ms);
    EXPECT_LT((lost + 1)->at - std::max(lost->at + 1s, second_up), 2s) << "the retry came late";
    EXPECT_GE(count_containing(logs, "Publish stream error: "), 1u);
}

TEST(PublishClient, NothingListeningNeverConnectsAndStopsPromptly) {
    LogCapture logs(kClientTarget);
    PublishHarness h;
    h.start_client(agent_channel("http://127.0.0.1:" + std::to_string(unused_port())).value());

    // Attempts at 0 s, 1 s and 2 s, each failing at once.
    ASSERT_TRUE(h.drive_until([&] { return h.count_state(State::Connecting) >= 3; }, 10s));
    EXPECT_FALSE(h.reached(State::Connected));
    EXPECT_FALSE(h.reached(State::Disconnected)) << "only a connected stream can be lost";
    EXPECT_GE(
        count_containing(logs,
                         "Publish stream error: Failed to establish publish stream: UNAVAILABLE: "
                         "Service was not ready: "),
        2u);
    const auto& states = h.states();
    const auto gap = states[2].at - states[1].at;
    EXPECT_GE(gap, 950ms);
    EXPECT_LT(gap, 3s);

    // Cancelled during the pause between attempts, run ends at once.
    h.drive_for(200ms);
    const auto cancelled_at = Clock::now();
    h.client_token().cancel();
    ASSERT_TRUE(h.drive_until([&] { return h.run_result().has_value(); }, 5s));
    EXPECT_TRUE(*h.run_result());
    EXPECT_LT(h.run_ended_at() - cancelled_at, 250ms);
    EXPECT_EQ(logs.count("Cancellation requested for publish client"), 1u);
}

TEST(PublishClient, EachWayAnAttemptFailsIsRetriedAfterOneSecond) {
    struct Case {
        const char* name;
        std::vector<std::string> agent_args;
        std::string error;
        bool connected;
    };
    const Case cases[] = {
        {"agent refuses the call",
         {"--mode", "refuse"},
         "Failed to establish publish stream: UNAVAILABLE: refused by the stand-in agent",
         false},
        {"agent never answers",
         {"--mode", "silent"},
         "Failed to establish publish stream: DEADLINE_EXCEEDED: the agent did not answer the call "
         "within 300ms",
         false},
        {"agent fails the stream",
         {"--mode", "fail", "--after", "1", "--message", "disk full"},
         "Received error status: INTERNAL: disk full",
         true},
        // Answered, then ended before any reply: a refusal, though after
        // the headers.
        {"agent refuses the call after answering it",
         {"--mode", "fail", "--after", "0", "--code", "UNAUTHENTICATED", "--message", "bad token"},
         "Received error status: UNAUTHENTICATED: bad token",
         true},
        // The stream ends with OK before the client half-closed: whatever
        // was still to be sent never reached the agent.
        {"agent ends the stream early",
         {"--mode", "close", "--after", "1"},
         "the agent ended the publish stream before the client had sent everything",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(kClientTarget);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        PublishHarness h;
        AgentChannel channel = agent_channel(agent.url()).value();
        channel.answer_timeout = 300ms;
        h.start_client(std::move(channel));

        ASSERT_TRUE(h.drive_until([&] { return h.count_state(State::Connecting) >= 2; }, 20s));
        // The retry may already have failed the same way by the time the
        // loop stops.
        EXPECT_GE(count_containing(logs, "Publish stream error: " + c.error), 1u);
        // Up to the retry's Connecting (the retry itself may connect).
        const auto& states = h.states();
        const auto is_connecting = [](const auto& s) { return s.state == State::Connecting; };
        const auto first = std::find_if(states.begin(), states.end(), is_connecting);
        ASSERT_NE(first, states.end());
        const auto retry = std::find_if(first + 1, states.end(), is_connecting);
        ASSERT_NE(retry, states.end());
        std::vector<State> until_retry;
        for (auto it = states.begin(); it <= retry; ++it) until_retry.push_back(it->state);
        if (c.connected) {
            EXPECT_EQ(until_retry,
                      (std::vector<State>{State::Idle, State::Connecting, State::Connected,
                                          State::Disconnected, State::Connecting}));
        } else {
            EXPECT_EQ(until_retry,
                      (std::vector<State>{State::Idle, State::Connecting, State::Connecting}));
        }
        // The retry came 1 s after the failure: after Disconnected, or
        // after the first Connecting when the stream never opened.
        EXPECT_GE(retry->at - (retry - 1)->at, 950ms);
    }
}

TEST(PublishClient, StreamEndedByTheAgentAfterTheFinalDrainIsANormalEnd) {
    LogCapture logs(kClientTarget);
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    PublishHarness h;
    h.start_client(agent_channel(agent.url()).value());
    ASSERT_TRUE(h.drive_until([&] { return h.reached(State::Connected); }, 20s));

    // Rows still in flight when the router drains reach the agent before
    // the half-close; the agent then ends the stream and the client moves
    // on to its next attempt 100 ms later.
    ASSERT_TRUE(h.send(h.row_batches(0, 300)));
    const auto outcome = h.run(h.ns()->drain());
    EXPECT_EQ(outcome, (trace_pipeline::TraceNamespace::DrainOutcome{0, false}));
    ASSERT_TRUE(
        h.drive_until([&] { return logs.count("Publish stream ended normally") >= 1; }, 10s));
    const auto ended = Clock::now();
    ASSERT_TRUE(h.drive_until([&] { return h.count_state(State::Connecting) >= 2; }, 10s));

    const Records records = agent.records();
    EXPECT_EQ(seqs(records), iota(0, 300));
    const auto ends = of_event(records, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].at("how"), "half-closed");
    EXPECT_EQ(logs.count("Publish stream ended normally"), 1u);
    EXPECT_EQ(h.state_sequence(), (std::vector<State>{State::Idle, State::Connecting,
                                                      State::Connected, State::Connecting}));
    const auto& states = h.states();
    const auto pause = states.back().at - states[states.size() - 2].at;
    EXPECT_GE(pause, 90ms);
    // Timed from the end, not from the connection: how long a busy agent
    // takes the rows and ends the stream is not the client's to promise.
    EXPECT_LT(states.back().at - ended, 800ms);

    // With the router gone the next attempt fails at its subscription and
    // the client keeps retrying every second, never Disconnected.
    ASSERT_TRUE(h.drive_until(
        [&] { return count_containing(logs, "Router subscription channel closed") >= 1; }, 5s));
    EXPECT_FALSE(h.reached(State::Disconnected));
}

TEST(PublishClient, AnAgentThatNeverClosesTheStreamLeavesTheStateConnected) {
    StandinAgent agent({"--mode", "stall", "--after", "1"});
    ASSERT_NE(agent.port(), 0);
    PublishHarness h;
    h.start_client(agent_channel(agent.url()).value());
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));

    // The client half-closes after the drain, but without the agent's end
    // nothing confirms the tail: the state stays Connected.
    ASSERT_TRUE(h.send(h.row_batches(0, 5)));
    EXPECT_EQ(h.run(h.ns()->drain()), (trace_pipeline::TraceNamespace::DrainOutcome{0, false}));
    h.drive_for(1500ms);
    EXPECT_EQ(h.state_sequence(),
              (std::vector<State>{State::Idle, State::Connecting, State::Connected}));
    EXPECT_TRUE(of_event(agent.records(), "end").empty());
}

TEST(PublishClient, CancellingAConnectedClientAbandonsItsCall) {
    LogCapture logs(kClientTarget);
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    PublishHarness h;
    h.start_client(agent_channel(agent.url()).value());
    ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));

    const auto cancelled_at = Clock::now();
    h.client_token().cancel();
    ASSERT_TRUE(h.drive_until([&] { return h.run_result().has_value(); }, 5s));
    EXPECT_TRUE(*h.run_result());
    EXPECT_LT(h.run_ended_at() - cancelled_at, 250ms);
    EXPECT_EQ(logs.count("Cancellation requested for publish client"), 1u);
    EXPECT_EQ(logs.count("Publish stream ended normally"), 0u);
    EXPECT_EQ(h.state_sequence(),
              (std::vector<State>{State::Idle, State::Connecting, State::Connected}));
    // The agent sees its call end.
    EXPECT_TRUE(h.drive_until([&] { return !of_event(agent.records(), "end").empty(); }, 10s));
}

// A refusal, before the answer or after it, is recorded and WARNed of once
// however often the retries meet it, with the rows the refused call carried
// and never as a failed stream; an agent that took rows is not one that
// refused everything.
TEST(PublishClient, ARefusalBeforeOrAfterTheAnswerIsOneRefusalWarnAndNoStreamFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> agent_args;
        std::string refusal;
        bool accepted;
    };
    const Case cases[] = {
        {"trailers only",
         {"--mode", "refuse", "--code", "PERMISSION_DENIED", "--message", "bad token"},
         "PERMISSION_DENIED: bad token",
         false},
        {"after the headers",
         {"--mode", "fail:0", "--code", "UNAUTHENTICATED", "--message", "bad token"},
         "UNAUTHENTICATED: bad token",
         false},
        {"no such method", {"--no-service"}, "UNIMPLEMENTED: Method not found!", false},
        // Read and replied to one request first: that is no refusal.
        {"after a reply", {"--mode", "fail:1", "--message", "disk full"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(kClientTarget);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        PublishHarness h;
        h.start_client(agent_channel(agent.url()).value());
        ASSERT_EQ(h.send(h.row_batches(0, 50)), Status{});
        ASSERT_TRUE(h.drive_until([&] { return h.count_state(State::Connecting) >= 3; }, 20s));
        const auto refusal = h.client().last_refusal();
        EXPECT_EQ(refusal ? refusal->text() : "", c.refusal);
        EXPECT_EQ(h.client().ever_accepted(), c.accepted);
        const std::size_t refusal_warns =
            count_containing(logs, "the agent refused the publish call (");
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal_warns, 0u);
        } else {
            EXPECT_EQ(refusal_warns, 1u) << "one WARN for all the retries";
            EXPECT_EQ(
                count_containing(logs, "the agent refused the publish call (" + c.refusal + ")"),
                1u);
            // Only the WARN of the refusal speaks of the loss.
            EXPECT_EQ(count_containing(logs, "counted lost"), 1u);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An agent that takes nothing while requests wait on it gets one WARN once
// the stall bound passed, and one INFO as soon as it takes something again;
// one that is slow but keeps taking gets neither, nor does one that takes
// everything of an idle stream. Whether replies wake the loop or wait for
// its next turn (the helper's way): a write's completion and a reply that
// the call holds unread are taken, not a stall.
TEST(PublishClient, AStalledAgentIsWarnedOfOnceAndItsRecoveryNoted) {
    struct Case {
        const char* name;
        std::vector<std::string> agent_args;
        bool warned;
        bool moved_again;
        std::chrono::milliseconds stall_bound = 1s;
        // Rows come in bursts of 400 this far apart; an idle stream gets one
        // small batch now and then, its requests written long before the
        // next.
        std::chrono::milliseconds pace = 20ms;
        int rows = 400;
    };
    const Case cases[] = {
        {"stops reading for good", {"--mode", "stall:2"}, true, false},
        {"stops reading for a while", {"--mode", "pause:2", "--pause", "4"}, true, true},
        // Eight of its steps within the bound: a loaded machine slows the
        // agent's steps, and a slow step is not a stall.
        {"slow but taking every request",
         {"--mode", "slow", "--pause", "0.3"},
         false,
         false,
         2500ms},
        // A request every one and a half bounds, taken at once.
        {"idle, taking everything", {}, false, false, 1s, 1500ms, 3},
    };
    for (const bool replies_wake : {true, false}) {
        for (const auto& c : cases) {
            // Replies that wake the loop leave the call nothing unread but a
            // write's completion: the stalls alone are worth the time there.
            if (replies_wake && !c.warned) continue;
            SCOPED_TRACE(std::string(c.name) + (replies_wake ? ", replies wake the loop" : ""));
            LogCapture logs(kClientTarget);
            StandinAgent agent(c.agent_args);
            ASSERT_NE(agent.port(), 0);
            PublishHarness h;
            TracePublishConfig config;
            config.stall_bound = c.stall_bound;
            config.replies_wake = replies_wake;
            h.start_client(agent_channel(agent.url()).value(), config, agent.url());
            // Rows keep coming, as a capture's do, well past what the
            // transport takes in while the agent does not read; a send that
            // waits for room gives up at the end. The agent that moves again
            // is told of while the stream goes on, within a second or two of
            // its resuming.
            async::CancellationToken stop;
            h.cancel_after(stop, 7s);
            std::optional<Clock::time_point> resumed_at;
            std::optional<Clock::time_point> moving_at;
            const auto note_times = [&] {
                if (!resumed_at && !of_event(agent.records(), "resume").empty()) {
                    resumed_at = Clock::now();
                }
                if (!moving_at && count_containing(logs, "takes requests again after ") > 0) {
                    moving_at = Clock::now();
                }
                return resumed_at && moving_at;
            };
            for (int from = 0; !stop.is_cancelled(); from += c.rows) {
                ASSERT_EQ(h.send_until(h.row_batches(from, from + c.rows), stop), Status{});
                h.drive_for(c.pace);
                note_times();
            }
            const std::string warn = "the agent at '" + agent.url() + "' has taken nothing for ";
            // A machine too slow (a sanitizer's build) to fill what the
            // transport takes in during the agent's pause sees no stall,
            // truly, and then no recovery either.
            const bool stalled = count_containing(logs, warn) > 0 || !kSanitized;
            if (c.moved_again && stalled) {
                // A slow machine may resume the agent late.
                ASSERT_TRUE(h.drive_until(note_times, 15s))
                    << "resumed " << resumed_at.has_value() << ", moving " << moving_at.has_value();
                EXPECT_LT(*moving_at - *resumed_at, 2s);
            }
            h.drive_for(500ms);
            const bool moving_expected = c.moved_again && stalled;
            EXPECT_EQ(count_containing(logs, warn),
                      c.warned && (stalled || !c.moved_again) ? 1u : 0u);
            EXPECT_EQ(count_containing(logs, "takes requests again after "),
                      moving_expected ? 1u : 0u);
            // The stall never ended the stream.
            EXPECT_EQ(h.count_state(State::Connecting), 1u);
        }
    }
}

// An agent that sends many replies and then ends the call while the
// client's loop is held up (a long decode, a descheduled thread): the end
// is still seen, and the client opens a new stream. Whether replies wake
// the loop or wait for its next turn.
TEST(PublishClient, AChattyAgentEndingTheCallWhileTheLoopIsHeldIsSeenAndANewStreamFollows) {
    for (const bool replies_wake : {true, false}) {
        SCOPED_TRACE(replies_wake ? "replies wake the loop" : "replies wait for the next turn");
        StandinAgent agent({"--mode", "chatty:1,accept", "--replies", "300", "--pause", "0.5"});
        ASSERT_NE(agent.port(), 0);
        PublishHarness h;
        TracePublishConfig config;
        config.replies_wake = replies_wake;
        h.start_client(agent_channel(agent.url()).value(), config);
        ASSERT_EQ(h.send(h.row_batches(0, 10)), Status{});
        ASSERT_TRUE(h.drive_until([&] { return has_request_of(agent.records(), 1); }, 20s));
        // The loop's thread is held while the agent sends its replies and
        // ends the call.
        asio::post(h.ctx(), [] { std::this_thread::sleep_for(2500ms); });
        EXPECT_TRUE(h.drive_until(
            [&] { return h.count_state(State::Connecting) >= 2 && h.reached(State::Connected); },
            15s));
        EXPECT_TRUE(
            h.drive_until([&] { return of_event(agent.records(), "call").size() >= 2; }, 10s));
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
