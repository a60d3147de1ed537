/*
 * Implements ReadableFd's select-branch protocol. arm wakes at once if a readiness flag or an
 * error is already stored. It also wakes at once if a zero-timeout poll finds the descriptor
 * readable now. Only otherwise does it register a one-shot reactor wait, whose handler writes into
 * the shared State and wakes the waker. poll turns that State into a branch value.
 */
#include "helper/readable_fd.hpp"

#include <poll.h>

#include <asio/error.hpp>

namespace tavro::helper {

ReadableFd::~ReadableFd() {
    // The descriptor belongs to someone else, so it is detached, not closed.
    if (descriptor_.is_open()) (void)descriptor_.release();
}

std::error_code ReadableFd::assign(int fd) {
    std::error_code ec;
    descriptor_.assign(fd, ec);
    return ec;
}

bool ReadableFd::check_level() {
    pollfd check{descriptor_.native_handle(), POLLIN, 0};
    // Any revents counts, so POLLHUP or POLLERR also set ready and the owner's read finds end of
    // file or the error.
    if (::poll(&check, 1, 0) > 0 && check.revents != 0) state_->ready = true;
    return state_->ready;
}

std::optional<ReadableFd::value_type> ReadableFd::poll() {
    // The error is handed out once and then cleared; later polls report only the flag.
    if (state_->wait_error) return value_type(*std::exchange(state_->wait_error, std::nullopt));
    if (state_->ready) return value_type(std::nullopt);
    return std::nullopt;
}

void ReadableFd::arm(const std::shared_ptr<async::Waker>& waker) {
    if (state_->ready || state_->wait_error) {
        waker->wake();
        return;
    }
    // The loop is single-threaded: nothing reaches the reactor between this
    // check and the wait registered below, so no edge falls between them.
    if (check_level()) {
        waker->wake();
        return;
    }
    descriptor_.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [state = state_, weak = std::weak_ptr<async::Waker>(waker)](const std::error_code& ec) {
            // A wait cancelled by disarm leaves State untouched.
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                state->wait_error = ec;
            } else {
                state->ready = true;
            }
            // The weak reference keeps a pending wait from holding the waker alive. With the waker
            // gone, the stored result is picked up by the next arm.
            if (auto w = weak.lock()) w->wake();
        });
}

void ReadableFd::disarm(const async::Waker*) {
    std::error_code ignored;
    // Cancelling aborts a pending wait, whose handler then returns on operation_aborted; the waker
    // argument is not needed.
    descriptor_.cancel(ignored);
}

}  // namespace tavro::helper
