#pragma once
// Test helpers: run one coroutine on an io_context to completion.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavro::test_support {

// Runs `task` on `ctx` until it finishes (other tasks stay suspended) and
// returns its value; an exception from the task is rethrown here. Fails
// after `limit` so that a lost wake-up shows as a failure, not a hang.
template <typename T>
T run_until_done(asio::io_context& ctx, asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
        ctx.run_one_for(std::chrono::milliseconds(50));
    }
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("task did not finish in time");
    return std::move(*value);
}

inline void run_until_done(asio::io_context& ctx, asio::awaitable<void> task,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    run_until_done<bool>(ctx, wrapped(std::move(task)), limit);
}

// co_spawn for a coroutine lambda that captures: the closure is kept in the
// coroutine frame, so its captures outlive the statement that spawned it.
template <typename F, typename Token>
void spawn(asio::io_context& ctx, F body, Token&& token) {
    asio::co_spawn(
        ctx, [](F f) -> asio::awaitable<void> { co_await f(); }(std::move(body)),
        std::forward<Token>(token));
}

// Waits on the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Lets every task that is ready run before going on.
inline asio::awaitable<void> yield_a_while(int turns = 20) {
    for (int i = 0; i < turns; ++i) co_await sleep_for(std::chrono::steady_clock::duration::zero());
}

}  // namespace tavro::test_support
