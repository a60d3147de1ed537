#pragma once
// Runs tasks concurrently and waits for every one of them.

#include <asio/awaitable.hpp>
#include <vector>

#include "base/error.hpp"

namespace tavro::async {

// Runs every task concurrently on the caller's executor and returns their
// results in the order given, once all have finished; none is abandoned
// while it may still hold work in flight. A task that ends with an
// exception counts as failed with the exception's text. Cancelling the
// caller cancels every task, and the call still waits for all of them; so
// does a cancellation recorded before the call, or between its waits. The
// call itself never throws for a cancellation once its tasks are spawned;
// the caller's next wait sees it.
asio::awaitable<std::vector<Status>> join_all(std::vector<asio::awaitable<Status>> tasks);

}  // namespace tavro::async
