// The supervisor with the real tavro-packet-helper capturing on lo. Skipped
// while the helper build cannot capture yet (its capture command exits 2).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "supervisor/helper_args.hpp"
#include "supervisor/supervisor.hpp"
#include "support/log_capture.hpp"

namespace tavro::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spawns the helper on lo and waits for it to come live; null (with the
// test skipped) when this helper build cannot capture.
std::shared_ptr<Supervisor> start_on_loopback(Clock::duration* took) {
    HelperSettings s;
    s.interface = "lo";
    s.name = "supervisor-e2e";
    // Nothing listens there: the capture runs without an agent.
    s.agent_url = "grpc://127.0.0.1:9";
    const auto args = helper_args(s);
    EXPECT_TRUE(args.has_value());
    auto sup = Supervisor::spawn(TAVRO_HELPER_BINARY, *args);
    EXPECT_TRUE(sup.has_value()) << sup.error().to_string();
    if (!sup) return nullptr;
    const auto t0 = Clock::now();
    // The start budget is 5 s; the wait allows for a loaded machine.
    const StartOutcome outcome = (*sup)->wait_started(20s);
    *took = Clock::now() - t0;
    if (const auto* none = std::get_if<NoReport>(&outcome)) {
        // The stream can end a moment before the child becomes waitable.
        const auto exit = none->exit ? none->exit : (*sup)->wait_exit(10s);
        if (exit && exit->exited && exit->code == 2) return nullptr;
    }
    EXPECT_TRUE(std::holds_alternative<helper_protocol::Started>(outcome))
        << "outcome " << outcome.index();
    if (!std::holds_alternative<helper_protocol::Started>(outcome)) return nullptr;
    EXPECT_EQ(std::get<helper_protocol::Started>(outcome).interface, "lo");
    return *sup;
}

TEST(SupervisorRealHelper, StartsAndStopsWithinItsBounds) {
    Clock::duration took{};
    auto sup = start_on_loopback(&took);
    if (!sup && !HasFailure()) GTEST_SKIP() << "this helper build cannot capture yet";
    ASSERT_TRUE(sup);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(sup->is_active());

    const auto t0 = Clock::now();
    const StopOutcome outcome = sup->stop(3s);
    EXPECT_LT(Clock::now() - t0, 3s + 500ms);
    ASSERT_TRUE(std::holds_alternative<helper_protocol::Stopped>(outcome))
        << "outcome " << outcome.index();
    // The helper drains within 2 s: SIGTERM was enough.
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, false, false}));
    EXPECT_FALSE(sup->is_active());

    const auto t1 = Clock::now();
    EXPECT_TRUE(std::holds_alternative<helper_protocol::Stopped>(sup->stop(3s)));
    EXPECT_LT(Clock::now() - t1, 500ms);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, false, false}));
}

TEST(SupervisorRealHelper, SigkillOnlyAfterTheReserve) {
    test_support::LogCapture logs;
    Clock::duration took{};
    auto sup = start_on_loopback(&took);
    if (!sup && !HasFailure()) GTEST_SKIP() << "this helper build cannot capture yet";
    ASSERT_TRUE(sup);
    // A stopped process cannot act on SIGTERM; only SIGKILL ends it.
    ASSERT_EQ(::kill(sup->pid(), SIGSTOP), 0);
    const auto t0 = Clock::now();
    const StopOutcome outcome = sup->stop(3s);
    const auto elapsed = Clock::now() - t0;
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LT(elapsed, 3s + 500ms);
    ASSERT_TRUE(std::holds_alternative<Killed>(outcome));
    EXPECT_TRUE(std::get<Killed>(outcome).reaped_within_budget);
    EXPECT_EQ(logs.count("capture helper did not exit within its share of 3s; sending SIGKILL"),
              1u);
    EXPECT_EQ(sup->wait_exit(0s), (ExitRecord{false, 0, true, 9}));
}

// A stop that comes while the helper is still loading, before its own
// start-up could block the stop signals, is held for it: every trial ends
// with a terminal line, never with a death by SIGTERM.
TEST(SupervisorRealHelper, SigtermSoonAfterSpawnEndsWithAStoppedLine) {
    Clock::duration took{};
    auto probe = start_on_loopback(&took);
    if (!probe && !HasFailure()) GTEST_SKIP() << "this helper build cannot capture yet";
    ASSERT_TRUE(probe);
    (void)probe->stop(3s);

    HelperSettings s;
    s.interface = "lo";
    s.name = "supervisor-early-stop";
    s.agent_url = "grpc://127.0.0.1:9";
    const auto args = helper_args(s);
    ASSERT_TRUE(args.has_value());
    for (int round = 0; round < 2; ++round) {
        for (const auto delay : {0ms, 5ms, 10ms, 20ms, 30ms}) {
            SCOPED_TRACE(testing::Message() << "SIGTERM " << delay.count() << " ms after spawn");
            auto sup = Supervisor::spawn(TAVRO_HELPER_BINARY, *args);
            ASSERT_TRUE(sup.has_value()) << sup.error().to_string();
            if (delay > 0ms) std::this_thread::sleep_for(delay);
            const StopOutcome outcome = (*sup)->stop(3s);
            EXPECT_TRUE(std::holds_alternative<helper_protocol::Stopped>(outcome))
                << "outcome " << outcome.index() << ": " << (*sup)->exit_without_report();
            const auto exit = (*sup)->wait_exit(1s);
            ASSERT_TRUE(exit.has_value());
            EXPECT_TRUE(exit->exited) << exit->display();
            EXPECT_FALSE(exit->signalled) << exit->display();
            EXPECT_EQ((*sup)->signals_sent(), (StopFlags{true, false, false}));
        }
    }
}

}  // namespace
}  // namespace tavro::supervisor
