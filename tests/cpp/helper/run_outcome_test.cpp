// How the read loop's outcome and the fate of the tail make the terminal line.

#include <gtest/gtest.h>

#include "helper/loop.hpp"
#include "helper/run.hpp"

namespace {

using namespace tavro::helper;
using namespace tavro::helper::run;

// Only raw cell values 1 and 2 give SupervisorGone; 0 and the other values tried here, up to 255,
// give Signal.
TEST(RunOutcome, TheTriggerCellDecidesTheReasonOfAStop) {
    struct Case {
        std::uint8_t cell;
        tavro::helper_protocol::StopReason::Kind reason;
    };
    for (const Case& c : std::vector<Case>{{0, tavro::helper_protocol::StopReason::Signal},
                                           {1, tavro::helper_protocol::StopReason::SupervisorGone},
                                           {2, tavro::helper_protocol::StopReason::SupervisorGone},
                                           {3, tavro::helper_protocol::StopReason::Signal},
                                           {255, tavro::helper_protocol::StopReason::Signal}}) {
        StopTriggerCell cell;
        // store_raw writes the byte directly rather than through StopTrigger, so the loop can feed
        // values that may name no trigger.
        cell.store_raw(c.cell);
        // stopped() fills the reason from the cell and leaves the error empty; each case checks
        // both.
        const Outcome o = Outcome::stopped(cell);
        // int(c.cell) makes a failure print the byte as a number, since a uint8_t would stream as
        // a character.
        EXPECT_EQ(o.reason, c.reason) << int(c.cell);
        EXPECT_FALSE(o.error);
    }
}

TEST(RunOutcome, TheStoppedLineCarriesTheErrorOrTheTriggerText) {
    tavro::helper_protocol::Counters counters;
    counters.packets_read = 5;
    StopTriggerCell pipe;
    pipe.store(StopTrigger::PipeClosed);
    StopTriggerCell reparented;
    reparented.store(StopTrigger::Reparented);
    StopTriggerCell unset;

    // With no error, stopped_line takes the detail from the trigger cell: PipeClosed gives the
    // liveness-pipe text and Reparented gives kReparentedDetail. It adds no category and copies
    // the counters unchanged.
    const tavro::helper_protocol::Stopped gone = stopped_line(
        Outcome{std::nullopt, tavro::helper_protocol::StopReason::SupervisorGone}, counters, pipe);
    EXPECT_EQ(gone.detail, "the supervisor closed the liveness pipe");
    EXPECT_FALSE(gone.category);
    EXPECT_EQ(gone.counters.packets_read, 5u);
    EXPECT_EQ(
        stopped_line(Outcome{std::nullopt, tavro::helper_protocol::StopReason::SupervisorGone},
                     counters, reparented)
            .detail,
        std::string(tavro::helper_protocol::kReparentedDetail));

    // A Signal reason with an unset cell yields neither detail nor category.
    const tavro::helper_protocol::Stopped signal = stopped_line(
        Outcome{std::nullopt, tavro::helper_protocol::StopReason::Signal}, counters, unset);
    EXPECT_FALSE(signal.detail);
    EXPECT_FALSE(signal.category);

    const tavro::helper_protocol::HelperError error{tavro::helper_protocol::ErrorCategory::Internal,
                                                    5, "read failed"};
    // When the outcome carries an error, the line takes category name, errno and detail from it,
    // and the PipeClosed trigger in the cell does not replace the detail.
    const tavro::helper_protocol::Stopped failed_read =
        stopped_line(Outcome{error, tavro::helper_protocol::StopReason::ReadError}, counters, pipe);
    EXPECT_EQ(failed_read.category, "internal");
    EXPECT_EQ(failed_read.sys_errno, 5);
    EXPECT_EQ(failed_read.detail, "read failed");
}

// The lower bound holds only for a clock counting nanoseconds from the Unix epoch; a clock
// counting from boot would return a far smaller value.
TEST(RunOutcome, NowIsNanosecondsSinceTheEpoch) {
    const std::uint64_t now = now_ns();
    EXPECT_GT(now, 1'600'000'000'000'000'000ULL);
}

// At the stop the rows the agent did not get are never fewer than the
// emitted rows no stream delivered, nor than those counted lost on the way.
TEST(RunOutcome, AgentRowsLostAtTheStop) {
    struct Case {
        std::uint64_t counted, emitted, delivered, lost;
    };
    // The expected value is the larger of counted and emitted minus delivered, floored at zero.
    // For {50, 200, 100}, 200 - 100 = 100 beats 50, giving 100. For {120, 200, 100}, 100 loses to
    // 120, giving 120. For {0, 100, 150}, the difference would be negative, so the result is 0.
    const Case cases[] = {
        {0, 200, 200, 0},      // all delivered
        {0, 200, 0, 200},      // nothing delivered (no agent ever)
        {50, 200, 150, 50},    // a broken stream, tail delivered
        {50, 200, 100, 100},   // and a tail not delivered
        {120, 200, 100, 120},  // counted rows that arrived unacknowledged
        {0, 100, 150, 0},      // never below zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_rows_lost(c.counted, c.emitted, c.delivered), c.lost)
            << c.counted << " " << c.emitted << " " << c.delivered;
    }
}

// Every fate of the tail against the stop it makes: the reason, the
// category, the whole detail and whether the tail is abandoned. A read
// error's outcome shows what a confirmed tail keeps and the others replace.
TEST(RunOutcome, TheTailsFateDecidesTheStop) {
    namespace hp = tavro::helper_protocol;
    // One read-error outcome with errno 5 serves every case, so a tail fate that keeps it shows as
    // the same category, detail and errno.
    const Outcome read_error{hp::HelperError{hp::ErrorCategory::Internal, 5, "read failed"},
                             hp::StopReason::ReadError};
    struct Case {
        std::string name;
        std::optional<TailOutcome> tail;
        hp::StopReason::Kind reason;
        std::string category;
        std::string detail;
        bool abandoned;
    };
    // The URL appears quoted in every abandoned detail, and the 7 passed to tail_verdict is the
    // decoded-packet count the texts report as "all 7".
    const std::string url = "http://agent:2300";
    // The "bound fired" case passes no tail outcome at all. The 2s in its detail is not passed by
    // the test, so tail_verdict supplies it.
    const Case cases[] = {
        {"confirmed", TailOutcome::confirmed(), hp::StopReason::ReadError, "internal",
         "read failed", false},
        {"never connected", TailOutcome::never_connected(), hp::StopReason::AgentUnreachable,
         "agent_unreachable",
         "'http://agent:2300' was never reachable for the life of this capture, so all 7 decoded "
         "packets reached no consumer. Start an agent, or point the capture at one with "
         "agent_url=",
         true},
        {"unanswered", TailOutcome::unanswered(), hp::StopReason::AgentUnanswered,
         "agent_unanswered",
         "the agent at 'http://agent:2300' took the connection but answered no publish call of "
         "this capture, so all 7 decoded packets reached no consumer. Check that it serves the "
         "trace Publish method, is not overloaded and allows this client a stream",
         true},
        {"refused",
         TailOutcome::refused(
             tavro::trace_grpc::AgentRefusal{grpc::StatusCode::PERMISSION_DENIED, "bad token"}),
         hp::StopReason::AgentRefused, "agent_refused",
         "the agent at 'http://agent:2300' refused every publish call of this capture (last: "
         "PERMISSION_DENIED: bad token), so all 7 decoded packets reached no consumer. Check that "
         "it serves the trace Publish method and accepts this client",
         true},
        {"unconfirmed", TailOutcome::unconfirmed("the stream failed"),
         hp::StopReason::ShutdownTimeout, "internal",
         "the capture stopped cleanly but the trace tail was not confirmed delivered: the stream "
         "failed. Rows the publisher still held are lost.",
         true},
        {"bound fired", std::nullopt, hp::StopReason::ShutdownTimeout, "internal",
         "the trace pipeline did not finish within 2s; giving up rather than hanging. Rows still "
         "buffered when this fired are lost.",
         true},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        const TailVerdict verdict = tail_verdict(read_error, c.tail, url, 7);
        EXPECT_EQ(verdict.outcome.reason, c.reason);
        // ASSERT ends the whole test on failure, which keeps the following lines from
        // dereferencing an empty error.
        ASSERT_TRUE(verdict.outcome.error);
        EXPECT_EQ(verdict.outcome.error->category.name(), c.category);
        EXPECT_EQ(verdict.outcome.error->detail, c.detail);
        // Only the read loop's own error carries its errno.
        EXPECT_EQ(verdict.outcome.error->sys_errno.has_value(), !c.abandoned);
        EXPECT_EQ(verdict.tail_abandoned, c.abandoned);
    }
}

// agent_filter returns success holding an empty optional when no exclusion is set. It returns
// success holding a filter once addresses and a port are set, and an Internal error when the
// filter rejects the address list.
TEST(RunOutcome, AgentFilterFollowsTheExclusion) {
    CaptureConfig config;
    auto none = agent_filter(config);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The address is given in IPv4-mapped IPv6 form, and the filter accepts it.
    config.exclude_agent_addrs = {*tavro::dissect::IpAddress::parse("::ffff:127.0.0.1")};
    config.exclude_agent_port = 2300;
    auto some = agent_filter(config);
    ASSERT_TRUE(some);
    ASSERT_TRUE(*some);
    EXPECT_EQ((*some)->port(), 2300);
    config.exclude_agent_addrs = {*tavro::dissect::IpAddress::parse("0.0.0.0")};
    auto refused = agent_filter(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category.kind(), tavro::helper_protocol::ErrorCategory::Internal);
    // rfind with position 0 equal to 0 is a starts-with test, so only the fixed prefix of the
    // detail is checked.
    EXPECT_EQ(refused.error().detail.rfind(
                  "the userspace agent filter refused an address list the CLI already "
                  "accepted (",
                  0),
              0u);
}

}  // namespace
