/*
 * Tests join_all, which runs a vector of Status-returning coroutines and yields one Status per
 * task, in input order. The tests check three things. A fast failure does not stop slower tasks
 * from finishing. A thrown exception is turned into an error that carries its message. Cancelling
 * the coroutine that awaits join_all reaches every task, and join_all waits for each task before
 * producing results. Each test drives its own io_context through run_until_done or
 * test_support::spawn.
 */
#include "async/join_all.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "async/channel.hpp"
#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using namespace std::chrono_literals;
using test_support::run_until_done;
using test_support::sleep_for;
using test_support::yield_a_while;

// Sleeps for delay, then counts itself in finished before choosing its outcome, so the caller can
// tell how many tasks ran to the end whether they failed or not.
asio::awaitable<Status> after(std::chrono::milliseconds delay, bool ok, int& finished) {
    co_await sleep_for(delay);
    ++finished;
    if (!ok) co_return fail("flush failed");
    co_return Status{};
}

TEST(JoinAll, WaitsForEveryTaskEvenAfterAnEarlyFailure) {
    asio::io_context ctx;
    int finished = 0;
    std::vector<asio::awaitable<Status>> tasks;
    tasks.push_back(after(20ms, true, finished));
    // This 1ms failure finishes first, yet the 20ms and 10ms tasks must still run: finished
    // reaches 3, and results follow input order rather than completion order.
    tasks.push_back(after(1ms, false, finished));
    tasks.push_back(after(10ms, true, finished));
    const auto results = run_until_done(ctx, join_all(std::move(tasks)));
    EXPECT_EQ(finished, 3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().to_string(), "flush failed");
    EXPECT_TRUE(results[2]);
    // An empty task list completes at once with an empty vector.
    EXPECT_TRUE(run_until_done(ctx, join_all({})).empty());
}

TEST(JoinAll, AnExceptionBecomesAnError) {
    asio::io_context ctx;
    std::vector<asio::awaitable<Status>> tasks;
    tasks.push_back([]() -> asio::awaitable<Status> {
        // The throw happens inside the coroutine body, so it surfaces only when join_all awaits
        // the task, and it comes back as an error prefixed "task failed: ".
        throw std::runtime_error("boom");
        co_return Status{};
    }());
    const auto results = run_until_done(ctx, join_all(std::move(tasks)));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().to_string(), "task failed: boom");
}

TEST(JoinAll, CancellationReachesEveryTaskAndIsAwaited) {
    asio::io_context ctx;
    auto [tx, rx1] = make_channel<int>(1);
    auto [tx2, rx2] = make_channel<int>(1);
    auto wait_on = [](Receiver<int>& rx) -> asio::awaitable<Status> {
        auto r = co_await rx.receive();
        if (!r) co_return std::unexpected(to_error(r.error()));
        co_return Status{};
    };
    asio::cancellation_signal signal;
    std::optional<std::vector<Status>> results;
    test_support::spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            std::vector<asio::awaitable<Status>> tasks;
            tasks.push_back(wait_on(rx1));
            tasks.push_back(wait_on(rx2));
            results = co_await join_all(std::move(tasks));
        },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    // Both tasks park on empty channels, so once the loop has idled no result has been assigned
    // yet.
    run_until_done(ctx, yield_a_while());
    ASSERT_FALSE(results);
    // Terminal cancellation of the spawned coroutine must reach both receives; results is set only
    // after join_all has collected a "receive cancelled" error from each task.
    signal.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    for (const auto& r : *results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "receive cancelled");
    }
}

}  // namespace
}  // namespace tavro::async
