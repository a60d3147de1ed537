#include "helper/capture_startup.hpp"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "helper/capture.hpp"
#include "helper/privileges.hpp"
#include "helper/run.hpp"
#include "helper/startup.hpp"
#include "helper/startup_failure.hpp"
#include "helper/status_writer.hpp"
#include "helper_protocol/log_targets.hpp"
#include "helper_protocol/permission_remediation.hpp"

namespace tavro::helper {

namespace {

constexpr std::string_view kTarget = "tavro_packet_helper";
constexpr std::string_view kDefaultLogDirectives = "tavro_packet_helper=info,warn";
void log_effective_user() {
    const uid_t euid = ::geteuid();
    if (euid == 0) {
        TAVRO_LOG_WARN(kTarget, fmt::format("running as root: the capabilities are dropped once "
                                            "the capture is open, but the dissector still runs "
                                            "as root (uid 0 owns root's files) for this capture; "
                                            "grant capture to the {} group with install-helper "
                                            "and capture as a member instead",
                                            helper_protocol::kCaptureGroup));
    } else {
        TAVRO_LOG_DEBUG(kTarget,
                        "capabilities dropped once the capture was open; capture continues as "
                        "this user",
                        log::field("euid", euid));
    }
}

// gRPC's own log records, into the same log under the target "grpc".
// gRPC's own lines go to DEBUG whatever their severity: it logs an ERROR on
// every retry of a failed handshake (a TLS/plaintext mismatch gave one per
// retry), while the publish client says once, at WARN, what went wrong and
// what it cost.
void forward_grpc_log(gpr_log_func_args* args) {
    const std::string_view file = args->file != nullptr ? args->file : "";
    TAVRO_LOG(log::Level::Debug, "grpc", args->message != nullptr ? args->message : "",
              log::field("file", file), log::field("line", args->line));
}

int panicked(std::string_view report) {
    write_stderr(fmt::format("{}\ntavro-packet-helper: panicked\n", report));
    helper_protocol::Stopped stopped;
    stopped.reason = helper_protocol::StopReason::Internal;
    stopped.detail = "the helper panicked; see stderr";
    status::emit(helper_protocol::StatusLine{std::move(stopped)});
    return kExitFailed;
}

// After the terminal line nothing may outlive the stop bound: no task,
// publisher or gRPC thread is waited for, no library teardown runs.
[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

int run_capture_command(const CaptureConfig& config) {
    // Logging first, so that opening the capture can log (the agent
    // filter's compilation); its failure is still reported on stderr and in
    // a `stopped` line, not through the log.
    log::init_stderr_from_env(helper_protocol::kLogEnv, kDefaultLogDirectives,
                              helper_protocol::kLogTargets);
    gpr_set_log_function(forward_grpc_log);

    auto opened = capture::open_capture(config);
    if (!opened) return fail_before_run(helper_protocol::StopReason::OpenError, opened.error());
    // Before the first frame is read: from here on the helper parses input
    // from the network, and needs no privilege for that.
    if (auto dropped = drop_privileges(); !dropped) {
        return fail_before_run(helper_protocol::StopReason::Internal, dropped.error());
    }
    // Fail closed on a thread that holds what the drop took from this one.
    if (auto checked = check_every_task_dropped(); !checked) {
        return fail_before_run(helper_protocol::StopReason::Internal, checked.error());
    }

    log_effective_user();
    const pid_t startup_ppid = run::parent_pid();

    std::unique_ptr<asio::io_context> ctx;
    try {
        ctx = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        return fail_before_run(
            helper_protocol::StopReason::Internal,
            helper_protocol::HelperError{helper_protocol::ErrorCategory::Internal, std::nullopt,
                                         fmt::format("build the capture runtime: {}", e.what())});
    }

    std::optional<run::Outcome> outcome;
    std::exception_ptr escaped;
    try {
        // Released never: the process leaves with _exit, before any static
        // destructor runs.
        static const auto keep = std::make_shared<run::RunResources>();
        asio::co_spawn(*ctx, run::run(config, std::move(*opened), startup_ppid, keep),
                       [&](std::exception_ptr error, run::Outcome result) {
                           escaped = error;
                           if (!error) outcome = std::move(result);
                           // Tasks left behind (an abandoned drain, the
                           // publisher) must not hold the process.
                           ctx->stop();
                       });
        ctx->run();
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped || !outcome) {
        std::string report = "the capture run ended without an outcome";
        try {
            if (escaped) std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            report = fmt::format("panic: {}", e.what());
        } catch (...) {
            report = "panic: an exception of unknown type";
        }
        leave(panicked(report));
    }
    leave(outcome->reason == helper_protocol::StopReason::Signal ? kExitOk : kExitFailed);
}

}  // namespace tavro::helper
