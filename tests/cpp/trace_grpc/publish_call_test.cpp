// The publish call against the stand-in agent: a write's completion that
// nothing waits for is held back, and comes out when the loop waits for it
// or ahead of the call's next event, never after it.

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

// Replies nothing waits for are queued without a wake-up, and the call
// reads on by itself: the end of the stream and the call's status still
// come while the loop has taken none of them.
TEST(PublishCall, RepliesNothingWaitsForStayQueuedAndTheCallReadsOnToItsEnd) {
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
    const auto end = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Read>(end)) << "the call stopped reading";
    EXPECT_FALSE(std::get<call_event::Read>(*end).ok);
    call->release();
    const auto finished = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Finished>(finished));
    EXPECT_TRUE(std::get<call_event::Finished>(*finished).status.ok());
}

}  // namespace
}  // namespace tavro::trace_grpc
