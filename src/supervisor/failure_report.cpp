/*
 * Builds the explanation sentences for each way a capture can end. describe_stopped turns the
 * helper's stop reason, detail and errno into one sentence. unasked_stop_text, killed_text and
 * unreported_exit_text wrap it or the child's exit record in text that says whether rows were
 * lost.
 */
#include "supervisor/failure_report.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <string_view>

namespace tavro::supervisor {

namespace {

std::string_view reason_sentence(helper_protocol::StopReason reason) {
    switch (reason) {
        case helper_protocol::StopReason::Signal:
            return "stopped on a signal";
        case helper_protocol::StopReason::SupervisorGone:
            return "the helper outlived its supervisor and stopped itself";
        case helper_protocol::StopReason::OpenError:
            return "the capture could not be opened";
        case helper_protocol::StopReason::ReadError:
            return "a fatal read error on the capture socket";
        case helper_protocol::StopReason::SinkError:
            return "the trace sink failed";
        case helper_protocol::StopReason::AgentUnreachable:
            return "the capture reached no agent";
        case helper_protocol::StopReason::ShutdownTimeout:
            return "the helper's shutdown exceeded its bound";
        case helper_protocol::StopReason::Internal:
            return "the helper failed internally";
        case helper_protocol::StopReason::AgentRefused:
            return "the agent refused the capture's publish calls";
        case helper_protocol::StopReason::AgentUnanswered:
            return "the agent answered none of the capture's publish calls";
        // Unknown, and any value this switch does not list, falls to the generic sentence after
        // the switch.
        case helper_protocol::StopReason::Unknown:
            break;
    }
    return "the helper reported a stop reason this build does not know";
}

}  // namespace

std::string describe_stopped(const helper_protocol::Stopped& stopped) {
    std::string out(reason_sentence(stopped.reason));
    // Example: OpenError with detail "eth9" and errno 19 gives "the capture could not be opened:
    // eth9 (errno 19)".
    if (stopped.detail) {
        out += ": ";
        out += *stopped.detail;
    }
    if (stopped.sys_errno) out += fmt::format(" (errno {})", *stopped.sys_errno);
    return out;
}

std::string unasked_stop_text(const helper_protocol::Stopped& stopped) {
    std::string out = "the capture helper ended on its own, without being asked to stop: " +
                      describe_stopped(stopped);
    // The helper stopped on its own, so a Signal reason means the signal came from outside the
    // supervisor, and the text says so.
    if (stopped.reason == helper_protocol::StopReason::Signal) {
        out += " that did not come from this process";
    }
    return out;
}

std::string killed_text(bool reaper_used) {
    std::string out =
        "the capture helper did not exit within its shutdown budget and was killed; rows it had "
        "not yet handed to the agent are lost";
    if (reaper_used) {
        out +=
            " \u2014 it was not waitable inside the budget, so a background thread is reaping it";
    }
    return out;
}

std::string unreported_exit_text(bool sigterm_sent, const std::optional<ExitRecord>& exit) {
    // All three conditions must hold. The supervisor asked with SIGTERM, the child died of
    // SIGTERM, and no terminal line arrived, so the helper was still starting up.
    if (sigterm_sent && exit && exit->signalled && exit->signal == SIGTERM) {
        return "the capture helper was stopped before it could report: the SIGTERM landed during "
               "its startup, before its signal handler was installed, so it died on the default "
               "disposition and the capture never went live";
    }
    // With no exit record, meaning the child may still be running, the text can only say that its
    // status stream stopped.
    const std::string how = exit ? exit->display() : "stopped writing its status stream";
    return fmt::format(
        "the capture helper {} without writing a terminal status line \u2014 it died mid-capture "
        "rather than shutting down (an OOM kill and an external SIGKILL both look exactly like "
        "this), so rows it had not yet handed to the agent are lost",
        how);
}

}  // namespace tavro::supervisor
