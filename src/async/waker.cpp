#include "async/waker.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace tavro::async {

std::shared_ptr<Waker> Waker::create(const asio::any_io_executor& executor) {
    return std::make_shared<Waker>(Private{}, executor);
}

Waker::Waker(Private, const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void Waker::wake() noexcept {
    woken_.store(true, std::memory_order_release);
    if (posted_.exchange(true, std::memory_order_acq_rel)) return;
    try {
        // The timer belongs to the waiter's executor, so it is touched only
        // there. Moving its expiry to now ends a pending wait and makes a
        // wait that has not started yet complete at once.
        asio::post(timer_.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->timer_.expires_after(std::chrono::nanoseconds(0));
        });
    } catch (...) {
        // Only an allocation failure gets here; the waiter then stays parked
        // until it is cancelled, which is all that can be done without memory.
    }
}

asio::awaitable<bool> Waker::wait() {
    if (woken()) co_return true;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancellation_recorded(state)) co_return false;
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return woken();
}

asio::awaitable<void> Waker::wait_through_cancellation() {
    // A cancellation emitted during the wait aborts only that one timer wait.
    while (!woken()) {
        std::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

namespace detail {

void WaitList::remove(const Waker* waker) {
    std::erase_if(wakers_, [waker](const std::weak_ptr<Waker>& w) {
        const auto strong = w.lock();
        return !strong || strong.get() == waker;
    });
}

void WaitList::wake_all() noexcept {
    for (const auto& w : wakers_) {
        if (auto strong = w.lock()) strong->wake();
    }
}

}  // namespace detail
}  // namespace tavro::async
