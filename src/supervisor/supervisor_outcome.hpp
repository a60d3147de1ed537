#pragma once
// What the supervisor hands its caller about starting and stopping one
// helper child.

#include <optional>
#include <string>
#include <variant>

#include "helper_protocol/status_line.hpp"
#include "supervisor/exit_record.hpp"

namespace tavro::supervisor {

// The status stream drifted from the protocol this build reads.
struct ReaderError {
    std::string text;
};

// Neither `started` nor `stopped` arrived: the stream ended (with the
// child's exit as far as known, or none when it still runs), or the budget
// ran out (none).
struct NoReport {
    std::optional<ExitRecord> exit;
};

// A `Stopped` here is a terminal line written during start-up.
using StartOutcome =
    std::variant<helper_protocol::Started, helper_protocol::Stopped, ReaderError, NoReport>;

// SIGKILL was needed and no terminal line was written.
struct Killed {
    // False when a background reaper thread had to take the child.
    bool reaped_within_budget;
};

// The child, or its stream, ended without a terminal line and without
// SIGKILL; the text explains it.
struct Unreported {
    std::string text;
};

using StopOutcome = std::variant<helper_protocol::Stopped, Killed, Unreported>;

// What `Supervisor::stop` did.
struct StopFlags {
    bool sigterm_sent = false;
    bool sigkill_sent = false;
    bool reaper_used = false;

    friend bool operator==(const StopFlags&, const StopFlags&) = default;
};

}  // namespace tavro::supervisor
