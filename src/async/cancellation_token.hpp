#pragma once
// A cancellation signal that many tasks share and wait on. Copies are
// handles on one token: cancelling any copy cancels them all, for good.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "async/waker.hpp"

namespace tavro::async {

class CancellationToken {
  public:
    // A new token, not cancelled.
    CancellationToken();

    // Cancels the token and wakes every waiter. Any thread; idempotent.
    void cancel() const;
    bool is_cancelled() const;

    // Completes with true once the token is cancelled (at once when it
    // already is), or with false when the waiting coroutine is cancelled
    // first.
    asio::awaitable<bool> cancelled() const;

    // For select: wake `waker` when the token is cancelled (at once when it
    // already is), and stop doing so.
    void arm(const std::shared_ptr<Waker>& waker) const;
    void disarm(const Waker* waker) const;

    // Whether two handles are copies of one token.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.state_ == b.state_;
    }

    struct State {
        std::mutex mutex;
        bool cancelled = false;
        detail::WaitList waiters;
    };

  private:
    std::shared_ptr<State> state_;
};

// A select branch that completes once the token is cancelled.
class OnCancel {
  public:
    using value_type = std::monostate;
    explicit OnCancel(const CancellationToken& token) : token_(token) {}

    std::optional<value_type> poll() const {
        if (token_.is_cancelled()) return std::monostate{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& waker) const { token_.arm(waker); }
    void disarm(const Waker* waker) const { token_.disarm(waker); }

  private:
    CancellationToken token_;
};

inline OnCancel on_cancel(const CancellationToken& token) {
    return OnCancel(token);
}

}  // namespace tavro::async
