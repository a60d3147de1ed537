/*
 * Grants claims on bytes against a shared limit. Under the state's mutex, claim adds its bytes
 * while the held count is below the limit; otherwise it parks a waker on the waiter list and tries
 * again after each wake. Every grant owns a Held whose destructor hands the bytes back.
 */
#include "async/byte_budget.hpp"

#include <asio/this_coro.hpp>

namespace tavro::async {

namespace {

// The bytes of one claim, handed back when it is dropped.
template <typename State>
struct Held final : BudgetClaim::Granted {
    std::shared_ptr<State> state;
    std::size_t bytes;

    Held(std::shared_ptr<State> s, std::size_t b) : state(std::move(s)), bytes(b) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() override {
        std::lock_guard lock(state->mutex);
        // Waiters are woken only when a release ends the spent state: with limit 10 and 12 held,
        // dropping 3 leaves 9 and wakes them all, while dropping 1 leaves 11 and wakes none.
        const bool was_spent = state->held >= state->limit;
        state->held -= bytes;
        if (was_spent && state->held < state->limit) state->waiters.wake_all();
    }
};

}  // namespace

ByteBudget::ByteBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

std::size_t ByteBudget::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

asio::awaitable<ByteBudget::Claim> ByteBudget::claim(std::size_t bytes,
                                                     const CancellationToken* stop) {
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(state->mutex);
            if (state->held < state->limit) {
                state->held += bytes;
                co_return BudgetClaim(std::make_shared<const Held<State>>(state, bytes));
            }
            if (stop != nullptr && stop->is_cancelled()) co_return BudgetClaim();
            waker = Waker::create(executor);
            state->waiters.add(waker);
        }
        detail::WaitRegistration<State> registration(state, &State::waiters, waker.get());
        if (stop != nullptr) stop->arm(waker);
        const bool woken = co_await waker->wait();
        if (stop != nullptr) stop->disarm(waker.get());
        // A wait that ends without a wake returns no claim. A wake only reopens the loop, which
        // checks again under the lock because another claimer may have taken the room first.
        if (!woken) co_return BudgetClaim();
    }
}

}  // namespace tavro::async
