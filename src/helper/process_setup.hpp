#pragma once
// The first things the helper does to its own process, before it opens
// any descriptor or reads its arguments.

#include <expected>

#include "helper_protocol/helper_error.hpp"

namespace tavro::helper {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (the capture socket above all) lands there and gets
// status lines written into it or is taken for the liveness pipe.
std::expected<void, helper_protocol::HelperError> reopen_standard_descriptors();

// A reader that went away must make a status write fail with EPIPE, which
// is reported and survived, instead of killing the helper mid-capture. A
// supervisor starts the helper in a process group of its own, a background
// job on the terminal: under `stty tostop` a log line on stderr would stop
// it (SIGTTOU) mid-capture; ignored, the write goes through.
std::expected<void, helper_protocol::HelperError> ignore_write_signals();

// Blocks SIGINT and SIGTERM on the calling thread, so a stop requested
// during start-up waits for the run's stop triggers instead of killing the
// process.
std::expected<void, helper_protocol::HelperError> block_stop_signals();

// Whether stdin is an inherited pipe or socket: the liveness pipe of a
// supervisor, which reports the capture's failures to its own user.
bool stdin_is_liveness_pipe();

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) SIGINT and SIGTERM on the
// calling thread; the run unblocks them once its handlers are in place.
std::expected<void, helper_protocol::HelperError> change_stop_mask(int how);

}  // namespace tavro::helper
