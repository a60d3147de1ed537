#pragma once
// Waits for the first of several branches, like a poll loop: each turn the
// branches are polled in a rotation whose first branch is drawn at random
// (then the rest in the order given, wrapping around), and the first one
// that is ready wins. Polling is what consumes: a branch that loses is not
// touched, so it stays pending and nothing it holds is lost (a queued
// message stays queued, a due tick stays due). When none is ready, every
// branch arms one shared Waker and the turn repeats once it is woken.
//
// A branch is a small handle on a primitive:
//   using value_type = ...;
//   std::optional<value_type> poll();           // take the result when ready
//   void arm(const std::shared_ptr<Waker>&);    // wake when poll may succeed
//   void disarm(const Waker*);                  // stop waking
// arm must wake at once when the branch is already ready. See on_receive,
// on_change, on_tick, on_deadline and on_cancel.
//
// Every branch is named. A select call lists its branches' names in an
// enum, in the order it passes them, and wraps each branch in its name; the
// winner is then read by name:
//
//   enum Branch : std::size_t { kCommand, kMessage, kCancel };
//   auto won = co_await select(random, branch<kCommand>(on_receive(commands)),
//                              branch<kMessage>(on_receive(messages)),
//                              branch<kCancel>(on_cancel(token)));
//   if (!won) ...;  // this coroutine was cancelled
//   switch (won->index()) {
//       case kCommand: { auto& command = std::get<kCommand>(*won); ... }
//       ...
//   }
//
// select does not compile unless the i-th branch carries the name i, so a
// branch moved without its name (or a name without its branch) fails the
// build instead of silently changing what a result means.
//
// Cancellation: each turn checks the coroutine's cancellation state before
// it polls, so a cancellation recorded while the coroutine was not waiting
// (see Waker) ends the select at its next turn even when a branch is ready
// and throw-on-cancel is off. A task that has passed its cancellation on and
// must still see something end (a call, a child task) waits for it with
// select_through_cancellation instead.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "async/cancellation_token.hpp"
#include "async/waker.hpp"

namespace tavro::async {

// Returns an index below its argument (which is at least 1). Injectable so
// that tests can fix the rotation.
using RandomSource = std::function<std::size_t(std::size_t)>;

// Uniform draws from a per-thread generator seeded from the system.
RandomSource thread_random_source();

struct SelectCancelled {};

template <typename B>
concept SelectBranch = requires(B& b, const std::shared_ptr<Waker>& waker) {
    typename B::value_type;
    { b.poll() } -> std::same_as<std::optional<typename B::value_type>>;
    b.arm(waker);
    b.disarm(waker.get());
};

// A branch with its name: the position it must have in its select call.
template <std::size_t Name, SelectBranch B>
class Named {
  public:
    using value_type = typename B::value_type;
    static constexpr std::size_t name = Name;
    explicit Named(B branch) : branch_(std::move(branch)) {}

    std::optional<value_type> poll() { return branch_.poll(); }
    void arm(const std::shared_ptr<Waker>& waker) { branch_.arm(waker); }
    void disarm(const Waker* waker) { branch_.disarm(waker); }

  private:
    B branch_;
};

template <auto Name, SelectBranch B>
Named<static_cast<std::size_t>(Name), B> branch(B b) {
    return Named<static_cast<std::size_t>(Name), B>(std::move(b));
}

// The winning branch's name is the variant's index.
template <SelectBranch... B>
using SelectResult = std::variant<typename B::value_type...>;

namespace detail {

template <typename B>
struct BranchName {
    static constexpr bool named = false;
    static constexpr std::size_t name = static_cast<std::size_t>(-1);
};
template <std::size_t Name, typename B>
struct BranchName<Named<Name, B>> {
    static constexpr bool named = true;
    static constexpr std::size_t name = Name;
};

template <typename... B, std::size_t... I>
constexpr bool named_in_order(std::index_sequence<I...>) {
    return ((BranchName<B>::named && BranchName<B>::name == I) && ...);
}

template <std::size_t I, typename R, typename Branch>
void poll_branch(std::size_t index, std::optional<R>& out, Branch& branch) {
    if (index != I || out) return;
    if (auto value = branch.poll()) out.emplace(std::in_place_index<I>, std::move(*value));
}

template <typename R, typename... B, std::size_t... I>
std::optional<R> poll_rotation(std::size_t start, std::tuple<B...>& branches,
                               std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(B);
    std::optional<R> out;
    for (std::size_t k = 0; k < n && !out; ++k) {
        const std::size_t index = (start + k) % n;
        (poll_branch<I>(index, out, std::get<I>(branches)), ...);
    }
    return out;
}

// Disarms every branch however the wait is left.
template <typename... B>
class ArmedBranches {
  public:
    ArmedBranches(std::tuple<B...>& branches, std::shared_ptr<Waker> waker)
        : branches_(branches), waker_(std::move(waker)) {
        std::apply([this](auto&... b) { (b.arm(waker_), ...); }, branches_);
    }
    ArmedBranches(const ArmedBranches&) = delete;
    ArmedBranches& operator=(const ArmedBranches&) = delete;
    ~ArmedBranches() {
        std::apply([this](auto&... b) { (b.disarm(waker_.get()), ...); }, branches_);
    }

  private:
    std::tuple<B...>& branches_;
    std::shared_ptr<Waker> waker_;
};

template <typename... B>
constexpr void check_branches() {
    static_assert(sizeof...(B) > 0, "select needs at least one branch");
    static_assert(named_in_order<B...>(std::index_sequence_for<B...>{}),
                  "every select branch is wrapped in branch<Name>, the names in the order "
                  "of the branches");
}

}  // namespace detail

// The first branch to be ready, or SelectCancelled when the coroutine is
// cancelled first (every branch then stays as it was).
template <SelectBranch... B>
asio::awaitable<std::expected<SelectResult<B...>, SelectCancelled>> select(RandomSource random,
                                                                           B... branches) {
    detail::check_branches<B...>();
    using Result = SelectResult<B...>;
    constexpr std::size_t n = sizeof...(B);
    std::tuple<B...> all(std::move(branches)...);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancellation_recorded(state)) {
            co_return std::unexpected(SelectCancelled{});
        }
        const std::size_t start = random(n) % n;
        if (auto won = detail::poll_rotation<Result>(start, all, std::index_sequence_for<B...>{})) {
            co_return std::move(*won);
        }
        auto waker = Waker::create(executor);
        detail::ArmedBranches<B...> armed(all, waker);
        if (!co_await waker->wait()) co_return std::unexpected(SelectCancelled{});
    }
}

// The first branch to be ready, whatever cancellation the coroutine has
// received or receives meanwhile; give it a branch that surely completes (a
// deadline, an end that was asked for). The caller turns throw-on-cancel
// off first; the cancellation stays recorded for its later waits.
template <SelectBranch... B>
asio::awaitable<SelectResult<B...>> select_through_cancellation(RandomSource random,
                                                                B... branches) {
    detail::check_branches<B...>();
    using Result = SelectResult<B...>;
    constexpr std::size_t n = sizeof...(B);
    std::tuple<B...> all(std::move(branches)...);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const std::size_t start = random(n) % n;
        if (auto won = detail::poll_rotation<Result>(start, all, std::index_sequence_for<B...>{})) {
            co_return std::move(*won);
        }
        auto waker = Waker::create(executor);
        detail::ArmedBranches<B...> armed(all, waker);
        co_await waker->wait_through_cancellation();
    }
}

}  // namespace tavro::async
