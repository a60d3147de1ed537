#pragma once
// Threads the supervisor runs beside the host's own: named for debuggers
// and started with every signal blocked, so that the host's signal handling
// (Python's SIGINT handler, for one) never runs on them or interrupts
// their blocking calls.

#include <functional>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace tavro::supervisor {

// Linux keeps 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameMax = 15;

// Starts `body` on a new thread named `name`, cut to kThreadNameMax bytes.
// Only a thread that could not be created is an error: a name the system
// refuses leaves the thread unnamed.
Result<std::thread> start_named_thread(std::string_view name, std::move_only_function<void()> body);

}  // namespace tavro::supervisor
