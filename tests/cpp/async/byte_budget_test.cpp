#include "async/byte_budget.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using test_support::run_until_done;
using test_support::yield_a_while;

// Claims are granted while the bytes held are below the limit (one may go
// past it, a claim larger than the whole budget passes alone), and a
// waiting claim goes on once enough comes back, also from another thread.
TEST(ByteBudget, ClaimsWaitWhileTheBudgetIsSpentAndGoOnAsBytesComeBack) {
    asio::io_context ctx;
    ByteBudget budget(100);

    std::vector<ByteBudget::Claim> held;
    run_until_done(ctx, [&]() -> asio::awaitable<void> {
        held.push_back(co_await budget.claim(60));
        // Below the limit: granted, though it goes past it.
        held.push_back(co_await budget.claim(60));
    }());
    EXPECT_EQ(budget.held(), 120u);

    std::optional<ByteBudget::Claim> waiting;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { waiting = co_await budget.claim(10); },
        asio::detached);
    run_until_done(ctx, yield_a_while());
    EXPECT_FALSE(waiting) << "granted with the budget spent";

    // Still at the limit: the claim waits on.
    held.pop_back();
    EXPECT_EQ(budget.held(), 60u);
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(budget.held(), 70u);

    // A copy of a claim holds its bytes too; the last one gives them back,
    // here from another thread.
    ByteBudget::Claim copy = *waiting;
    waiting.reset();
    EXPECT_EQ(budget.held(), 70u);
    std::thread([c = std::move(copy)]() mutable { c.reset(); }).join();
    EXPECT_EQ(budget.held(), 60u);
    held.clear();
    EXPECT_EQ(budget.held(), 0u);

    // Larger than the whole budget: passes when nothing else is held.
    const auto big = run_until_done(ctx, budget.claim(1000));
    EXPECT_TRUE(big);
    EXPECT_EQ(budget.held(), 1000u);
}

// A claim waiting on a spent budget ends without bytes when its stop is
// cancelled, and at once when it already was; with room, a cancelled stop
// does not refuse it.
TEST(ByteBudget, AWaitingClaimEndsEmptyWhenItsStopIsCancelled) {
    asio::io_context ctx;
    ByteBudget budget(10);
    const auto first = run_until_done(ctx, budget.claim(10));

    CancellationToken stop;
    std::optional<ByteBudget::Claim> waiting;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { waiting = co_await budget.claim(5, &stop); },
        asio::detached);
    run_until_done(ctx, yield_a_while());
    EXPECT_FALSE(waiting);
    stop.cancel();
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    EXPECT_EQ(budget.held(), 10u);

    EXPECT_FALSE(run_until_done(ctx, budget.claim(5, &stop))) << "a cancelled stop, no room";
    ByteBudget other(10);
    EXPECT_TRUE(run_until_done(ctx, other.claim(5, &stop))) << "a cancelled stop, room";
}

}  // namespace
}  // namespace tavro::async
