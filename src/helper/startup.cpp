#include "helper/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/overloaded.hpp"
#include "helper/capture_startup.hpp"
#include "helper/cli.hpp"
#include "helper/process_setup.hpp"
#include "helper/startup_failure.hpp"
#include "helper/status_writer.hpp"
#include "helper/write_all.hpp"

namespace tavro::helper {

namespace {

void write_stdout(std::string_view text) {
    (void)write_all(STDOUT_FILENO, text);
}

int usage_error(std::string_view message) {
    write_stderr(fmt::format("tavro-packet-helper: {}\n\n{}\n", message, cli::usage_text()));
    return kExitUsage;
}

}  // namespace

int run_helper(int argc, const char* const* argv) {
    // First of all, before any library can start a thread that would
    // inherit an open mask: a stop during start-up is held, not fatal.
    auto blocked = block_stop_signals();
    // Before anything opens a descriptor or a status line can be written.
    if (auto reopened = reopen_standard_descriptors(); !reopened) {
        return fail_before_run(helper_protocol::StopReason::Internal, reopened.error());
    }
    if (auto ignored = ignore_write_signals(); !ignored)
        return fail_before_run(helper_protocol::StopReason::Internal, ignored.error());
    if (!blocked) return fail_before_run(helper_protocol::StopReason::Internal, blocked.error());

    auto args = cli::collect_args(argc, argv);
    if (!args) return usage_error(args.error());
    auto invocation = cli::parse(*args);
    if (!invocation) return usage_error(invocation.error());
    return std::visit(
        Overloaded{
            [](const cli::Help&) {
                write_stderr(cli::usage_text());
                return kExitOk;
            },
            [](const cli::Version&) {
                write_stdout(cli::version_banner() + "\n");
                return kExitOk;
            },
            [](const cli::Capture& capture) { return run_capture_command(capture.config); },
        },
        *invocation);
}

}  // namespace tavro::helper
