/*
 * Checks the helper protocol's error and stop vocabulary: how a HelperError renders as text, how
 * ErrorCategory and StopReason map to and from their wire names, and how a Stopped record takes
 * over an error's fields. Names are compared as exact strings, so renaming a category or reason
 * breaks these tests. An unknown category name survives a round trip as Other with its text kept,
 * while any unknown stop reason collapses to Unknown.
 */
#include "helper_protocol/helper_error.hpp"

#include <gtest/gtest.h>

#include "helper_protocol/status_line.hpp"

namespace tavro::helper_protocol {
namespace {

// The text is "category: detail"; once sys_errno is set, fmt formatting appends " (errno N)".
TEST(HelperError, DisplaysCategoryDetailAndErrno) {
    HelperError e{ErrorCategory::BadRequest, std::nullopt, "interface name is empty"};
    EXPECT_EQ(e.to_string(), "bad_request: interface name is empty");
    e.sys_errno = 13;
    EXPECT_EQ(fmt::format("{}", e), "bad_request: interface name is empty (errno 13)");
    // Being a permission error follows the category alone: errno 13 here does not make it one, and
    // errno 1 below does not stop one.
    EXPECT_FALSE(e.is_permission_denied());
    EXPECT_TRUE((HelperError{ErrorCategory::PermissionDenied, 1, "x"}.is_permission_denied()));
}

TEST(ErrorCategory, NamesRoundTripAndUnknownNamesAreKept) {
    const std::pair<ErrorCategory::Kind, std::string_view> cases[] = {
        {ErrorCategory::PermissionDenied, "permission_denied"},
        {ErrorCategory::InterfaceNotFound, "interface_not_found"},
        {ErrorCategory::UnsupportedInterface, "unsupported_interface"},
        {ErrorCategory::BadRequest, "bad_request"},
        {ErrorCategory::AgentUnreachable, "agent_unreachable"},
        {ErrorCategory::Internal, "internal"},
        {ErrorCategory::InterfaceGone, "interface_gone"},
        {ErrorCategory::AgentRefused, "agent_refused"},
        {ErrorCategory::AgentUnanswered, "agent_unanswered"},
    };
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(ErrorCategory(kind).name(), name);
        EXPECT_EQ(ErrorCategory::from_name(std::string(name)).kind(), kind) << name;
    }
    // Matching is case-sensitive, so "Internal" is not internal; even the empty name is kept as
    // Other rather than rejected.
    for (const std::string other : {"quota", "Internal", ""}) {
        const ErrorCategory c = ErrorCategory::from_name(other);
        EXPECT_EQ(c.kind(), ErrorCategory::Other);
        EXPECT_EQ(c.name(), other);
    }
    // An Other category prints its kept name, so to_string reads just like a known one.
    HelperError quota{ErrorCategory::from_name("quota"), std::nullopt, "over"};
    EXPECT_EQ(quota.to_string(), "quota: over");
}

TEST(StopReason, NamesRoundTripAndUnknownTextIsUnknown) {
    const std::string_view names[] = {"signal",           "supervisor_gone", "open_error",
                                      "read_error",       "sink_error",      "agent_unreachable",
                                      "shutdown_timeout", "internal",        "agent_refused",
                                      "agent_unanswered"};
    // Each name's index must equal the enum's integer value, so this array has to stay in the
    // enum's order.
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const StopReason r = StopReason::from_name(names[i]);
        EXPECT_EQ(static_cast<int>(r), static_cast<int>(i));
        EXPECT_EQ(r.name(), names[i]);
    }
    // Only exact lowercase names parse; "unknown" itself maps to Unknown, so Unknown round-trips
    // through its own name.
    for (std::string_view other : {"exploded", "unknown", "", "Signal"}) {
        EXPECT_EQ(StopReason::from_name(other), StopReason::Unknown) << other;
    }
    EXPECT_EQ(StopReason(StopReason::Unknown).name(), "unknown");
}

TEST(Stopped, WithErrorCopiesCategoryErrnoAndDetail) {
    Stopped s;
    s.reason = StopReason::OpenError;
    s.counters.packets_read = 3;
    // with_error keeps the reason and counters already set and takes the error's category name,
    // errno and detail; with_detail then replaces only the detail, here on a copy.
    const Stopped out =
        std::move(s).with_error(HelperError{ErrorCategory::PermissionDenied, 13, "no access"});
    EXPECT_EQ(out.category, "permission_denied");
    EXPECT_EQ(out.sys_errno, 13);
    EXPECT_EQ(out.detail, "no access");
    EXPECT_EQ(out.counters.packets_read, 3u);
    EXPECT_EQ(Stopped(out).with_detail("other").detail, "other");
}

}  // namespace
}  // namespace tavro::helper_protocol
