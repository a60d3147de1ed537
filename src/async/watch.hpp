#pragma once
// A watch cell: one sender publishes the latest value, any number of
// receivers read it and wait for the next change. Every change bumps a
// version; each receiver remembers the version it has seen, so a change
// that happened while nobody waited is still noticed, and several changes
// in a row are seen as one.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waker.hpp"
#include "base/error.hpp"

namespace tavro::async {

enum class WatchError : std::uint8_t { Closed, Cancelled };

inline Error to_error(WatchError e) {
    return Error(e == WatchError::Closed ? "watch sender dropped" : "watch wait cancelled");
}

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitList waiters;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
  public:
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Publishes `value` when at least one receiver exists; with none left
    // it fails and the cell keeps its old value.
    std::expected<void, WatchError> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return std::unexpected(WatchError::Closed);
        publish_locked(std::move(value));
        return {};
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

  private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    using State = detail::WatchState<T>;

    explicit WatchSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void publish_locked(T value) {
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    void release() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->waiters.wake_all();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <typename T>
class WatchReceiver {
  public:
    // A copy has seen what the original has seen.
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        attach();
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not mark it seen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T get_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // TEST-ONLY: whether a value not yet seen has been published.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until a value not yet seen is published and marks it seen.
    // A change published before the sender went away is still reported;
    // after that the wait fails with Closed. Cancelled when the coroutine
    // is cancelled (a cancellation already recorded included).
    asio::awaitable<std::expected<void, WatchError>> changed() {
        auto state = state_;
        if (const auto cancel_state = co_await asio::this_coro::cancellation_state;
            cancellation_recorded(cancel_state))
            co_return std::unexpected(WatchError::Cancelled);
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            if (auto ready = poll_changed()) co_return *ready;
            auto waker = Waker::create(executor);
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_ || !state->sender_alive) continue;
                state->waiters.add(waker);
            }
            detail::WaitRegistration<State> registration(state, &State::waiters, waker.get());
            if (!co_await waker->wait()) co_return std::unexpected(WatchError::Cancelled);
        }
    }

    // The outcome of changed() when it is decided now, else nothing.
    std::optional<std::expected<void, WatchError>> poll_changed() {
        std::lock_guard lock(state_->mutex);
        std::optional<std::expected<void, WatchError>> out;
        if (state_->version != seen_) {
            seen_ = state_->version;
            out.emplace();
        } else if (!state_->sender_alive) {
            out.emplace(std::unexpected(WatchError::Closed));
        }
        return out;
    }

    // For select: wake `waker` when changed() would complete, and stop.
    void arm(const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_ || !state_->sender_alive) {
            waker->wake();
        } else {
            state_->waiters.add(waker);
        }
    }
    void disarm(const Waker* waker) {
        std::lock_guard lock(state_->mutex);
        state_->waiters.remove(waker);
    }

  private:
    friend class WatchSender<T>;
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    using State = detail::WatchState<T>;

    WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        attach();
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(state_->mutex);
        version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// A select branch that completes like WatchReceiver::changed().
template <typename T>
class OnChange {
  public:
    using value_type = std::expected<void, WatchError>;
    explicit OnChange(WatchReceiver<T>& receiver) : receiver_(&receiver) {}

    std::optional<value_type> poll() { return receiver_->poll_changed(); }
    void arm(const std::shared_ptr<Waker>& waker) { receiver_->arm(waker); }
    void disarm(const Waker* waker) { receiver_->disarm(waker); }

  private:
    WatchReceiver<T>* receiver_;
};

template <typename T>
OnChange<T> on_change(WatchReceiver<T>& receiver) {
    return OnChange<T>(receiver);
}

}  // namespace tavro::async
