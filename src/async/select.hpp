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
// on_change, on_tick and on_cancel.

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

// The winning branch's index is the variant's index.
template <SelectBranch... B>
using SelectResult = std::variant<typename B::value_type...>;

namespace detail {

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

}  // namespace detail

// The first branch to be ready, or SelectCancelled when the wait is
// cancelled first (every branch then stays as it was).
template <SelectBranch... B>
asio::awaitable<std::expected<SelectResult<B...>, SelectCancelled>> select(RandomSource random,
                                                                           B... branches) {
    static_assert(sizeof...(B) > 0, "select needs at least one branch");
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
        if (!co_await waker->wait()) co_return std::unexpected(SelectCancelled{});
    }
}

}  // namespace tavro::async
