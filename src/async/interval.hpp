#pragma once
// A periodic timer on the steady clock whose first tick is due at once.
// What happens to ticks missed while the owner was busy is chosen per
// interval: skip them (the next tick falls on the next period boundary
// after now, counted from the first deadline), or deliver them back to back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "async/deadline.hpp"
#include "async/waker.hpp"

namespace tavro::async {

enum class MissedTicks : std::uint8_t { Skip, Burst };

struct TickCancelled {};

class Interval {
  public:
    using Clock = std::chrono::steady_clock;

    // `period` must be positive; a smaller one is taken as 1 ns.
    Interval(const asio::any_io_executor& executor, Clock::duration period, MissedTicks missed);

    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    // Waits for the next tick and returns its scheduled instant; fails when
    // the wait is cancelled, also by a cancellation recorded before it (the
    // tick then stays due).
    asio::awaitable<std::expected<Clock::time_point, TickCancelled>> tick();

    // Takes the tick when it is due now, else nothing.
    std::optional<Clock::time_point> poll_tick() { return poll_tick_at(Clock::now()); }

    // The same against a given instant (the clock read by poll_tick).
    std::optional<Clock::time_point> poll_tick_at(Clock::time_point now);

    Clock::duration period() const { return period_; }
    // TEST-ONLY: when the next tick is due.
    Clock::time_point next_deadline() const { return next_; }

    // For select: wake `waker` when the next tick is due, and stop.
    void arm(const std::shared_ptr<Waker>& waker) { due_.arm(waker); }
    void disarm(const Waker* waker) { due_.disarm(waker); }

  private:
    // Always at next_.
    Deadline due_;
    Clock::duration period_;
    MissedTicks missed_;
    Clock::time_point next_;
};

// A select branch that takes the due tick.
class OnTick {
  public:
    using value_type = Interval::Clock::time_point;
    explicit OnTick(Interval& interval) : interval_(&interval) {}

    std::optional<value_type> poll() { return interval_->poll_tick(); }
    void arm(const std::shared_ptr<Waker>& waker) { interval_->arm(waker); }
    void disarm(const Waker* waker) { interval_->disarm(waker); }

  private:
    Interval* interval_;
};

inline OnTick on_tick(Interval& interval) {
    return OnTick(interval);
}

}  // namespace tavro::async
