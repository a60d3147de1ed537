#pragma once
// A failure before the run has anything to drain: the error on stderr (with
// the remediation when permission was denied and no supervisor will show
// it), then the terminal status
// line with zero counters.

#include <string_view>

#include "helper_protocol/helper_error.hpp"
#include "helper_protocol/status_line.hpp"

namespace tavro::helper {

// Returns the exit code for a failed start.
int fail_before_run(helper_protocol::StopReason reason, const helper_protocol::HelperError& error);

// One message on stderr, written whole.
void write_stderr(std::string_view text);

}  // namespace tavro::helper
