#pragma once
// The sentences that explain how a capture ended, for a user deciding what
// to do next: each says whether rows were lost.

#include <optional>
#include <string>

#include "helper_protocol/status_line.hpp"
#include "supervisor/exit_record.hpp"

namespace tavro::supervisor {

// The sentence for the helper's terminal line: the reason's sentence, then
// ": detail" and " (errno N)" when present. The category is not part of it.
std::string describe_stopped(const helper_protocol::Stopped& stopped);

// A terminal line written before the supervisor asked for a stop: the
// helper ended on its own, and `stopped` says why.
std::string unasked_stop_text(const helper_protocol::Stopped& stopped);

// A stop that needed SIGKILL, with or without a reaper thread.
std::string killed_text(bool reaper_used);

// An end without a terminal line and without SIGKILL: `exit` is the child's
// end as far as known (none while it runs), `sigterm_sent` whether the
// supervisor sent SIGTERM.
std::string unreported_exit_text(bool sigterm_sent, const std::optional<ExitRecord>& exit);

}  // namespace tavro::supervisor
