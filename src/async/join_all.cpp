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
    // Off for the whole call: once a task is spawned no wait may throw, or
    // the call would leave without cancelling and awaiting its tasks. A
    // cancellation stays recorded, so the caller's next wait still sees it.
    const bool restore_throw = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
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
    for (;;) {
        auto waker = Waker::create(executor);
        {
            std::lock_guard lock(state->mutex);
            if (state->remaining == 0) break;
            state->waker = waker;
        }
        if (cancelled) {
            co_await waker->wait_through_cancellation();
            continue;
        }
        if (co_await waker->wait()) continue;
        // The caller was cancelled, now or before this call: pass it on to
        // every task, then wait for all of them.
        cancelled = true;
        for (std::size_t i = 0; i < n; ++i)
            state->signals[i].emit(asio::cancellation_type::terminal);
    }
    co_await asio::this_coro::throw_if_cancelled(restore_throw);

    std::vector<Status> out;
    out.reserve(n);
    for (auto& r : state->results) out.push_back(std::move(*r));
    co_return out;
}

}  // namespace tavro::async
