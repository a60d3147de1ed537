#include "async/join_all.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "async/waker.hpp"
#include "base/exception_error.hpp"

namespace tavro::async {

namespace {

struct JoinState {
    explicit JoinState(std::size_t n)
        : results(n), signals(new asio::cancellation_signal[n]), remaining(n) {}

    std::mutex mutex;
    std::vector<std::optional<Status>> results;
    // Outlive the tasks: each task's cancellation slot lives in its signal.
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::size_t remaining;
    std::shared_ptr<Waker> waker;
};

}  // namespace

asio::awaitable<std::vector<Status>> join_all(std::vector<asio::awaitable<Status>> tasks) {
    const std::size_t n = tasks.size();
    if (n == 0) co_return std::vector<Status>{};
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<JoinState>(n);

    for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(
            executor, std::move(tasks[i]),
            asio::bind_cancellation_slot(state->signals[i].slot(), [state, i](std::exception_ptr e,
                                                                              Status result) {
                std::lock_guard lock(state->mutex);
                state->results[i] = e ? Status(std::unexpected(exception_error(e, "task failed")))
                                      : std::move(result);
                if (--state->remaining == 0 && state->waker) state->waker->wake();
            }));
    }

    bool cancelled = false;
    bool restore_throw = false;
    for (;;) {
        auto waker = Waker::create(executor);
        {
            std::lock_guard lock(state->mutex);
            if (state->remaining == 0) break;
            state->waker = waker;
        }
        if (co_await waker->wait() || cancelled) continue;
        // The caller was cancelled: pass it on to every task, then keep
        // waiting for them. Further waits must not throw for the
        // cancellation already delivered to this coroutine.
        cancelled = true;
        for (std::size_t i = 0; i < n; ++i)
            state->signals[i].emit(asio::cancellation_type::terminal);
        restore_throw = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
    }
    if (restore_throw) co_await asio::this_coro::throw_if_cancelled(true);

    std::vector<Status> out;
    out.reserve(n);
    for (auto& r : state->results) out.push_back(std::move(*r));
    co_return out;
}

}  // namespace tavro::async
