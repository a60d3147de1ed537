#pragma once
// A descriptor someone else owns, watched for read readiness on the event
// loop as a select branch. Readiness is kept as a flag that only the owner
// clears (after a read found nothing): the reactor reports edges, and what
// arrived while nobody waited would not be reported again, so arming checks
// the level first.
//
// Single-threaded: used on the event-loop thread that runs its executor.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "async/waker.hpp"

namespace tavro::helper {

class ReadableFd {
  public:
    explicit ReadableFd(const asio::any_io_executor& executor) : descriptor_(executor) {}
    ReadableFd(const ReadableFd&) = delete;
    ReadableFd& operator=(const ReadableFd&) = delete;
    // Takes the descriptor out of the reactor without closing it.
    ~ReadableFd();

    // Registers `fd` with the reactor.
    std::error_code assign(int fd);
    int native_handle() { return descriptor_.native_handle(); }

    void clear() { state_->ready = false; }
    // Sets the flag when the descriptor is readable now (a level check that
    // does not wait); returns the flag.
    bool check_level();

    // Readable (nothing), or the readiness wait's error.
    using value_type = std::optional<std::error_code>;

    // As a select branch.
    std::optional<value_type> poll();
    void arm(const std::shared_ptr<async::Waker>& waker);
    void disarm(const async::Waker* waker);

  private:
    // Shared with a pending wait's handler, which may run after this is gone.
    struct State {
        bool ready = false;
        std::optional<std::error_code> wait_error;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::posix::stream_descriptor descriptor_;
};

// A select branch over a ReadableFd.
class OnReadable {
  public:
    using value_type = ReadableFd::value_type;
    explicit OnReadable(ReadableFd& fd) : fd_(&fd) {}
    std::optional<value_type> poll() { return fd_->poll(); }
    void arm(const std::shared_ptr<async::Waker>& waker) { fd_->arm(waker); }
    void disarm(const async::Waker* waker) { fd_->disarm(waker); }

  private:
    ReadableFd* fd_;
};

inline OnReadable on_readable(ReadableFd& fd) {
    return OnReadable(fd);
}

}  // namespace tavro::helper
