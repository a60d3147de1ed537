/*
 * Tests select, which awaits several branches (channel receives, a cancellation token, interval
 * ticks) and returns a variant whose index names the winning branch, or nothing when the select is
 * cancelled. A RandomSource picks where the scan of branches starts: fixed_start pins it for
 * deterministic cases, and thread_random_source spreads the picks. The tests cover rotation order,
 * losing branches keeping their queued messages, parking until some branch becomes ready, losing
 * no values under two racing producers, a cancelled select leaving its channel usable, and the
 * range of the random source.
 */
#include "async/select.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <vector>

#include "async/channel.hpp"
#include "async/interval.hpp"
#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using test_support::run_until_done;
using test_support::sleep_for;
using test_support::yield_a_while;

// The returned source ignores the branch count it is given and always answers start, so the first
// branch select checks is fixed.
RandomSource fixed_start(std::size_t start) {
    return [start](std::size_t) { return start; };
}

TEST(Select, RotationStartsAtTheDrawnBranchAndLosersKeepTheirValues) {
    struct Case {
        std::size_t start;
        std::vector<bool> ready;  // which of the three channels hold a message
        std::size_t winner;
    };
    // Each row is start, readiness, winner: the winner is the first ready channel at or after
    // start, wrapping round. With start 1 and channel 1 empty, channel 2 wins; with start 2 and
    // channel 2 empty, the scan wraps to channel 0.
    const Case cases[] = {
        {0, {true, true, true}, 0},  {1, {true, true, true}, 1},  {2, {true, true, true}, 2},
        {1, {true, false, true}, 2}, {2, {true, true, false}, 0}, {0, {false, false, true}, 2},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto [tx0, rx0] = make_channel<int>(1);
        auto [tx1, rx1] = make_channel<int>(1);
        auto [tx2, rx2] = make_channel<int>(1);
        if (c.ready[0]) {
            ASSERT_TRUE(tx0.try_send(10));
        }
        if (c.ready[1]) {
            ASSERT_TRUE(tx1.try_send(11));
        }
        if (c.ready[2]) {
            ASSERT_TRUE(tx2.try_send(12));
        }

        auto won =
            run_until_done(ctx, select(fixed_start(c.start), branch<0>(on_receive(rx0)),
                                       branch<1>(on_receive(rx1)), branch<2>(on_receive(rx2))));
        ASSERT_TRUE(won);
        EXPECT_EQ(won->index(), c.winner) << "start " << c.start;
        // Each channel held at most one message and only the winner's was taken, so the queued
        // total is one less than the ready count; three ready leaves two.
        const std::size_t still_queued = rx0.len() + rx1.len() + rx2.len();
        std::size_t ready_count = 0;
        for (bool r : c.ready) ready_count += r ? 1 : 0;
        EXPECT_EQ(still_queued, ready_count - 1) << "the losers' messages stay queued";
    }
}

TEST(Select, WaitsForTheFirstBranchToBecomeReady) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(4);
    CancellationToken token;
    // The sender waits 5ms before sending, so select finds no branch ready and must park on both
    // until the message arrives.
    asio::co_spawn(
        ctx,
        [](Sender<int> s) -> asio::awaitable<void> {
            co_await sleep_for(std::chrono::milliseconds(5));
            co_await s.send(42);
        }(tx),
        asio::detached);
    enum Branch : std::size_t { kCancel, kReceive };
    auto first =
        run_until_done(ctx, select(thread_random_source(), branch<kCancel>(on_cancel(token)),
                                   branch<kReceive>(on_receive(rx))));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->index(), kReceive);
    EXPECT_EQ(std::get<kReceive>(*first).value(), 42);

    // The token was not cancelled during the first select. This spawn cancels it after 5ms while
    // rx stays empty, so only kCancel can win the second select.
    asio::co_spawn(
        ctx,
        [](CancellationToken t) -> asio::awaitable<void> {
            co_await sleep_for(std::chrono::milliseconds(5));
            t.cancel();
        }(token),
        asio::detached);
    auto second =
        run_until_done(ctx, select(thread_random_source(), branch<kCancel>(on_cancel(token)),
                                   branch<kReceive>(on_receive(rx))));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index(), kCancel);
}

TEST(Select, NeverLosesAValueUnderContention) {
    asio::io_context ctx;
    auto [tx_a, rx_a] = make_channel<int>(3);
    auto [tx_b, rx_b] = make_channel<int>(3);
    constexpr int kCount = 1000;
    // Capacity 3 keeps the producers blocking on send, and yielding every 50 values lets the other
    // producer and the consumer run, so select often sees both channels ready at once.
    auto produce = [](Sender<int> s) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            if (!co_await s.send(i)) co_return;
            if (i % 50 == 0) co_await yield_a_while(1);
        }
    };
    asio::co_spawn(ctx, produce(std::move(tx_a)), asio::detached);
    asio::co_spawn(ctx, produce(std::move(tx_b)), asio::detached);

    std::vector<int> got_a;
    std::vector<int> got_b;
    int ticks = 0;
    run_until_done(ctx, [&]() -> asio::awaitable<void> {
        // With MissedTicks::Skip, ticks missed while receives keep winning are not queued up; the
        // tick branch still competes with the receives, and ticks > 0 shows it is not starved.
        Interval interval(co_await asio::this_coro::executor, std::chrono::microseconds(200),
                          MissedTicks::Skip);
        bool a_open = true;
        bool b_open = true;
        while (a_open || b_open) {
            enum Branch : std::size_t { kA, kB, kTick };
            auto won =
                co_await select(thread_random_source(), branch<kA>(on_receive(rx_a)),
                                branch<kB>(on_receive(rx_b)), branch<kTick>(on_tick(interval)));
            // An empty result means the select itself was cancelled, which ends the consumer.
            if (!won) co_return;
            switch (won->index()) {
                case kA:
                    // An empty value from a receive marks that channel as closed; the loop ends
                    // only when both sides are closed.
                    if (auto& v = std::get<kA>(*won))
                        got_a.push_back(*v);
                    else
                        a_open = false;
                    break;
                case kB:
                    if (auto& v = std::get<kB>(*won))
                        got_b.push_back(*v);
                    else
                        b_open = false;
                    break;
                case kTick:
                    ++ticks;
                    break;
            }
        }
    }());
    ASSERT_EQ(got_a.size(), static_cast<std::size_t>(kCount));
    ASSERT_EQ(got_b.size(), static_cast<std::size_t>(kCount));
    // Both sequences must be complete and in order, so no branch took a value and then dropped it
    // when another branch won.
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got_a[i], i);
        EXPECT_EQ(got_b[i], i);
    }
    EXPECT_GT(ticks, 0);
}

TEST(Select, CancelledSelectLeavesBranchesUntouched) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(1);
    asio::cancellation_signal signal;
    std::optional<bool> cancelled;
    test_support::spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto r = co_await select(thread_random_source(), branch<0>(on_receive(rx)));
            cancelled = !r.has_value();
        },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    // The select is parked on the empty channel; terminal cancellation makes it return without a
    // value instead of throwing.
    signal.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    EXPECT_EQ(cancelled, true);

    // A message sent after the cancelled select is received by a fresh select, so the cancelled
    // branch neither took it nor left the channel unusable.
    ASSERT_TRUE(tx.try_send(7));
    auto next = run_until_done(ctx, select(thread_random_source(), branch<0>(on_receive(rx))));
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<0>(*next).value(), 7);
}

TEST(Select, ThreadRandomSourceStaysInRangeAndVaries) {
    auto random = thread_random_source();
    std::vector<int> seen(4, 0);
    // There are 400 draws over four slots: every draw must be below the count passed in, and each
    // slot must come up at least once.
    for (int i = 0; i < 400; ++i) {
        const std::size_t k = random(4);
        ASSERT_LT(k, 4u);
        ++seen[k];
    }
    for (int count : seen) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace tavro::async
