#pragma once
// A one-shot point in time on the steady clock, as a select branch: the
// loop's own timer for the agent's answer and for a request's flush.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "async/waker.hpp"

namespace tavro::async {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // Never due until reset.
    explicit Deadline(const asio::any_io_executor& executor);

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void reset(Clock::time_point at) { at_ = at; }
    bool passed(Clock::time_point now) const { return now >= at_; }

    // For select: wake `waker` once the deadline has passed (at once when
    // it has), and stop.
    void arm(const std::shared_ptr<Waker>& waker);
    void disarm(const Waker* waker);

  private:
    asio::steady_timer timer_;
    Clock::time_point at_ = Clock::time_point::max();
};

// A select branch that completes once the deadline has passed.
class OnDeadline {
  public:
    using value_type = std::monostate;
    explicit OnDeadline(Deadline& deadline) : deadline_(&deadline) {}

    std::optional<value_type> poll() const {
        if (deadline_->passed(Deadline::Clock::now())) return std::monostate{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& waker) { deadline_->arm(waker); }
    void disarm(const Waker* waker) { deadline_->disarm(waker); }

  private:
    Deadline* deadline_;
};

inline OnDeadline on_deadline(Deadline& deadline) {
    return OnDeadline(deadline);
}

}  // namespace tavro::async
