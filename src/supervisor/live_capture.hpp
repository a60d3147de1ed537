#pragma once
// The life of one live capture behind Python's PacketCapture: a ready
// helper command line (Pending), a spawned helper waiting to report
// (Starting), a running capture (Live), and the end (Done), with every way
// it can fail turned into one fixed, actionable message.
//
// Threads: any method may be called from any thread, concurrently. The
// capture lock guards the state and is held only for its checks, the
// take-out and the spawn, never during a wait; the error lock guards the
// recorded error; the supervisor and link-type cells are written once. No
// method touches Python: the caller releases the interpreter lock around
// the blocking ones (start, stop), and the remediation text is asked for
// through a function that takes the lock itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper_protocol/status_line.hpp"
#include "helper_protocol/stop_bounds.hpp"
#include "supervisor/supervisor.hpp"

namespace tavro::supervisor {

// A failure for Python to raise: the kind picks the exception type.
struct CaptureFailure {
    enum class Kind { Runtime, PermissionDenied, InterfaceNotFound, StopTimeout };
    Kind kind = Kind::Runtime;
    std::string message;

    friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

using RemediationSource = std::string (*)();

enum class CapturePhase { Start, Stop };

// The failure for a capture that ended with a terminal line, chosen by the
// line's category.
CaptureFailure capture_failure_from_stopped(std::string_view interface,
                                            const helper_protocol::Stopped& stopped,
                                            CapturePhase phase, RemediationSource remediation);

class LiveCapture {
  public:
    static constexpr std::chrono::seconds kStartBudget{5};
    static constexpr std::chrono::seconds kStopBudget = helper_protocol::kStopBudget;

    LiveCapture(std::string interface, std::string name, std::string helper_path,
                std::vector<std::string> args, RemediationSource remediation);
    // Stops a helper still starting or live (3 s); in a forked copy of the
    // process that started it, only lets go of it.
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Spawns the helper and waits up to 5 s for it to report the capture
    // live; every other outcome stops the helper and is the failure.
    std::optional<CaptureFailure> start();
    // Ends a starting or live capture within 3 s; nothing for a capture
    // that never started or already ended. In a forked copy of the process
    // that started it, lets go of the capture without signalling and
    // answers a failure: the capture keeps running in that process.
    std::optional<CaptureFailure> stop();

    // Why the capture ended, if abnormally; none while running and after a
    // clean stop.
    std::optional<std::string> error();
    // False in a forked copy of the process that started the capture.
    bool is_active();
    std::optional<std::uint16_t> link_type();
    // The last counters; zeros before the first status line.
    helper_protocol::Counters counters();

    const std::string& interface() const { return interface_; }
    const std::string& name() const { return name_; }

  private:
    struct Pending {
        std::string helper_path;
        std::vector<std::string> args;
    };
    struct Starting {
        std::shared_ptr<Supervisor> supervisor;
    };
    struct Live {
        std::shared_ptr<Supervisor> supervisor;
    };
    struct Done {};
    using State = std::variant<Pending, Starting, Live, Done>;

    struct NotRecorded {};
    struct Clean {};
    struct Failed {
        std::string text;
    };
    using ErrorSlot = std::variant<NotRecorded, Clean, Failed>;

    std::optional<CaptureFailure> on_started(const std::shared_ptr<Supervisor>& supervisor,
                                             const helper_protocol::Started& started);
    // Stops the helper, ends the state and records "did not start".
    CaptureFailure start_failure(const std::shared_ptr<Supervisor>& supervisor,
                                 std::string_view text);
    State take_state();
    std::shared_ptr<Supervisor> supervisor();
    CaptureFailure record_failure(CaptureFailure failure);
    void record_outcome(const helper_protocol::Stopped& stopped);

    const std::string interface_;
    const std::string name_;
    const RemediationSource remediation_;

    std::mutex capture_mutex_;
    State state_;

    std::mutex cells_mutex_;
    std::shared_ptr<Supervisor> supervisor_cell_;
    std::optional<std::uint16_t> link_type_cell_;

    std::mutex error_mutex_;
    ErrorSlot error_;
};

}  // namespace tavro::supervisor
