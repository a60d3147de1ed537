// The publish call against the stand-in agent: a write's completion that
// nothing waits for is held back, and comes out when the loop waits for it
// or ahead of the call's next event, never after it; replies are read one
// at a time, as the loop takes them.

#include "trace_grpc/publish_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace tavro::trace_grpc {
namespace {

using test_support::of_event;
using test_support::Records;
using test_support::StandinAgent;
using namespace std::chrono_literals;

// The next event within `timeout`, polled from the test's thread.
std::optional<CallEvent> next_event(async::Receiver<CallEvent>& rx,
                                    std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto event = rx.try_receive()) return std::move(*event);
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// An empty PublishRequest.
grpc::ByteBuffer empty_request() {
    grpc::Slice slice(std::string{});
    return grpc::ByteBuffer(&slice, 1);
}

template <typename Event>
bool is(const std::optional<CallEvent>& event) {
    return event && std::holds_alternative<Event>(*event);
}

TEST(PublishCall, AWritesCompletionWakesTheLoopOnlyWhenAwaitedAndNeverComesAfterALaterEvent) {
    // Reads every request and answers none, so nothing else comes in.
    StandinAgent agent({"--mode", "drop"});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    ASSERT_TRUE(is<call_event::Answered>(next_event(rx, 20s)));

    // Nothing waits: the completion is held back.
    call->write(empty_request());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rx.len(), 0u) << "a completion nothing waits for wakes nobody";
    call->await_write(true);
    const auto held = next_event(rx, 0ms);
    ASSERT_TRUE(is<call_event::Written>(held)) << "waiting for it hands it over at once";
    EXPECT_TRUE(std::get<call_event::Written>(*held).ok);

    // Waited for from the start: it comes by itself.
    call->write(empty_request());
    ASSERT_TRUE(is<call_event::Written>(next_event(rx, 10s)));

    // Held back, then the half-close: the write's completion comes first.
    call->await_write(false);
    call->write(empty_request());
    std::this_thread::sleep_for(300ms);
    call->writes_done();
    EXPECT_TRUE(is<call_event::Written>(next_event(rx, 10s)));
    EXPECT_TRUE(is<call_event::HalfClosed>(next_event(rx, 10s)));

    // The agent ends the stream after the half-close; the call then ends.
    EXPECT_TRUE(is<call_event::Read>(next_event(rx, 10s)));
    call->release();
    const auto end = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Finished>(end));
    EXPECT_TRUE(std::get<call_event::Finished>(*end).status.ok());
}

// Replies nothing waits for are queued without a wake-up, and the next read
// waits for the loop to take the last reply: the end of the stream and the
// call's status come once it has.
TEST(PublishCall, RepliesNothingWaitsForStayQueuedAndTheEndComesOnceTheLoopTookThem) {
    // Replies to one request, then ends the stream with OK.
    StandinAgent agent({"--mode", "close:1"});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    call->await_replies(false);
    ASSERT_TRUE(is<call_event::Answered>(next_event(rx, 20s)));
    call->await_write(true);
    call->write(empty_request());
    ASSERT_TRUE(is<call_event::Written>(next_event(rx, 10s)));

    const auto reply = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Read>(reply));
    EXPECT_TRUE(std::get<call_event::Read>(*reply).ok);
    // The agent has ended the stream by now; nothing of it comes before the
    // loop asks for the next reply.
    ASSERT_TRUE(agent.wait_for([](const Records& r) { return !of_event(r, "end").empty(); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rx.len(), 0u) << "a read started before the loop took the reply";
    call->read_next();
    const auto end = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Read>(end)) << "the call stopped reading";
    EXPECT_FALSE(std::get<call_event::Read>(*end).ok);
    call->release();
    const auto finished = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Finished>(finished));
    EXPECT_TRUE(std::get<call_event::Finished>(*finished).status.ok());
}

// An agent that sends many replies and ends the call while the loop takes
// none: the call holds one reply at a time, so its queue never fills, and
// every reply and then the end arrive in order once the loop takes them.
TEST(PublishCall, ManyRepliesWhileTheLoopIsAwayAreHeldOneAtATimeAndTheEndIsNeverLost) {
    constexpr int kReplies = 300;
    StandinAgent agent({"--mode", "chatty:0", "--replies", std::to_string(kReplies)});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    ASSERT_TRUE(is<call_event::Answered>(next_event(rx, 20s)));
    // Every reply is sent (into the transport) while the loop is away.
    ASSERT_TRUE(
        agent.wait_for([](const Records& r) { return !of_event(r, "replied").empty(); }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(rx.len(), 1u) << "the call read ahead of the loop";

    int replies = 0;
    for (;;) {
        const auto event = next_event(rx, 10s);
        ASSERT_TRUE(is<call_event::Read>(event)) << "after " << replies << " replies";
        if (!std::get<call_event::Read>(*event).ok) break;
        ++replies;
        EXPECT_EQ(rx.len(), 0u) << "a read started before the loop took the reply";
        call->read_next();
    }
    EXPECT_EQ(replies, kReplies);
    call->release();
    const auto finished = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Finished>(finished));
    EXPECT_TRUE(std::get<call_event::Finished>(*finished).status.ok());
}

}  // namespace
}  // namespace tavro::trace_grpc
