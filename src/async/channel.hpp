#pragma once
// A bounded multi-producer channel with one receiver.
//
// - Senders are cheap handles (copy one to add a producer). When the last
//   sender is gone the receiver still drains what is queued and then sees
//   the end of the channel.
// - When the receiver is gone every send fails at once and queued messages
//   are dropped.
// - A send that finds the channel full waits with its message; waiting
//   senders are served in arrival order as room frees up, so none is lost
//   or reordered behind a later one.
// - Every wait can be cancelled through asio's per-operation cancellation.
//
// Any thread may send or receive; waiting coroutines are woken on their
// own executors (see Waker). A channel of capacity 1 that is sent on once
// serves as a one-shot reply slot: dropping its sender unanswered ends it.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/cancellation_token.hpp"
#include "async/waker.hpp"
#include "base/error.hpp"

namespace tavro::async {

enum class SendError : std::uint8_t { Closed, Cancelled };
enum class TrySendError : std::uint8_t { Full, Closed };
enum class RecvError : std::uint8_t { Closed, Cancelled };
enum class TryRecvError : std::uint8_t { Empty, Closed };

inline constexpr const char* kSendOnClosedChannel = "sending on a closed channel";
inline constexpr const char* kReceiveOnClosedChannel = "receiving on a closed channel";

inline Error to_error(SendError e) {
    return Error(e == SendError::Closed ? kSendOnClosedChannel : "send cancelled");
}
inline Error to_error(TrySendError e) {
    return Error(e == TrySendError::Closed ? kSendOnClosedChannel : "sending on a full channel");
}
inline Error to_error(RecvError e) {
    return Error(e == RecvError::Closed ? kReceiveOnClosedChannel : "receive cancelled");
}

// A message a send did not deliver, handed back with the reason.
template <typename T>
struct Unsent {
    SendError error;
    T value;
};

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    // A sender waiting for room, parked with its message.
    struct PendingSend {
        enum class Outcome : std::uint8_t { Waiting, Accepted, Closed };
        std::optional<T> value;
        std::shared_ptr<Waker> waker;
        Outcome outcome = Outcome::Waiting;
    };

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList receivers;
    // Non-empty only while the queue is full.
    std::deque<PendingSend*> pending_sends;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room; fails with Closed once the receiver is gone (also
    // while waiting) and with Cancelled when the coroutine is cancelled
    // before the message was taken (a cancellation already recorded
    // included). The message is dropped on failure.
    asio::awaitable<std::expected<void, SendError>> send(T value) const {
        auto sent = co_await send_until(std::move(value), nullptr);
        // GCC12-WORKAROUND: one co_return of a named result; g++ 12 crashes
        // on a co_return of std::unexpected built from the awaited value here.
        std::expected<void, SendError> result;
        if (!sent) result = std::unexpected(sent.error().error);
        co_return result;
    }

    // As send, but the wait for room also ends when `stop` (if given) is
    // cancelled, at once when it already is, with Cancelled; and a message
    // that was not taken is handed back, so that the caller can keep it.
    asio::awaitable<std::expected<void, Unsent<T>>> send_until(
        T value, const CancellationToken* stop) const {
        using Failed = std::unexpected<Unsent<T>>;
        auto state = state_;
        if (!state) co_return Failed(Unsent<T>{SendError::Closed, std::move(value)});
        if (const auto cancel_state = co_await asio::this_coro::cancellation_state;
            cancellation_recorded(cancel_state))
            co_return Failed(Unsent<T>{SendError::Cancelled, std::move(value)});
        const auto executor = co_await asio::this_coro::executor;

        using Pending = typename detail::ChannelState<T>::PendingSend;
        Pending pending;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive)
                co_return Failed(Unsent<T>{SendError::Closed, std::move(value)});
            if (state->queue.size() < state->capacity) {
                state->queue.push_back(std::move(value));
                state->receivers.wake_all();
                co_return std::expected<void, Unsent<T>>{};
            }
            if (stop != nullptr && stop->is_cancelled())
                co_return Failed(Unsent<T>{SendError::Cancelled, std::move(value)});
            pending.value.emplace(std::move(value));
            pending.waker = Waker::create(executor);
            state->pending_sends.push_back(&pending);
        }
        PendingRegistration registration(state, &pending);
        if (stop != nullptr) stop->arm(pending.waker);
        co_await pending.waker->wait();
        if (stop != nullptr) stop->disarm(pending.waker.get());

        std::lock_guard lock(state->mutex);
        switch (pending.outcome) {
            case Pending::Outcome::Accepted:
                co_return std::expected<void, Unsent<T>>{};
            case Pending::Outcome::Closed:
                co_return Failed(Unsent<T>{SendError::Closed, std::move(*pending.value)});
            case Pending::Outcome::Waiting:
                break;
        }
        // Still parked: withdrawn here, under the lock, so no receiver can
        // take the message while it is handed back.
        std::erase(state->pending_sends, &pending);
        co_return Failed(Unsent<T>{SendError::Cancelled, std::move(*pending.value)});
    }

    // Queues the message when there is room, without waiting.
    std::expected<void, TrySendError> try_send(T value) const {
        return queue_now(std::move(value), true);
    }

    // As try_send, but a receiver waiting for a message is not woken: the
    // message is taken at its next look (its next turn, or when a later
    // send wakes it).
    std::expected<void, TrySendError> try_send_quiet(T value) const {
        return queue_now(std::move(value), false);
    }

    // TEST-ONLY: whether the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Messages queued now.
    std::size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    using State = detail::ChannelState<T>;

    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::expected<void, TrySendError> queue_now(T value, bool wake) const {
        if (!state_) return std::unexpected(TrySendError::Closed);
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
        if (state_->queue.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
        state_->queue.push_back(std::move(value));
        if (wake) state_->receivers.wake_all();
        return {};
    }

    void release() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->receivers.wake_all();
    }

    // Withdraws a parked send that has not been answered when its
    // coroutine leaves the wait, by cancellation or destruction.
    class PendingRegistration {
      public:
        PendingRegistration(std::shared_ptr<State> state, typename State::PendingSend* pending)
            : state_(std::move(state)), pending_(pending) {}
        PendingRegistration(const PendingRegistration&) = delete;
        PendingRegistration& operator=(const PendingRegistration&) = delete;
        ~PendingRegistration() {
            std::lock_guard lock(state_->mutex);
            std::erase(state_->pending_sends, pending_);
        }

      private:
        std::shared_ptr<State> state_;
        typename State::PendingSend* pending_;
    };

    std::shared_ptr<State> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close_and_drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close_and_drop(); }

    // The next message; Empty when none is queued and a sender remains,
    // Closed once every sender is gone and the queue is drained.
    std::expected<T, TryRecvError> try_receive() {
        if (!state_) return std::unexpected(TryRecvError::Closed);
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::unexpected(state_->senders == 0 ? TryRecvError::Closed
                                                        : TryRecvError::Empty);
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        if (!state_->pending_sends.empty()) {
            auto* pending = state_->pending_sends.front();
            state_->pending_sends.pop_front();
            state_->queue.push_back(std::move(*pending->value));
            pending->outcome = State::PendingSend::Outcome::Accepted;
            pending->waker->wake();
        }
        return value;
    }

    // Waits for the next message; Closed once every sender is gone and the
    // queue is drained, Cancelled when the coroutine is cancelled (a
    // cancellation already recorded included).
    asio::awaitable<std::expected<T, RecvError>> receive() {
        auto state = state_;
        if (!state) co_return std::unexpected(RecvError::Closed);
        if (const auto cancel_state = co_await asio::this_coro::cancellation_state;
            cancellation_recorded(cancel_state))
            co_return std::unexpected(RecvError::Cancelled);
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            auto next = try_receive();
            if (next) co_return std::move(*next);
            if (next.error() == TryRecvError::Closed) co_return std::unexpected(RecvError::Closed);

            auto waker = Waker::create(executor);
            {
                std::lock_guard lock(state->mutex);
                if (!state->queue.empty() || state->senders == 0) continue;
                state->receivers.add(waker);
            }
            detail::WaitRegistration<State> registration(state, &State::receivers, waker.get());
            if (!co_await waker->wait()) co_return std::unexpected(RecvError::Cancelled);
        }
    }

    // Messages queued now (senders parked on a full channel not counted).
    std::size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // For select: wake `waker` when a message or the end can be taken (at
    // once when one can already), and stop doing so.
    void arm(const std::shared_ptr<Waker>& waker) {
        if (!state_) {
            waker->wake();
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty() || state_->senders == 0) {
            waker->wake();
        } else {
            state_->receivers.add(waker);
        }
    }
    void disarm(const Waker* waker) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receivers.remove(waker);
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    using State = detail::ChannelState<T>;

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close_and_drop() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            for (auto* pending : state_->pending_sends) {
                pending->outcome = State::PendingSend::Outcome::Closed;
                pending->waker->wake();
            }
            state_->pending_sends.clear();
        }
        // Messages are destroyed outside the lock: their destructors may
        // close other channels.
        dropped.clear();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` messages (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A select branch that takes the next message, or the channel's end.
template <typename T>
class OnReceive {
  public:
    using value_type = std::expected<T, RecvError>;
    explicit OnReceive(Receiver<T>& receiver) : receiver_(&receiver) {}

    std::optional<value_type> poll() {
        auto next = receiver_->try_receive();
        if (next) return value_type(std::move(*next));
        if (next.error() == TryRecvError::Closed)
            return value_type(std::unexpected(RecvError::Closed));
        return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& waker) { receiver_->arm(waker); }
    void disarm(const Waker* waker) { receiver_->disarm(waker); }

  private:
    Receiver<T>* receiver_;
};

template <typename T>
OnReceive<T> on_receive(Receiver<T>& receiver) {
    return OnReceive<T>(receiver);
}

}  // namespace tavro::async
