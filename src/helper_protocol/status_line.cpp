/*
 * Holds the name tables and small constructors behind the status-line records. StopReason converts
 * between its Kind and the wire name through one array indexed by Kind.
 * Started::at_current_version fills in this build's protocol and helper versions and the process
 * id, and the rvalue Stopped builders chain onto a temporary. StatusLine::type picks the `type`
 * tag from whichever variant alternative is held.
 */
#include "helper_protocol/status_line.hpp"

#include <unistd.h>

#include "base/overloaded.hpp"
#include "helper_protocol/protocol_version.hpp"

namespace tavro::helper_protocol {

namespace {

// The entries must stay in Kind's enumerator order, because name() indexes the array with kind_.
// Its size of Unknown + 1 gives every Kind, Unknown included, an entry.
constexpr std::array<std::string_view, StopReason::Unknown + 1> kReasonNames = {
    "signal",        "supervisor_gone",   "open_error",       "read_error",
    "sink_error",    "agent_unreachable", "shutdown_timeout", "internal",
    "agent_refused", "agent_unanswered",  "unknown",
};

}  // namespace

std::string_view StopReason::name() const {
    return kReasonNames[kind_];
}

// The scan stops one entry short of the end, so the text "unknown" finds no match and reaches the
// Unknown fallback like any unrecognised name.
StopReason StopReason::from_name(std::string_view name) {
    // "unknown" itself is not a name a helper writes, so it maps like any
    // other unknown text.
    for (std::size_t i = 0; i + 1 < kReasonNames.size(); ++i) {
        if (name == kReasonNames[i]) return StopReason(static_cast<Kind>(i));
    }
    return StopReason(Unknown);
}

Started Started::at_current_version() {
    Started s;
    s.protocol_major = kProtocolMajor;
    s.protocol_minor = kProtocolMinor;
    s.helper_version = std::string(kHelperVersion);
    s.pid = static_cast<std::uint32_t>(::getpid());
    return s;
}

// Both builders are rvalue-qualified and move *this out, for use on a temporary such as
// `Stopped{...}.with_error(e)`. Any detail set before is replaced by the error's detail.
Stopped Stopped::with_error(const HelperError& error) && {
    category = std::string(error.category.name());
    sys_errno = error.sys_errno;
    detail = error.detail;
    return std::move(*this);
}

Stopped Stopped::with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
}

// The lambdas for the three alternatives must cover every variant member, so adding a record kind
// to the variant without a lambda here fails to compile.
std::string_view StatusLine::type() const {
    return std::visit(Overloaded{
                          [](const Started&) { return kStartedType; },
                          [](const Counters&) { return kStatusType; },
                          [](const Stopped&) { return kStoppedType; },
                      },
                      value);
}

}  // namespace tavro::helper_protocol
