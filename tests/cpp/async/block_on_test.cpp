/*
 * Checks block_on, which runs an awaitable to completion from plain code and hands back its Result
 * or Status. The cases cover an operation that finishes at once, one that waits on a timer of its
 * own context, one whose work completes on another thread's context, and an exception escaping the
 * operation. They also cover a nested call from inside a running operation, and many calls in a
 * row and on four threads at once.
 */
#include "support/block_on.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavro::test_support {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Result<int>> value(int v) {
    co_return v;
}

asio::awaitable<Status> failing() {
    co_return fail("no room");
}

asio::awaitable<Result<int>> after_timer(std::chrono::milliseconds d, int v) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return v;
}

asio::awaitable<Result<int>> throwing() {
    // The timer makes the throw happen after the coroutine has suspended once, not on its first
    // resumption.
    co_await after_timer(0ms, 0);
    throw std::runtime_error("boom");
}

asio::awaitable<Result<int>> nested() {
    // This runs inside block_on's own operation, so the inner call is the nested case.
    co_return block_on(value(1));
}

TEST(BlockOn, ReturnsTheResultOfAnOperationThatCompletesAtOnce) {
    const Result<int> r = block_on(value(42));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);

    const Status s = block_on(failing());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "no room");
}

TEST(BlockOn, WaitsForTimersOfItsOwnContext) {
    const auto start = std::chrono::steady_clock::now();
    const Result<int> r = block_on(after_timer(20ms, 7));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    // The elapsed time shows block_on waited for the timer instead of returning early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(BlockOn, WaitsForWorkCompletedByAnotherThread) {
    asio::io_context other;
    // The work guard keeps other.run() from returning before the timer is started on it.
    auto keep = asio::make_work_guard(other);
    std::thread runner([&] { other.run(); });
    auto task = [&]() -> asio::awaitable<Result<int>> {
        // The timer lives on the other context; its completion comes back
        // to this thread's context, which has nothing else to run meanwhile.
        asio::steady_timer timer(other, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 3;
    };
    const Result<int> r = block_on(task());
    // Releasing the guard lets run() return once its work is done, so the join ends.
    keep.reset();
    runner.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3);
}

TEST(BlockOn, AnEscapingExceptionBecomesAnError) {
    const Result<int> r = block_on(throwing());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "operation failed: boom");
    // The context is usable afterwards.
    EXPECT_EQ(block_on(value(5)).value_or(-1), 5);
}

TEST(BlockOn, ACallFromInsideAnOperationOnTheSameThreadFails) {
    // It could never complete: the context it would run is the one running
    // the caller.
    const Result<int> r = block_on(nested());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "block_on called from an operation running on this thread's own context");
}

TEST(BlockOn, RunsRepeatedlyAndOnSeveralThreadsAtOnce) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(block_on(value(i)).value_or(-1), i);

    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &results] {
            int sum = 0;
            // value_or(-100) makes any failed call visible in the sum; five results of t add up to
            // 5 * t.
            for (int i = 0; i < 5; ++i) sum += block_on(after_timer(2ms, t)).value_or(-100);
            results[static_cast<std::size_t>(t)] = sum;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(results[static_cast<std::size_t>(t)], 5 * t);
}

}  // namespace
}  // namespace tavro::test_support
