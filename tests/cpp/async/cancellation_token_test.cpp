/*
 * Checks CancellationToken. cancel() wakes every coroutine waiting on cancelled() through any copy
 * of the token, even when called from another thread, and a token already cancelled completes
 * cancelled() at once with true. An asio cancellation of the wait itself ends it with false and
 * leaves the token uncancelled.
 */
#include "async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using test_support::run_until_done;
using test_support::yield_a_while;

TEST(CancellationToken, CancelWakesEveryWaiterOfEveryCopy) {
    asio::io_context ctx;
    CancellationToken token;
    std::vector<std::optional<bool>> woke(5);
    for (auto& w : woke) {
        asio::co_spawn(
            ctx,
            [](CancellationToken t, std::optional<bool>& out) -> asio::awaitable<void> {
                out = co_await t.cancelled();
            }(token, w),
            asio::detached);
    }
    run_until_done(ctx, yield_a_while());
    for (const auto& w : woke) EXPECT_FALSE(w);

    CancellationToken copy = token;
    std::thread([copy] { copy.cancel(); }).join();
    run_until_done(ctx, yield_a_while());
    for (const auto& w : woke) EXPECT_EQ(w, true);
    EXPECT_TRUE(token.is_cancelled());
    // An already cancelled token completes at once.
    EXPECT_TRUE(run_until_done(ctx, token.cancelled()));
}

TEST(CancellationToken, CancelledWaitReturnsFalseAndLeavesTheTokenAlone) {
    asio::io_context ctx;
    CancellationToken token;
    asio::cancellation_signal signal;
    std::optional<bool> woke;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { woke = co_await token.cancelled(); },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    // This cancels the awaiting coroutine, not the token.
    signal.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    EXPECT_EQ(woke, false);
    EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace tavro::async
