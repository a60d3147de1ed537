/*
 * Keeps one shared cancelled flag. cancel sets it once under the mutex and wakes every registered
 * waker; cancelled waits on a waker of its own; arm and disarm register a select's waker. Each
 * registration reads the flag under the same lock, so a cancel cannot fall between the check and
 * the add.
 */
#include "async/cancellation_token.hpp"

#include <asio/this_coro.hpp>

namespace tavro::async {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->waiters.wake_all();
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<bool> CancellationToken::cancelled() const {
    if (is_cancelled()) co_return true;
    // A coroutine whose own cancellation is already recorded gets false before it registers
    // anything, as when it is cancelled while waiting.
    if (const auto cancel_state = co_await asio::this_coro::cancellation_state;
        cancellation_recorded(cancel_state))
        co_return false;
    auto waker = Waker::create(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) co_return true;
        state_->waiters.add(waker);
    }
    detail::WaitRegistration<State> registration(state_, &State::waiters, waker.get());
    co_return co_await waker->wait();
}

void CancellationToken::arm(const std::shared_ptr<Waker>& waker) const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        waker->wake();
    } else {
        state_->waiters.add(waker);
    }
}

void CancellationToken::disarm(const Waker* waker) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waker);
}

}  // namespace tavro::async
