#include "supervisor/failure_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/duration_text.hpp"
#include "supervisor/exit_record.hpp"

namespace tavro::supervisor {
namespace {

using helper_protocol::StopReason;

helper_protocol::Stopped stopped(StopReason reason,
                                 std::optional<std::string> detail = std::nullopt,
                                 std::optional<int> err = std::nullopt) {
    helper_protocol::Stopped s;
    s.reason = reason;
    s.detail = std::move(detail);
    if (err) s.sys_errno = *err;
    return s;
}

TEST(DescribeStopped, Table) {
    const struct {
        helper_protocol::Stopped record;
        const char* want;
    } cases[] = {
        {stopped(StopReason::Signal), "stopped on a signal"},
        {stopped(StopReason::SupervisorGone, "the supervisor closed the liveness pipe"),
         "the helper outlived its supervisor and stopped itself: the supervisor closed the "
         "liveness pipe"},
        {stopped(StopReason::OpenError, "interface name is empty"),
         "the capture could not be opened: interface name is empty"},
        {stopped(StopReason::OpenError, "interface name is empty", 13),
         "the capture could not be opened: interface name is empty (errno 13)"},
        {stopped(StopReason::ReadError, std::nullopt, 5),
         "a fatal read error on the capture socket (errno 5)"},
        {stopped(StopReason::SinkError), "the trace sink failed"},
        {stopped(StopReason::AgentUnreachable), "the capture reached no agent"},
        {stopped(StopReason::AgentRefused, "PERMISSION_DENIED: bad token"),
         "the agent refused the capture's publish calls: PERMISSION_DENIED: bad token"},
        {stopped(StopReason::AgentUnanswered, "'URL' took the connection"),
         "the agent answered none of the capture's publish calls: 'URL' took the connection"},
        {stopped(StopReason::ShutdownTimeout), "the helper's shutdown exceeded its bound"},
        {stopped(StopReason::Internal, "the helper panicked; see stderr"),
         "the helper failed internally: the helper panicked; see stderr"},
        {stopped(StopReason::Unknown),
         "the helper reported a stop reason this build does not know"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(describe_stopped(c.record), c.want);
    }
    // The category never shows.
    auto with_category = stopped(StopReason::OpenError, "x");
    with_category.category = "permission_denied";
    EXPECT_EQ(describe_stopped(with_category), "the capture could not be opened: x");
}

ExitRecord exited(std::uint8_t code) {
    return ExitRecord{true, code, false, 0};
}
ExitRecord signalled(std::uint32_t sig) {
    return ExitRecord{false, 0, true, sig};
}

TEST(ExitRecord, DisplayAndWaitStatus) {
    EXPECT_EQ(exited(3).display(), "exited 3");
    EXPECT_EQ(signalled(9).display(), "was killed by signal 9");
    EXPECT_EQ(ExitRecord{}.display(), "stopped for an unknown reason");
    EXPECT_EQ(ExitRecord::from_wait_status(3 << 8), exited(3));
    EXPECT_EQ(ExitRecord::from_wait_status(9), signalled(9));
    // A stopped-state status is neither.
    EXPECT_EQ(ExitRecord::from_wait_status(0x137f), ExitRecord{});
}

TEST(EndWithoutReport, Texts) {
    const std::string kMid =
        " without writing a terminal status line \u2014 it died mid-capture rather than shutting "
        "down (an OOM kill and an external SIGKILL both look exactly like this), so rows it had "
        "not yet handed to the agent are lost";
    const std::string kEarlyTerm =
        "the capture helper was stopped before it could report: the SIGTERM landed during its "
        "startup, before its signal handler was installed, so it died on the default disposition "
        "and the capture never went live";
    const struct {
        const char* name;
        bool sigterm;
        std::optional<ExitRecord> exit;
        std::string want;
    } cases[] = {
        {"still running", false, std::nullopt,
         "the capture helper stopped writing its status stream" + kMid},
        {"exited 3", false, exited(3), "the capture helper exited 3" + kMid},
        {"outside SIGKILL", false, signalled(9),
         "the capture helper was killed by signal 9" + kMid},
        {"unknown end", true, ExitRecord{},
         "the capture helper stopped for an unknown reason" + kMid},
        {"our SIGTERM killed it", true, signalled(15), kEarlyTerm},
        {"someone else's SIGTERM", false, signalled(15),
         "the capture helper was killed by signal 15" + kMid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unreported_exit_text(c.sigterm, c.exit), c.want);
    }
    const std::string kKilled =
        "the capture helper did not exit within its shutdown budget and was killed; rows it had "
        "not "
        "yet handed to the agent are lost";
    EXPECT_EQ(killed_text(false), kKilled);
    EXPECT_EQ(killed_text(true), kKilled +
                                     " \u2014 it was not waitable inside the budget, so a "
                                     "background thread is reaping it");
}

TEST(DurationText, LargestWholeUnit) {
    using std::chrono::nanoseconds;
    const struct {
        std::int64_t ns;
        const char* want;
    } cases[] = {
        {3'000'000'000, "3s"},
        {2'500'000'000, "2.5s"},
        {100'000'000, "100ms"},
        {1'000'000, "1ms"},
        {1'500'000, "1.5ms"},
        {900'000, "900\u00b5s"},
        {1'000, "1\u00b5s"},
        {999, "999ns"},
        {0, "0ns"},
        {5'000'000'001, "5.000000001s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.want);
    }
    // The micro sign, not the Greek letter mu.
    EXPECT_EQ(duration_text(nanoseconds(900'000)), "900\xc2\xb5s");
}

}  // namespace
}  // namespace tavro::supervisor
