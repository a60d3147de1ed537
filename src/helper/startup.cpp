#include "helper/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/overloaded.hpp"
#include "helper/capture_startup.hpp"
#include "helper/cli.hpp"
#include "helper/process_setup.hpp"
#include "helper/status_writer.hpp"

namespace tavro::helper {

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A failure before the run: one stderr line, then the terminal status line
// with zero counters.
int fail_before_run(StopReason reason, const HelperError& error) {
    write_stderr(fmt::format("tavro-packet-helper: {}\n", error));
    Stopped stopped;
    stopped.reason = reason;
    status::emit(StatusLine{std::move(stopped).with_error(error)});
    return kExitFailed;
}

int usage_error(std::string_view message) {
    write_stderr(fmt::format("tavro-packet-helper: {}\n\n{}\n", message, cli::kUsage));
    return kExitUsage;
}

}  // namespace

int run_helper(int argc, const char* const* argv) {
    // Before anything opens a descriptor or a status line can be written.
    if (auto reopened = reopen_standard_descriptors(); !reopened) {
        return fail_before_run(StopReason::Internal, reopened.error());
    }
    if (auto ignored = ignore_sigpipe(); !ignored)
        return fail_before_run(StopReason::Internal, ignored.error());
    if (auto blocked = block_stop_signals(); !blocked) {
        return fail_before_run(StopReason::Internal, blocked.error());
    }

    auto args = cli::collect_args(argc, argv);
    if (!args) return usage_error(args.error());
    auto invocation = cli::parse(*args);
    if (!invocation) return usage_error(invocation.error());
    return std::visit(
        Overloaded{
            [](const cli::Help&) {
                write_stderr(cli::kUsage);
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
