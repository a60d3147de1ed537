#pragma once
// Runs one piece of the read loop's work against the stop token: whatever
// the work waits on (room in a full router channel, above all), a stop ends
// the wait at once and the work is given up, so that a stalled agent never
// holds a stop back. The work then unwinds through its cancelled wait.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "async/cancellation_token.hpp"

namespace tavro::helper {

// True when the work ran to its end, false when the stop came first (the
// work then did not finish).
inline asio::awaitable<bool> unless_stopped(const async::CancellationToken& stop,
                                            asio::awaitable<void> work) {
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_cancelled()) co_return false;
    auto won = co_await (std::move(work) || stop.cancelled());
    co_return won.index() == 0;
}

}  // namespace tavro::helper
