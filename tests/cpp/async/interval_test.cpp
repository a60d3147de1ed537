#include "async/interval.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <optional>
#include <vector>

#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using namespace std::chrono_literals;
using test_support::run_until_done;
using test_support::yield_a_while;
using Clock = Interval::Clock;

// Ticks taken at `now`, as offsets from the first deadline in periods.
std::vector<long> drain_ticks(Interval& interval, Clock::time_point start, Clock::time_point now) {
    std::vector<long> out;
    while (auto t = interval.poll_tick_at(now))
        out.push_back(static_cast<long>((*t - start) / interval.period()));
    return out;
}

TEST(Interval, MissedTicksAreSkippedOrDeliveredBackToBack) {
    struct Case {
        MissedTicks missed;
        double stall_periods;  // how long the owner was away after the first tick
        std::vector<long> ticks_then;
        long next_deadline;  // in periods from the start
    };
    const Case cases[] = {
        {MissedTicks::Burst, 3.5, {1, 2, 3}, 4}, {MissedTicks::Skip, 3.5, {1}, 4},
        {MissedTicks::Skip, 3.0, {1}, 4},  // on a boundary: the next one after now
        {MissedTicks::Skip, 0.5, {}, 1},         {MissedTicks::Burst, 1.0, {1}, 2},
    };
    asio::io_context ctx;
    for (const auto& c : cases) {
        Interval interval(ctx.get_executor(), 10ms, c.missed);
        const Clock::time_point start = interval.next_deadline();
        EXPECT_EQ(drain_ticks(interval, start, start), std::vector<long>{0})
            << "the first tick is due at once";
        const auto now = start + std::chrono::duration_cast<Clock::duration>(interval.period() *
                                                                             c.stall_periods);
        EXPECT_EQ(drain_ticks(interval, start, now), c.ticks_then) << c.stall_periods;
        EXPECT_EQ((interval.next_deadline() - start) / interval.period(), c.next_deadline)
            << c.stall_periods;
    }
}

TEST(Interval, TickWaitsOnePeriodAfterTheImmediateFirst) {
    asio::io_context ctx;
    Interval interval(ctx.get_executor(), 300ms, MissedTicks::Skip);
    const auto before = Clock::now();
    ASSERT_TRUE(run_until_done(ctx, interval.tick()));
    EXPECT_LT(Clock::now() - before, 250ms) << "the first tick is due at once";
    ASSERT_TRUE(run_until_done(ctx, interval.tick()));
    EXPECT_GE(Clock::now() - before, 300ms);
}

TEST(Interval, CancelledTickLeavesTheTickDue) {
    asio::io_context ctx;
    Interval interval(ctx.get_executor(), 1h, MissedTicks::Skip);
    ASSERT_TRUE(interval.poll_tick());
    asio::cancellation_signal signal;
    std::optional<bool> ticked;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { ticked = (co_await interval.tick()).has_value(); },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    EXPECT_FALSE(ticked);
    const auto deadline = interval.next_deadline();
    signal.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    EXPECT_EQ(ticked, false);
    EXPECT_EQ(interval.next_deadline(), deadline);
}

}  // namespace
}  // namespace tavro::async

namespace tavro::async {
namespace {

// A period the clock cannot add (a stats interval of 1e12 s) makes the next
// tick never due, instead of wrapping into the past and ticking at once.
TEST(Interval, PeriodPastTheClockSaturatesToNever) {
    asio::io_context ctx;
    for (const auto missed : {MissedTicks::Burst, MissedTicks::Skip}) {
        Interval interval(ctx.get_executor(), Interval::Clock::duration::max(), missed);
        const auto now = Interval::Clock::now();
        ASSERT_TRUE(interval.poll_tick_at(now).has_value());
        EXPECT_EQ(interval.next_deadline(), Interval::Clock::time_point::max());
        EXPECT_FALSE(interval.poll_tick_at(now + std::chrono::hours(24 * 365)).has_value());
    }
}

// After the one tick such a period gives, a waiter is never woken: an armed
// deadline left on the past tick would wake every wait at once, and the read
// loop waiting on it would spin.
TEST(Interval, PeriodPastTheClockNeverWakesAWaiter) {
    asio::io_context ctx;
    for (const auto missed : {MissedTicks::Burst, MissedTicks::Skip}) {
        Interval interval(ctx.get_executor(), Interval::Clock::duration::max(), missed);
        ASSERT_TRUE(interval.poll_tick().has_value());
        auto waker = Waker::create(ctx.get_executor());
        interval.arm(waker);
        ctx.restart();
        ctx.run_for(100ms);
        EXPECT_FALSE(waker->woken());
        interval.disarm(waker.get());
    }
}

}  // namespace
}  // namespace tavro::async
