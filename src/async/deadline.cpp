/*
 * Wakes a select waker once the deadline passes: at once if it already has, otherwise through the
 * steady timer, which disarm cancels.
 */
#include "async/deadline.hpp"

#include <system_error>

namespace tavro::async {

Deadline::Deadline(const asio::any_io_executor& executor) : timer_(executor) {}

void Deadline::arm(const std::shared_ptr<Waker>& waker) {
    if (passed(Clock::now())) {
        waker->wake();
        return;
    }
    // A deadline that was never reset is never due, so no timer is started.
    if (at_ == Clock::time_point::max()) return;
    timer_.expires_at(at_);
    timer_.async_wait([weak = std::weak_ptr<Waker>(waker)](const std::error_code& ec) {
        // A wait cancelled by disarm completes with an error and wakes nothing.
        if (ec) return;
        if (auto w = weak.lock()) w->wake();
    });
}

void Deadline::disarm(const Waker*) {
    timer_.cancel();
}

}  // namespace tavro::async
