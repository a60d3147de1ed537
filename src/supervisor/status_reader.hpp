#pragma once
// The status-reader thread's work: the helper's stdout, line by line, into
// the shared supervisor state.
//
// Lenient where the protocol allows: blank lines are skipped, a line that
// is not a JSON object with a string `type` is skipped with a warning (a
// generic parse that keeps the last of repeated keys, with the same
// nesting limit as the typed decoder), a line of a type this build does not
// know is skipped quietly. Strict where it must be: a `started` line of
// another protocol_major, or a known line that does not decode, is a drift,
// recorded once as the capture's error. Only end of file or a read failure
// (a line that is not UTF-8 included) ends the reading.

#include <memory>
#include <string>
#include <string_view>

#include "supervisor/supervisor_state.hpp"
#include "supervisor/unique_fd.hpp"

namespace tavro::supervisor {

inline constexpr std::string_view kSupervisorLogTarget = "tavro_packet::supervisor";

// Reads `stdout_fd` until end of file or a read failure, closes it, marks
// the reader done and wakes every waiter. Retries EINTR.
void read_status_stream(const std::shared_ptr<SharedState>& shared, UniqueFd stdout_fd);

// One line, its line feed and carriage return removed.
void handle_status_line(SharedState& shared, std::string_view line);

// Logs a drift and records it as the reader error unless one is recorded.
void report_drift(SharedState& shared, std::string_view reason);

// The drift text for `reason`, with the command that reinstalls the helper.
std::string drift_text(std::string_view reason);

}  // namespace tavro::supervisor
