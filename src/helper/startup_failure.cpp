/*
 * Reports a start that failed before any capture ran. The error goes to stderr, and the permission
 * remediation is added only when stdin is not the supervisor's liveness pipe. A terminal stopped
 * line carrying the error then goes out, and the failure exit code is returned.
 */
#include "helper/startup_failure.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "helper/process_setup.hpp"
#include "helper/startup.hpp"
#include "helper/status_writer.hpp"
#include "helper/write_all.hpp"
#include "helper_protocol/permission_remediation.hpp"

namespace tavro::helper {

// The result of write_all is cast away: with stderr unwritable there is nowhere left to report the
// failure.
void write_stderr(std::string_view text) {
    (void)write_all(STDERR_FILENO, text);
}

int fail_before_run(helper_protocol::StopReason reason, const helper_protocol::HelperError& error) {
    write_stderr(fmt::format("tavro-packet-helper: {}\n", error));
    // A supervisor puts the remediation into the error it raises; written
    // here as well, its user would read it twice.
    if (error.is_permission_denied() && !stdin_is_liveness_pipe()) {
        write_stderr(fmt::format("\n{}\n", helper_protocol::permission_remediation(
                                               helper_protocol::kFixedInstallCommand,
                                               helper_protocol::kFixedStatusCommand)));
    }
    helper_protocol::Stopped stopped;
    stopped.reason = reason;
    status::emit(helper_protocol::StatusLine{std::move(stopped).with_error(error)});
    return kExitFailed;
}

}  // namespace tavro::helper
