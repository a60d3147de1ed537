#pragma once
// What the status reader learns about one helper child, shared between the
// reader thread and the callers that wait on and query it.
//
// Every access takes `mutex`; the reader holds it only to store one decoded
// line or the end of the stream. `changed` is broadcast for a `started` or
// `stopped` line, a drift and the end of the stream, never for `status`
// lines. The state only grows: lines of one type replace earlier ones, the
// reader error is set at most once, `reader_done` once.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "helper_protocol/status_line.hpp"

namespace tavro::supervisor {

struct SupervisorState {
    std::optional<helper_protocol::Started> started;
    // The first drift text; later ones are dropped.
    std::optional<std::string> reader_error;
    std::optional<helper_protocol::Stopped> stopped;
    // From each `status` line until a `stopped` line, then from that line.
    helper_protocol::Counters counters;
    bool reader_done = false;
    // Set once the supervisor begins to stop the helper.
    bool stop_requested = false;
    // The `stopped` line arrived before any stop was requested: the helper
    // ended on its own (an outside signal).
    bool stopped_unasked = false;
};

// Owned jointly by the supervisor and its reader thread, so a detached
// reader keeps it alive after the supervisor is gone.
struct SharedState {
    std::mutex mutex;
    std::condition_variable changed;
    SupervisorState state;
    // Set as the reader thread's last act, after `reader_done`: joining it
    // then cannot block.
    std::atomic<bool> reader_finished{false};
};

}  // namespace tavro::supervisor
