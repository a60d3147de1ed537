#pragma once
// The status-reader thread's work: the helper's stdout, line by line, into
// the shared supervisor state.
//
// Lenient where the protocol allows: blank lines are skipped, a line that
// is not a JSON object with a string `type` is skipped with a warning (a
// generic parse that keeps the last of repeated keys, with the same
// nesting limit as the typed decoder; one warning for the first such line,
// then at most one per kUnreadableLogPeriod counting the rest, so a flood
// costs the host's logging nothing), a line of a type this build does not
// know is skipped quietly. Strict where it must be: a `started` line of
// another protocol_major, or a known line that does not decode, is a drift,
// recorded once as the capture's error. Only end of file or a read failure
// (a line that is not UTF-8 included) ends the reading.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/supervisor_state.hpp"
#include "supervisor/unique_fd.hpp"

namespace tavro::supervisor {

inline constexpr std::string_view kSupervisorLogTarget = "tavro_packet::supervisor";

inline constexpr std::chrono::seconds kUnreadableLogPeriod{5};

// The warnings of one stream's unreadable lines: the first line is logged
// with its text; later ones are counted, and reported with the last of them
// once kUnreadableLogPeriod has passed since the previous warning; `finish`
// reports those still counted when the stream ends.
class UnreadableLines {
  public:
    using Clock = std::chrono::steady_clock;
    explicit UnreadableLines(std::function<Clock::time_point()> now = &Clock::now)
        : now_(std::move(now)) {}

    void seen(std::string_view line);
    void finish();

  private:
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> last_warning_;
    std::uint64_t unreported_ = 0;
};

// Reads `stdout_fd` until end of file or a read failure, closes it, marks
// the reader done and wakes every waiter. Retries EINTR.
void read_status_stream(const std::shared_ptr<SharedState>& shared, UniqueFd stdout_fd);

// One line, its line feed and carriage return removed; `unreadable` takes
// the line if it is not a JSON object with a string `type`.
void handle_status_line(SharedState& shared, std::string_view line, UnreadableLines& unreadable);
// The same for a line on its own: an unreadable one is warned about.
void handle_status_line(SharedState& shared, std::string_view line);

// Logs a drift and records it as the reader error unless one is recorded.
void report_drift(SharedState& shared, std::string_view reason);

// The drift text for `reason`, with the command that reinstalls the helper.
std::string drift_text(std::string_view reason);

}  // namespace tavro::supervisor
