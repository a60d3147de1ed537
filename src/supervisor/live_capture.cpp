/*
 * Runs one live capture through a state variant that goes from Pending to Starting to Live and
 * ends in Done, guarded by capture_mutex_. start spawns the supervisor under that lock and
 * publishes it in supervisor_cell_. It then waits for the helper's first report outside the lock,
 * so stop can run meanwhile; on_started moves to Live only if no stop took the state first. stop
 * and failed starts take the state with take_state, stop the supervisor, and record a Clean or
 * Failed outcome under error_mutex_. error() reports that outcome before falling back to the
 * supervisor's own error.
 */
#include "supervisor/live_capture.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "helper_protocol/helper_error.hpp"
#include "helper_protocol/permission_remediation.hpp"
#include "supervisor/failure_report.hpp"
#include "supervisor/helper_spawn.hpp"

namespace tavro::supervisor {

namespace {

constexpr std::string_view kLogTarget = "tavro_packet";

std::string did_not_start(std::string_view interface, std::string_view text) {
    return fmt::format("capture on {} did not start: {}", interface, text);
}

std::string no_report_text(const NoReport& no_report) {
    // With no exit, the start budget ran out while the helper was still unreported. Exit code 2 is
    // read as a rejected command line, and any other end is named through display().
    if (!no_report.exit) {
        return fmt::format("the helper produced no status line within {}",
                           duration_text(LiveCapture::kStartBudget));
    }
    if (no_report.exit->exited && no_report.exit->code == 2) {
        return fmt::format(
            "the helper rejected the invocation (exit 2); this tavro-packet and "
            "the installed helper disagree about the command line \u2014 "
            "reinstall the helper with `{}`",
            helper_protocol::kReinstallCommand);
    }
    return fmt::format("the helper {} without reporting why", no_report.exit->display());
}

}  // namespace

CaptureFailure capture_failure_from_stopped(std::string_view interface,
                                            const helper_protocol::Stopped& stopped,
                                            CapturePhase phase, RemediationSource remediation) {
    // AgentRefused takes precedence over any category. Then the permission, interface and
    // agent-unreachable categories each pick their own kind and text. Anything else reads as a
    // failed start or a failure while running, depending on the phase.
    const std::string described = describe_stopped(stopped);
    const auto category = stopped.category
                              ? helper_protocol::ErrorCategory::from_name(*stopped.category)
                              : helper_protocol::ErrorCategory::from_name("");
    // The helper's detail names the agent and its answer, as for an agent
    // that was never reached.
    if (stopped.reason == helper_protocol::StopReason::AgentRefused) {
        return {CaptureFailure::Kind::Runtime,
                fmt::format("capture on {}: {}", interface, stopped.detail.value_or(described))};
    }
    switch (category.kind()) {
        case helper_protocol::ErrorCategory::PermissionDenied:
            return {CaptureFailure::Kind::PermissionDenied,
                    fmt::format("permission denied opening a capture on {}: packet capture needs "
                                "elevated privileges. The capture helper ran but the kernel "
                                "refused it \u2014 {}\n\n{}",
                                interface, described, remediation())};
        case helper_protocol::ErrorCategory::InterfaceNotFound:
            return {CaptureFailure::Kind::InterfaceNotFound,
                    fmt::format("network interface '{}' not found \u2014 call "
                                "tavro_packet.list_interfaces() to see what is available ({})",
                                interface, described)};
        case helper_protocol::ErrorCategory::AgentUnreachable:
            return {CaptureFailure::Kind::Runtime, fmt::format("capture on {}: {}", interface,
                                                               stopped.detail.value_or(described))};
        default:
            break;
    }
    if (phase == CapturePhase::Start) {
        return {CaptureFailure::Kind::Runtime, did_not_start(interface, described)};
    }
    return {CaptureFailure::Kind::Runtime,
            fmt::format("capture on {} failed: {}", interface, described)};
}

// Only stores the request: nothing is spawned until start, and the path and arguments wait in the
// Pending state.
LiveCapture::LiveCapture(std::string interface, std::string name, std::string helper_path,
                         std::vector<std::string> args, RemediationSource remediation)
    : interface_(std::move(interface)),
      name_(std::move(name)),
      remediation_(remediation),
      state_(Pending{std::move(helper_path), std::move(args)}) {}

namespace {

std::shared_ptr<Supervisor> running_supervisor(const auto& state) {
    // Alternatives that have a supervisor member return it, chosen per alternative at compile time
    // by the requires check; every other alternative gives null.
    return std::visit(Overloaded{[](const auto& s) -> std::shared_ptr<Supervisor> {
                          if constexpr (requires { s.supervisor; }) {
                              return s.supervisor;
                          } else {
                              return nullptr;
                          }
                      }},
                      state);
}

}  // namespace

LiveCapture::~LiveCapture() {
    // Nothing else can reach an object being destroyed, so the capture lock
    // is not taken: in a forked copy it may have been held at the fork by a
    // thread that does not exist there. A copy never stops the parent's
    // helper; its supervisor only lets go of its handles.
    const std::shared_ptr<Supervisor> sup = running_supervisor(state_);
    if (sup && sup->owned_here()) sup->stop(kStopBudget);
}

LiveCapture::State LiveCapture::take_state() {
    std::lock_guard lock(capture_mutex_);
    // Swaps in Done under the lock, so of two concurrent callers only one receives the Starting or
    // Live state, and with it the supervisor.
    return std::exchange(state_, Done{});
}

std::shared_ptr<Supervisor> LiveCapture::supervisor() {
    std::lock_guard lock(cells_mutex_);
    return supervisor_cell_;
}

CaptureFailure LiveCapture::record_failure(CaptureFailure failure) {
    std::lock_guard lock(error_mutex_);
    // Only the message is kept. The failure is returned unchanged, so callers can record and
    // return in one expression.
    error_ = Failed{failure.message};
    return failure;
}

void LiveCapture::record_outcome(const helper_protocol::Stopped& stopped) {
    std::lock_guard lock(error_mutex_);
    // A signal stop is the requested end and counts as clean; any other reason keeps its
    // description for error().
    if (stopped.reason == helper_protocol::StopReason::Signal) {
        error_ = Clean{};
    } else {
        error_ = Failed{describe_stopped(stopped)};
    }
}

std::optional<CaptureFailure> LiveCapture::start() {
    std::shared_ptr<Supervisor> sup;
    {
        std::lock_guard lock(capture_mutex_);
        auto* pending = std::get_if<Pending>(&state_);
        // Only a Pending capture can start. state_ becomes Done before the spawn, so a failed
        // spawn leaves the object unable to start again.
        if (pending == nullptr) {
            return CaptureFailure{
                CaptureFailure::Kind::Runtime,
                "PacketCapture already started (or stopped) \u2014 construct a new one"};
        }
        Pending taken = std::move(*pending);
        state_ = Done{};
        // The spawn runs under capture_mutex_, so a concurrent stop waits for it and then finds
        // the Starting state.
        auto spawned = Supervisor::spawn(taken.helper_path, taken.args);
        if (!spawned) {
            // A program with capabilities this process cannot pass on: the
            // kernel's refusal is the grant's, not a fault of the helper.
            if (auto cause = exec_refusal_cause(taken.helper_path)) {
                return CaptureFailure{
                    CaptureFailure::Kind::PermissionDenied,
                    fmt::format("permission denied opening a capture on {}: the kernel refused "
                                "to run the capture helper at {} ({}): {}\n\n{}",
                                interface_, taken.helper_path, spawned.error().to_string(), *cause,
                                remediation_())};
            }
            return CaptureFailure{CaptureFailure::Kind::Runtime,
                                  fmt::format("could not run the capture helper at {}: {}",
                                              taken.helper_path, spawned.error().to_string())};
        }
        sup = std::move(*spawned);
        {
            std::lock_guard cells(cells_mutex_);
            // Published before the state becomes Starting, so counters() and error() can reach the
            // supervisor while the start is still awaited.
            supervisor_cell_ = sup;
        }
        state_ = Starting{sup};
    }

    // Awaited outside capture_mutex_. A stop called meanwhile can take the Starting state, and
    // on_started then treats the start as overtaken.
    const StartOutcome outcome = sup->wait_started(kStartBudget);
    return std::visit(
        Overloaded{
            [&](const helper_protocol::Started& started) { return on_started(sup, started); },
            [&](const helper_protocol::Stopped& stopped) -> std::optional<CaptureFailure> {
                // Stopped first, then the state is taken and the report recorded, so error()
                // afterwards gives the helper's description.
                sup->stop(kStopBudget);
                take_state();
                record_outcome(stopped);
                return capture_failure_from_stopped(interface_, stopped, CapturePhase::Start,
                                                    remediation_);
            },
            [&](const ReaderError& e) -> std::optional<CaptureFailure> {
                return start_failure(sup, e.text);
            },
            [&](const NoReport& n) -> std::optional<CaptureFailure> {
                return start_failure(sup, no_report_text(n));
            }},
        outcome);
}

std::optional<CaptureFailure> LiveCapture::on_started(const std::shared_ptr<Supervisor>& sup,
                                                      const helper_protocol::Started& started) {
    // Decided under the lock and acted on outside it. The capture goes Live only if the state is
    // still Starting and the supervisor is still active.
    enum class Seen { Live, Gone, Overtaken } seen;
    {
        std::lock_guard lock(capture_mutex_);
        if (!std::holds_alternative<Starting>(state_)) {
            seen = Seen::Overtaken;
        } else if (sup->is_active()) {
            state_ = Live{sup};
            seen = Seen::Live;
        } else {
            state_ = Done{};
            seen = Seen::Gone;
        }
    }
    switch (seen) {
        case Seen::Live: {
            {
                std::lock_guard cells(cells_mutex_);
                link_type_cell_ = started.link_type;
            }
            // Compares equal to false only for an explicit false. An absent value logs no warning
            // here and shows as "none" in the info line.
            if (started.kernel_agent_filter == false) {
                TAVRO_LOG_WARN(kLogTarget,
                               "the agent exclusion is running in libpcap's userland "
                               "interpreter, not the kernel; excluded traffic still costs kernel "
                               "ring space",
                               log::field("interface", interface_));
            }
            TAVRO_LOG_INFO(
                kLogTarget, "capture helper is live with every capability dropped",
                log::field("interface", interface_), log::field("pid", started.pid),
                log::field("ifindex", started.ifindex), log::field("link_type", started.link_type),
                log::field("kernel_agent_filter",
                           started.kernel_agent_filter
                               ? std::string(*started.kernel_agent_filter ? "true" : "false")
                               : std::string("none")));
            return std::nullopt;
        }
        case Seen::Gone: {
            const std::string message =
                fmt::format("capture on {} did not stay up: {}", interface_,
                            sup->error().value_or(
                                "it stopped immediately after reporting the capture was live"));
            // The helper may have written `started` and then only lost its
            // status stream while it keeps capturing: stop it like every
            // other failed start does.
            sup->stop(kStopBudget);
            return record_failure({CaptureFailure::Kind::Runtime, message});
        }
        // Another caller took the state while the start was awaited. The supervisor is still
        // stopped here, so the helper does not outlive the capture.
        case Seen::Overtaken:
            break;
    }
    sup->stop(kStopBudget);
    return CaptureFailure{
        CaptureFailure::Kind::Runtime,
        fmt::format("capture on {} was stopped while it was still starting", interface_)};
}

CaptureFailure LiveCapture::start_failure(const std::shared_ptr<Supervisor>& sup,
                                          std::string_view text) {
    // Stops before taking the state, so the helper is gone by the time the failure is recorded and
    // returned.
    sup->stop(kStopBudget);
    take_state();
    return record_failure({CaptureFailure::Kind::Runtime, did_not_start(interface_, text)});
}

std::optional<CaptureFailure> LiveCapture::stop() {
    // The state is taken first, so a second stop finds Done, gets no supervisor, and returns none.
    const State state = take_state();
    std::shared_ptr<Supervisor> sup = running_supervisor(state);
    if (!sup) return std::nullopt;
    if (!sup->owned_here()) {
        // A forked copy: the capture keeps running in the process that
        // started it. This copy lets go of it and says so, rather than
        // reporting a stop that did not happen.
        return CaptureFailure{
            CaptureFailure::Kind::Runtime,
            fmt::format("capture on {} was started by process {}; this process is a fork of it "
                        "and cannot stop it, so the capture keeps running there",
                        interface_, sup->owner())};
    }

    const StopOutcome outcome = sup->stop(kStopBudget);
    return std::visit(
        Overloaded{
            [&](const helper_protocol::Stopped& stopped) -> std::optional<CaptureFailure> {
                // A signal stop that the supervisor did not ask for is not a clean end: it is
                // recorded and returned as a failure.
                if (stopped.reason == helper_protocol::StopReason::Signal && sup->ended_unasked()) {
                    return record_failure({CaptureFailure::Kind::Runtime,
                                           fmt::format("capture on {} failed: {}", interface_,
                                                       unasked_stop_text(stopped))});
                }
                record_outcome(stopped);
                // A requested signal stop is the normal end and yields no failure.
                if (stopped.reason == helper_protocol::StopReason::Signal) return std::nullopt;
                return capture_failure_from_stopped(interface_, stopped, CapturePhase::Stop,
                                                    remediation_);
            },
            [&](const Killed& killed) -> std::optional<CaptureFailure> {
                std::string message = fmt::format(
                    "capture on {}: the helper did not exit within {} and was killed; rows it "
                    "had not yet handed to the agent are lost",
                    interface_, duration_text(kStopBudget));
                if (!killed.reaped_within_budget) {
                    message +=
                        " \u2014 it was not waitable inside the budget, so a background thread "
                        "is reaping it";
                }
                // A kill is returned but not recorded, so error() keeps any earlier outcome or
                // falls back to the supervisor.
                return CaptureFailure{CaptureFailure::Kind::StopTimeout, std::move(message)};
            },
            [&](const Unreported& u) -> std::optional<CaptureFailure> {
                return record_failure(
                    {CaptureFailure::Kind::Runtime,
                     fmt::format("capture on {} failed: {}", interface_, u.text)});
            }},
        outcome);
}

std::optional<std::string> LiveCapture::error() {
    {
        std::lock_guard lock(error_mutex_);
        // A recorded outcome wins, and Clean hides any supervisor error. With nothing recorded,
        // the supervisor's own error shows.
        if (std::holds_alternative<Clean>(error_)) return std::nullopt;
        if (const auto* failed = std::get_if<Failed>(&error_)) return failed->text;
    }
    if (auto sup = supervisor()) return sup->error();
    return std::nullopt;
}

bool LiveCapture::is_active() {
    std::shared_ptr<Supervisor> live;
    {
        std::lock_guard lock(capture_mutex_);
        if (const auto* l = std::get_if<Live>(&state_)) live = l->supervisor;
    }
    // A forked copy runs no capture; its view of the parent's froze at the fork.
    return live && live->owned_here() && live->is_active();
}

std::optional<std::uint16_t> LiveCapture::link_type() {
    std::lock_guard lock(cells_mutex_);
    return link_type_cell_;
}

helper_protocol::Counters LiveCapture::counters() {
    // Empty counters until a supervisor has been published.
    if (auto sup = supervisor()) return sup->counters();
    return {};
}

}  // namespace tavro::supervisor
