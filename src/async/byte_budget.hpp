#pragma once
// A bound on the bytes that wait somewhere (rows queued for a consumer that
// may stall): a producer claims a message's bytes before it queues the
// message, waiting while the budget is spent, and the bytes come back when
// the last share of the claim is dropped (base/budget_claim.hpp says who
// holds one and where it is dropped).
//
// A claim is granted while the bytes held are below the limit, so one claim
// may go past it and a message larger than the whole budget still passes.
// Claims and releases may come from any thread; a waiting coroutine's
// executor runs it on one thread at a time (see Waker).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "async/cancellation_token.hpp"
#include "async/waker.hpp"
#include "base/budget_claim.hpp"

namespace tavro::async {

class ByteBudget {
  public:
    // Holds its bytes until the last share is dropped.
    using Claim = BudgetClaim;

    explicit ByteBudget(std::size_t limit);

    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // A claim on `bytes` once the bytes held are below the limit; none when
    // `stop` (if given) is cancelled first, or the coroutine is (at once
    // when either already is and the budget is spent).
    asio::awaitable<Claim> claim(std::size_t bytes, const CancellationToken* stop = nullptr);

    std::size_t limit() const { return state_->limit; }
    // TEST-ONLY: the bytes the claims not yet dropped hold.
    std::size_t held() const;

  private:
    struct State {
        explicit State(std::size_t l) : limit(l) {}
        std::mutex mutex;
        const std::size_t limit;
        std::size_t held = 0;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tavro::async
