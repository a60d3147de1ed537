// The publish call against the stand-in agent: a write's completion that
// nothing waits for is held back, and comes out when the loop waits for it
// or ahead of the call's next event, never after it; replies are read one
// at a time, as the loop takes them; sends before the start wait for it,
// one at a time; a call cancelled before its start ends all the same.

#include "trace_grpc/publish_call.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/log_capture.hpp"
#include "support/silent_listener.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace tavro::trace_grpc {
namespace {

using tavro::test_support::SilentListener;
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

// The event's kind, for counting.
std::size_t kind(const CallEvent& event) {
    return event.index();
}
constexpr std::size_t kAnswered = 0, kRead = 1, kWritten = 2, kHalfClosed = 3;
static_assert(
    std::is_same_v<std::variant_alternative_t<kHalfClosed, CallEvent>, call_event::HalfClosed>);

// The next `n` events, which may come in any order, by kind: a write made
// before the agent answered may complete before its answer comes, and gRPC
// may complete a half-close after the end of the replies that followed it.
std::map<std::size_t, CallEvent> next_events(async::Receiver<CallEvent>& rx, int n) {
    std::map<std::size_t, CallEvent> events;
    for (int i = 0; i < n; ++i) {
        auto event = next_event(rx, 20s);
        if (!event) break;
        events.emplace(kind(*event), std::move(*event));
    }
    return events;
}

// The requests the agent read, counted or dropped.
std::size_t requests_read(const Records& records) {
    std::size_t n = of_event(records, "request").size();
    for (const auto& dropped : of_event(records, "dropped")) {
        n += dropped["requests"].get<std::size_t>();
    }
    return n;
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
    // The agent ends the stream after the half-close, and gRPC may complete
    // the half-close after the end of the replies; the call then ends.
    auto ending = next_events(rx, 2);
    EXPECT_TRUE(ending.contains(kHalfClosed) && ending.contains(kRead));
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
    // Awaited, the write's completion is posted as it comes, and gRPC may
    // complete the read of the reply first.
    auto first = next_events(rx, 2);
    ASSERT_TRUE(first.contains(kWritten) && first.contains(kRead));
    EXPECT_TRUE(std::get<call_event::Read>(first.at(kRead)).ok);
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

// A call cancelled before it started, with a send waiting for the start or
// none: every operation completes, what was sent comes back failed, and the
// call ends CANCELLED once released.
TEST(PublishCall, ACallCancelledBeforeItsStartEndsWithEveryOperationFailed) {
    struct Case {
        const char* name;
        std::size_t written;
        std::size_t half_closed;
    };
    const Case cases[] = {
        {"nothing sent", 0, 0},
        {"a write waiting", 1, 0},
        {"a half-close waiting", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener listener;
        ASSERT_NE(listener.port(), 0);
        auto [call, rx] = PublishCall::start(agent_channel(listener.url()).value().channel);
        if (c.written > 0) call->write(empty_request());
        if (c.half_closed > 0) call->writes_done();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rx.len(), 0u) << "the call started against a port that never answers";

        call->cancel();
        call->release();
        std::map<std::size_t, std::size_t> kinds;
        std::optional<CallEvent> event;
        while ((event = next_event(rx, 10s)) && !is<call_event::Finished>(event)) {
            ++kinds[kind(*event)];
            if (is<call_event::Answered>(event)) {
                EXPECT_FALSE(std::get<call_event::Answered>(*event).ok);
            }
            if (is<call_event::Written>(event)) {
                EXPECT_FALSE(std::get<call_event::Written>(*event).ok);
            }
            if (is<call_event::HalfClosed>(event)) {
                EXPECT_FALSE(std::get<call_event::HalfClosed>(*event).ok);
            }
        }
        ASSERT_TRUE(is<call_event::Finished>(event)) << "the call never ended";
        EXPECT_EQ(std::get<call_event::Finished>(*event).status.error_code(),
                  grpc::StatusCode::CANCELLED);
        EXPECT_EQ(kinds[kAnswered], 1u);
        EXPECT_EQ(kinds[kRead], 1u);
        EXPECT_EQ(kinds[kWritten], c.written);
        EXPECT_EQ(kinds[kHalfClosed], c.half_closed);
        EXPECT_FALSE(next_event(rx, 100ms)) << "an event after the end";
    }
}

// A send made before the call started waits for the start and then goes
// out: a request the agent reads, or the half-close that ends its requests.
TEST(PublishCall, ASendBeforeTheStartGoesOutOnceTheCallStarted) {
    struct Case {
        const char* name;
        bool write_first;
        std::size_t requests;
    };
    const Case cases[] = {
        {"a write, then the half-close", true, 1},
        {"the half-close", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads every request and answers none; ends the call after the
        // half-close.
        StandinAgent agent({"--mode", "drop"});
        ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
        auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
        call->await_write(true);
        // The send may complete before the agent's answer comes.
        if (c.write_first) {
            call->write(empty_request());
            auto first = next_events(rx, 2);
            ASSERT_TRUE(first.contains(kAnswered) && first.contains(kWritten));
            EXPECT_TRUE(std::get<call_event::Written>(first.at(kWritten)).ok);
            call->writes_done();
            // The agent ends the call on the half-close: the end of the
            // replies may come in first.
            auto ending = next_events(rx, 2);
            ASSERT_TRUE(ending.contains(kHalfClosed) && ending.contains(kRead));
            EXPECT_TRUE(std::get<call_event::HalfClosed>(ending.at(kHalfClosed)).ok);
            EXPECT_FALSE(std::get<call_event::Read>(ending.at(kRead)).ok);
        } else {
            call->writes_done();
            auto first = next_events(rx, 3);
            ASSERT_TRUE(first.contains(kAnswered) && first.contains(kHalfClosed) &&
                        first.contains(kRead));
            EXPECT_TRUE(std::get<call_event::HalfClosed>(first.at(kHalfClosed)).ok);
            EXPECT_FALSE(std::get<call_event::Read>(first.at(kRead)).ok);
        }
        call->release();
        const auto end = next_event(rx, 10s);
        ASSERT_TRUE(is<call_event::Finished>(end));
        EXPECT_TRUE(std::get<call_event::Finished>(*end).status.ok());
        EXPECT_EQ(requests_read(agent.records()), c.requests);
    }
}

#ifndef NDEBUG
// A write, then the half-close, on a call that never starts.
void send_twice_before_the_start() {
    SilentListener listener;
    auto [call, rx] = PublishCall::start(agent_channel(listener.url()).value().channel);
    call->write(empty_request());
    call->writes_done();
}
#endif

// gRPC takes one write or half-close at a time: a second send while the
// first is under way (here, waiting for the start) is the caller's fault.
// It asserts where asserts are on; elsewhere it is refused with an ERROR,
// and the first still goes out, whole, and the call ends as ever.
TEST(PublishCall, ASecondSendWhileOneIsUnderWayIsRefusedLoudly) {
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(send_twice_before_the_start(), "one send at a time");
#else
    for (const bool second_is_a_write : {true, false}) {
        SCOPED_TRACE(second_is_a_write ? "a second write" : "a half-close");
        tavro::test_support::LogCapture logs;
        // A test thread descheduled between the two sends lets the call
        // start, and the first complete, before the second: no overlap,
        // nothing to refuse. Such a trial is abandoned for another, with an
        // agent of its own.
        std::unique_ptr<StandinAgent> agent;
        std::shared_ptr<PublishCall> call;
        std::optional<async::Receiver<CallEvent> > receiver;
        for (int trial = 1; trial <= 5; ++trial) {
            agent = std::make_unique<StandinAgent>(std::vector<std::string>{"--mode", "drop"});
            ASSERT_NE(agent->port(), 0) << "the stand-in agent did not start";
            auto [started, events] =
                PublishCall::start(agent_channel(agent->url()).value().channel);
            call = std::move(started);
            receiver.emplace(std::move(events));
            call->await_write(true);
            call->write(empty_request());
            if (second_is_a_write) {
                call->write(empty_request());
            } else {
                call->writes_done();
            }
            if (logs.count("a send on the publish call while another is under way is refused") >
                0) {
                break;
            }
            call->abandon();
        }
        auto& rx = *receiver;
        EXPECT_EQ(logs.count("a send on the publish call while another is under way is refused"),
                  1u);
        auto first = next_events(rx, 2);
        ASSERT_TRUE(first.contains(kAnswered) && first.contains(kWritten));
        EXPECT_TRUE(std::get<call_event::Written>(first.at(kWritten)).ok);
        call->writes_done();
        // The agent's reply may come before the half-close completes.
        const auto after = next_events(rx, 2);
        EXPECT_TRUE(after.contains(kHalfClosed) && after.contains(kRead));
        call->release();
        const auto end = next_event(rx, 10s);
        ASSERT_TRUE(is<call_event::Finished>(end)) << "the refused send was counted under way";
        EXPECT_TRUE(std::get<call_event::Finished>(*end).status.ok());
        EXPECT_EQ(requests_read(agent->records()), 1u);
    }
#endif
}

#ifndef NDEBUG
// A read asked for while the first, which follows the answer, is under way.
void read_twice() {
    StandinAgent agent({"--mode", "drop"});
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    if (is<call_event::Answered>(next_event(rx, 20s))) call->read_next();
}
#endif

// One read at a time, as one send: a second is the caller's fault. It
// asserts where asserts are on; elsewhere it is refused with an ERROR, and
// the call goes on and ends as ever.
TEST(PublishCall, ASecondReadWhileOneIsUnderWayIsRefusedLoudly) {
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(read_twice(), "one operation of a kind at a time");
#else
    tavro::test_support::LogCapture logs;
    // Replies to one request, then ends the stream with OK.
    StandinAgent agent({"--mode", "close:1"});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    ASSERT_TRUE(is<call_event::Answered>(next_event(rx, 20s)));
    call->read_next();
    EXPECT_EQ(logs.count("a read on the publish call while another is under way is refused"), 1u);
    call->await_write(true);
    call->write(empty_request());
    auto first = next_events(rx, 2);
    ASSERT_TRUE(first.contains(kWritten) && first.contains(kRead));
    EXPECT_TRUE(std::get<call_event::Read>(first.at(kRead)).ok) << "the reply came whole";
    call->read_next();
    const auto end_of_replies = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Read>(end_of_replies));
    EXPECT_FALSE(std::get<call_event::Read>(*end_of_replies).ok);
    call->release();
    const auto end = next_event(rx, 10s);
    ASSERT_TRUE(is<call_event::Finished>(end));
    EXPECT_TRUE(std::get<call_event::Finished>(*end).status.ok());
    EXPECT_EQ(logs.count("a read on the publish call while another is under way is refused"), 1u);
#endif
}

// A loop that sends again the moment it takes the last send's completion,
// while the queue's thread may still be handling it: no send is refused and
// every one completes, up to the half-close and the call's end.
TEST(PublishCall, ASendAsSoonAsTheLastOnesCompletionIsTakenIsNeverRefused) {
    constexpr int kWrites = 2000;
    tavro::test_support::LogCapture logs;
    StandinAgent agent({"--mode", "drop"});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    call->await_write(true);
    // Taken without a pause, so that the next send follows at once.
    const auto spin_for_event = [&rx]() -> std::optional<CallEvent> {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto event = rx.try_receive()) return std::move(*event);
        }
        return std::nullopt;
    };
    int written = 0;
    call->write(empty_request());
    while (written < kWrites) {
        const auto event = spin_for_event();
        ASSERT_TRUE(event) << "after " << written << " writes";
        if (is<call_event::Answered>(event)) continue;
        ASSERT_TRUE(is<call_event::Written>(event));
        ASSERT_TRUE(std::get<call_event::Written>(*event).ok);
        if (++written < kWrites) call->write(empty_request());
    }
    call->writes_done();
    // The agent ends the stream on the half-close; its end may come first.
    const auto ending = next_events(rx, 2);
    EXPECT_TRUE(ending.contains(kHalfClosed) && ending.contains(kRead));
    call->release();
    EXPECT_TRUE(is<call_event::Finished>(next_event(rx, 10s)));
    EXPECT_EQ(logs.count("a send on the publish call while another is under way is refused"), 0u);
    EXPECT_TRUE(agent.wait_for([](const Records& r) { return requests_read(r) == kWrites; }, 10s));
}

// Every kind of event outstanding at once while the loop takes none (two
// held write completions, the answer, a reply, the half-close), with many
// more replies behind them: the queue never fills, nothing is lost, and
// all of it comes in order once the loop takes it.
TEST(PublishCall, ABurstOfEveryEventWhileTheLoopIsAwayNeverOverflowsTheQueue) {
    constexpr std::size_t kReplies = 50;
    tavro::test_support::LogCapture logs;
    // Replies to each of two requests, then sends many more and ends the
    // call with OK.
    StandinAgent agent({"--mode", "chatty:2", "--replies", std::to_string(kReplies)});
    ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
    call->await_replies(false);
    // The answer first, so that it comes ahead of the writes' completions.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         rx.len() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(rx.len(), 1u) << "the agent did not answer";
    // Each send follows the completion of the one before, which nothing
    // waits for and so is held: it is queued ahead of the call's next event
    // (the reply to the first request; the read under way since the answer
    // brings no more until the loop takes it) or handed over quietly. Waited
    // for, not timed: on a busy machine a completion can come in long after
    // the agent read the request, and after the reply to it.
    const auto queued = [&rx, &call](std::size_t n) {
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             rx.len() < n && std::chrono::steady_clock::now() < until;) {
            call->hand_over_held();
            std::this_thread::sleep_for(5ms);
        }
        return rx.len() >= n;
    };
    call->write(empty_request());
    ASSERT_TRUE(queued(3)) << "the first write's completion and the reply to it";
    call->write(empty_request());
    ASSERT_TRUE(queued(4)) << "the second write's completion";
    call->writes_done();
    ASSERT_TRUE(queued(5)) << "the half-close";
    // The agent's end and every reply are sent by now, and wait on the
    // loop: the queue holds no more than its room.
    ASSERT_TRUE(agent.wait_for([](const Records& r) { return !of_event(r, "end").empty(); }, 20s));
    EXPECT_EQ(rx.len(), 5u);
    EXPECT_LE(rx.len(), PublishCall::kEventCapacity);

    std::vector<std::size_t> order;
    std::size_t replies = 0;
    std::optional<CallEvent> event;
    while ((event = next_event(rx, 10s)) && !is<call_event::Finished>(event)) {
        EXPECT_LE(rx.len() + 1, PublishCall::kEventCapacity);
        if (!is<call_event::Read>(event)) {
            order.push_back(kind(*event));
            continue;
        }
        if (!std::get<call_event::Read>(*event).ok) {
            order.push_back(kRead);
            call->release();
            continue;
        }
        ++replies;
        call->read_next();
    }
    ASSERT_TRUE(is<call_event::Finished>(event)) << "the call never ended";
    EXPECT_TRUE(std::get<call_event::Finished>(*event).status.ok());
    EXPECT_EQ(replies, 2 + kReplies);
    // The half-close was made after both writes completed; the end of the
    // replies comes after all of them.
    EXPECT_EQ(order, (std::vector<std::size_t>{kAnswered, kWritten, kWritten, kHalfClosed, kRead}));
    EXPECT_EQ(logs.count("the publish call's event queue is full; an event of the call is lost"),
              0u);
}

}  // namespace
}  // namespace tavro::trace_grpc
