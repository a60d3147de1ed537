/*
 * Tests the watch pair from make_watch: one sender replaces a single current value, and each
 * receiver tracks whether it has seen the latest value. get reads without marking the value seen.
 * changed waits for an unseen change and marks it, and get_and_update reads and marks it. A copy
 * inherits its original's seen state, and subscribe starts from the current value. The tests also
 * check that send fails with Closed once no receiver is left, that losing the sender ends waits
 * with Closed after the last change, and that a cancelled wait reports Cancelled.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <optional>

#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using test_support::run_until_done;
using test_support::yield_a_while;

TEST(Watch, ChangesSinceLastSeenAreReportedOnce) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(0);
    // The initial value counts as seen, so a fresh receiver starts with no change.
    EXPECT_FALSE(rx.has_changed());
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), 2);
    EXPECT_TRUE(rx.has_changed()) << "get() does not mark the value seen";

    // Two sends before the wait are one change.
    EXPECT_TRUE(run_until_done(ctx, rx.changed()));
    // Once changed completes, the value counts as seen and has_changed turns false.
    EXPECT_FALSE(rx.has_changed());

    // A copy has seen what its original has; a subscriber sees from now.
    auto copy = rx;
    auto late = tx.subscribe();
    EXPECT_FALSE(copy.has_changed());
    EXPECT_FALSE(late.has_changed());
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(copy.get_and_update(), 3);
    EXPECT_FALSE(copy.has_changed());
    // The copy's get_and_update marked only the copy; rx still has 3 unseen, so seen state is kept
    // per receiver.
    EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, WaiterIsWokenByALaterSend) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(0);
    std::optional<std::expected<void, WatchError>> outcome;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { outcome = co_await rx.changed(); }, asio::detached);
    // With nothing unseen, the waiter parks and outcome stays empty until a send.
    run_until_done(ctx, yield_a_while());
    EXPECT_FALSE(outcome);
    ASSERT_TRUE(tx.send(5));
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(rx.get(), 5);
}

TEST(Watch, SendNeedsAReceiver) {
    auto [tx, rx] = make_watch<int>(0);
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    // With its only receiver destroyed, send fails with Closed and does not store 2, so a later
    // subscriber still reads 1.
    EXPECT_EQ(tx.send(2), std::unexpected(WatchError::Closed));
    EXPECT_EQ(tx.subscribe().get(), 1) << "the failed send left the old value";
}

TEST(Watch, SenderGoneEndsWaitsAfterTheLastChange) {
    asio::io_context ctx;
    auto [tx_init, rx] = make_watch<int>(0);
    std::optional<WatchSender<int>> tx(std::move(tx_init));
    ASSERT_TRUE(tx->send(1));
    tx.reset();
    EXPECT_TRUE(run_until_done(ctx, rx.changed()))
        << "the change made before the drop is still reported";
    // The pending change was reported by the first wait; with it seen and the sender gone, the
    // second wait returns Closed at once.
    EXPECT_EQ(run_until_done(ctx, rx.changed()), std::unexpected(WatchError::Closed));

    // A waiter parked when the sender goes is woken with Closed.
    auto [tx2_init, rx2] = make_watch<int>(0);
    std::optional<WatchSender<int>> tx2(std::move(tx2_init));
    std::optional<std::expected<void, WatchError>> outcome;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { outcome = co_await rx2.changed(); }, asio::detached);
    run_until_done(ctx, yield_a_while());
    EXPECT_FALSE(outcome);
    tx2.reset();
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(WatchError::Closed));
}

TEST(Watch, CancelledWaitReportsCancelled) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(0);
    asio::cancellation_signal cancel;
    std::optional<std::expected<void, WatchError>> outcome;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { outcome = co_await rx.changed(); },
        asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    // Terminal cancellation reaches the parked changed(), which returns Cancelled as a value, so
    // outcome is set and the handler sees no exception.
    cancel.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(WatchError::Cancelled));
    // The change is still there for the next wait.
    ASSERT_TRUE(tx.send(1));
    EXPECT_TRUE(run_until_done(ctx, rx.changed()));
}

}  // namespace
}  // namespace tavro::async
