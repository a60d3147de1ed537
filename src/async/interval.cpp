#include "async/interval.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace tavro::async {

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period,
                   MissedTicks missed)
    : timer_(executor),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      missed_(missed),
      next_(Clock::now()) {}

std::optional<Interval::Clock::time_point> Interval::poll_tick_at(Clock::time_point now) {
    if (now < next_) return std::nullopt;
    const Clock::time_point due = next_;
    // A period too long for the clock to add means the next tick is never
    // due; wrapping would make every wait return at once.
    if (period_ > Clock::time_point::max() - due) {
        next_ = Clock::time_point::max();
        return due;
    }
    next_ = due + period_;
    if (missed_ == MissedTicks::Skip && next_ <= now) {
        // Land on the first period boundary strictly after now.
        const auto behind = (now - due) / period_;
        next_ = due + period_ * (behind + 1);
    }
    return due;
}

asio::awaitable<std::expected<Interval::Clock::time_point, TickCancelled>> Interval::tick() {
    for (;;) {
        if (auto due = poll_tick()) co_return *due;
        timer_.expires_at(next_);
        std::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return std::unexpected(TickCancelled{});
    }
}

void Interval::arm(const std::shared_ptr<Waker>& waker) {
    if (Clock::now() >= next_) {
        waker->wake();
        return;
    }
    timer_.expires_at(next_);
    timer_.async_wait([weak = std::weak_ptr<Waker>(waker)](const std::error_code& ec) {
        if (ec) return;
        if (auto w = weak.lock()) w->wake();
    });
}

void Interval::disarm(const Waker*) {
    timer_.cancel();
}

}  // namespace tavro::async
