#pragma once
// The wake-up point of one waiting coroutine, which every event-loop
// primitive (channels, watch cells, cancellation tokens, select) parks on.
//
// A waiter creates a Waker on its executor, registers it with a primitive
// under that primitive's lock, releases the lock and waits; a waker on any
// thread calls wake(). The Waker parks on a timer so that a coroutine left
// waiting when its execution context shuts down is destroyed with it, like
// any other pending operation. The waiting coroutine's executor must run it
// on one thread at a time (an io_context run by one thread, or a strand).
//
// Cancellation: Asio cancels only the operation pending when the signal is
// emitted; a signal that lands while the coroutine is not suspended on one
// (a wake-up already queued, say) is only recorded in the coroutine's
// cancellation state. Every wait here checks that state first, so such a
// cancellation takes effect at the next wait, also where throw-on-cancel is
// off.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro::async {

class Waker : public std::enable_shared_from_this<Waker> {
  public:
    static std::shared_ptr<Waker> create(const asio::any_io_executor& executor);

    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Any thread, any number of times. A wake before wait() makes wait()
    // complete at once.
    void wake() noexcept;
    bool woken() const noexcept { return woken_.load(std::memory_order_acquire); }

    // Completes with true once woken, or with false when the waiting
    // coroutine is cancelled first (at once when a cancellation is already
    // recorded and no wake has come).
    asio::awaitable<bool> wait();

    // Waits until woken whatever cancellation the coroutine receives, for a
    // caller that has passed its cancellation on to tasks of its own and
    // must see them end. The caller turns throw-on-cancel off first (Asio
    // throws before entering any awaitable once a cancellation is recorded);
    // the cancellation stays recorded for its later waits.
    asio::awaitable<void> wait_through_cancellation();

  private:
    struct Private {};

  public:
    Waker(Private, const asio::any_io_executor& executor);

  private:
    asio::steady_timer timer_;
    std::atomic<bool> woken_{false};
    std::atomic<bool> posted_{false};
};

// Whether a coroutine's cancellation state (co_await
// asio::this_coro::cancellation_state) records a cancellation.
inline bool cancellation_recorded(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

namespace detail {

// The wakers waiting on one primitive. Not locked itself: every call is
// made under the owning primitive's lock. Holds wakers weakly, so a waiter
// that vanished is never kept alive (nor woken) by the list.
class WaitList {
  public:
    void add(const std::shared_ptr<Waker>& waker) { wakers_.push_back(waker); }
    void remove(const Waker* waker);
    void wake_all() noexcept;
    bool empty() const { return wakers_.empty(); }

  private:
    std::vector<std::weak_ptr<Waker>> wakers_;
};

// Takes a waker out of a primitive's list when the waiting coroutine leaves
// its wait by any path, its destruction at shutdown included.
template <typename State>
class WaitRegistration {
  public:
    WaitRegistration(std::shared_ptr<State> state, WaitList State::*list, const Waker* waker)
        : state_(std::move(state)), list_(list), waker_(waker) {}
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;
    ~WaitRegistration() {
        std::lock_guard lock(state_->mutex);
        ((*state_).*list_).remove(waker_);
    }

  private:
    std::shared_ptr<State> state_;
    WaitList State::*list_;
    const Waker* waker_;
};

}  // namespace detail
}  // namespace tavro::async
