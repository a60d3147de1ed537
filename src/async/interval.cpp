#include "async/interval.hpp"

#include <asio/this_coro.hpp>

namespace tavro::async {

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period,
                   MissedTicks missed)
    : due_(executor),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      missed_(missed),
      next_(Clock::now()) {
    due_.reset(next_);
}

std::optional<Interval::Clock::time_point> Interval::poll_tick_at(Clock::time_point now) {
    if (now < next_) return std::nullopt;
    const Clock::time_point due = next_;
    // A period too long for the clock to add means the next tick is never
    // due; wrapping would make every wait return at once. The armed
    // deadline moves too: left on the tick just taken, every wait would
    // wake at once and find nothing due.
    if (period_ > Clock::time_point::max() - due) {
        next_ = Clock::time_point::max();
        due_.reset(next_);
        return due;
    }
    next_ = due + period_;
    if (missed_ == MissedTicks::Skip && next_ <= now) {
        // Land on the first period boundary strictly after now.
        const auto behind = (now - due) / period_;
        next_ = due + period_ * (behind + 1);
    }
    due_.reset(next_);
    return due;
}

asio::awaitable<std::expected<Interval::Clock::time_point, TickCancelled>> Interval::tick() {
    const auto executor = co_await asio::this_coro::executor;
    if (const auto cancel_state = co_await asio::this_coro::cancellation_state;
        cancellation_recorded(cancel_state))
        co_return std::unexpected(TickCancelled{});
    for (;;) {
        if (auto due = poll_tick()) co_return *due;
        auto waker = Waker::create(executor);
        due_.arm(waker);
        const bool woken = co_await waker->wait();
        due_.disarm(waker.get());
        if (!woken) co_return std::unexpected(TickCancelled{});
    }
}

}  // namespace tavro::async
