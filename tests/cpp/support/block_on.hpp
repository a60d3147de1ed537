#pragma once
// Drives one awaitable operation to completion on the calling thread, for
// tests that call a coroutine from outside any event loop. Each thread has
// an io_context of its own on which the operation runs; a sink that
// completes at once makes this a plain call, and one that waits on timers
// or I/O of that context works too. Each call co_spawns anew.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/exception_error.hpp"

namespace tavro::test_support {

namespace detail {

// The calling thread's own context; one thread runs it, so no locking in
// the scheduler.
inline asio::io_context& thread_io_context() {
    thread_local asio::io_context ctx(1);
    return ctx;
}

}  // namespace detail

// Runs `task` until it completes and returns its result. An exception that
// escapes the task is returned as an error; so is a call made from inside
// an operation already running on this thread's context, which could never
// complete.
template <typename T>
Result<T> block_on(asio::awaitable<Result<T>> task) {
    asio::io_context& ctx = detail::thread_io_context();
    if (ctx.get_executor().running_in_this_thread()) {
        return fail("block_on called from an operation running on this thread's own context");
    }
    // Shared with the completion handler, which outlives this call when the
    // context stops (or a handler throws) before the task completes.
    auto out = std::make_shared<std::optional<Result<T>>>();
    auto work = asio::make_work_guard(ctx);
    try {
        asio::co_spawn(ctx, std::move(task), [out](std::exception_ptr e, Result<T> r) {
            if (e) {
                out->emplace(std::unexpected(exception_error(e, "operation failed")));
            } else {
                out->emplace(std::move(r));
            }
        });
        ctx.restart();
        // The guard keeps run_one waiting while the task waits on another
        // thread's work; handlers the task leaves behind stay queued for the
        // next call instead of delaying this one.
        while (!*out && !ctx.stopped()) ctx.run_one();
    } catch (...) {
        return std::unexpected(exception_error(std::current_exception(), "operation failed"));
    }
    if (!*out) return fail("the operation's context stopped before it completed");
    return std::move(**out);
}

}  // namespace tavro::test_support
