#pragma once
// The records of the status protocol spoken on the helper's stdout: one
// newline-delimited JSON object per line, tagged by its first key `type`.
// The helper writes them (helper/status_writer.hpp); the supervisor decodes
// them. Key names and their order are part of the protocol, so both sides
// walk the same tables below.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "decode/counters.hpp"
#include "helper_protocol/helper_error.hpp"

namespace tavro::helper_protocol {

// Why a capture ended. Numbers and names are part of the protocol.
class StopReason {
  public:
    enum Kind : std::uint8_t {
        Signal,
        SupervisorGone,
        OpenError,
        ReadError,
        SinkError,
        AgentUnreachable,
        ShutdownTimeout,
        Internal,
        // The capture reached an agent, which refused every publish call.
        AgentRefused,
        // The capture reached an agent (its connection was up), which
        // answered none of its publish calls.
        AgentUnanswered,
        // For readers: any reason text they do not know.
        Unknown,
    };

    constexpr StopReason(Kind kind) : kind_(kind) {}   // NOLINT: implicit by design
    constexpr operator Kind() const { return kind_; }  // NOLINT: usable in switch

    // "signal", "supervisor_gone", ... "internal", "agent_refused",
    // "agent_unanswered", "unknown".
    std::string_view name() const;
    // The exact, case-sensitive name; any other text is `Unknown`.
    static StopReason from_name(std::string_view name);

  private:
    Kind kind_;
};

// The two details of a `supervisor_gone` stop.
inline constexpr std::string_view kLivenessPipeClosedDetail =
    "the supervisor closed the liveness pipe";
inline constexpr std::string_view kReparentedDetail =
    "the process that started this capture is gone; it was detected by reparenting rather than by "
    "the liveness pipe, which never reached EOF";

// The `started` line: the capture is live.
struct Started {
    std::uint16_t protocol_major = 0;
    std::uint16_t protocol_minor = 0;
    std::string helper_version;
    std::uint32_t pid = 0;
    std::string interface;
    std::string name;
    std::string source;
    std::uint32_t ifindex = 0;
    std::uint16_t link_type = 0;
    std::uint32_t snaplen = 0;
    bool promiscuous = false;
    // Always written, as null when not known (this helper never knows).
    std::optional<bool> kernel_agent_filter;

    // The protocol and helper versions and this process's id; the rest empty.
    static Started at_current_version();

    friend bool operator==(const Started&, const Started&) = default;
};

// The running totals of a `status` line, also carried by `stopped`: every
// counter of decode/counters.hpp, whose table gives the line's keys and order.
using Counters = decode::CounterSet<std::uint64_t, decode::CounterView::StatusLine>;

// The counters in line order.
inline constexpr const auto& kCounterFields = decode::kCounterFields<Counters>;

// The terminal `stopped` line. Absent optionals are left out of the line,
// never written as null.
struct Stopped {
    StopReason reason = StopReason::Internal;
    // An `ErrorCategory` name as written; `ErrorCategory::from_name` maps it.
    std::optional<std::string> category;
    std::optional<std::int32_t> sys_errno;
    std::optional<std::string> detail;
    Counters counters;

    // Takes the error's category name, errno and detail.
    Stopped with_error(const HelperError& error) &&;
    // Replaces the detail.
    Stopped with_detail(std::string detail) &&;

    friend bool operator==(const Stopped&, const Stopped&) = default;
};

// Values of the `type` key.
inline constexpr std::string_view kStartedType = "started";
inline constexpr std::string_view kStatusType = "status";
inline constexpr std::string_view kStoppedType = "stopped";

// One status line: `started`, `status` (the counters) or `stopped`.
struct StatusLine {
    std::variant<Started, Counters, Stopped> value;

    // The `type` key of this kind of line.
    std::string_view type() const;

    // Strict typed decoding of one line as the supervisor reads it (a
    // trailing line feed may be included): unknown members are skipped,
    // but another kind of value, an out-of-range integer, a repeated or a
    // missing required member fails the line. Defined in
    // status_line_decode.cpp.
    static Result<StatusLine> decode(std::string_view line);

    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

}  // namespace tavro::helper_protocol
