// The built helper under a flood of lo traffic against agents that push
// back: one that stops reading but keeps the stream open, and one whose
// replies are near the message limit. These run alone (RUN_SERIAL): a flood
// on lo reaches every other live capture on the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper_serial/counting_agent.hpp"
#include "helper_serial/lo_flood.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::Records;
using tavro::trace_grpc::test_support::StandinAgent;

// A sanitized build's shadow memory and slower code say nothing of the
// helper's memory or of what it keeps up with.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The CPUs this process may run on, which its children inherit.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The process's peak resident set, in MiB.
double peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// An agent that reads a few requests and then nothing, while its connection
// stays up: one WARN names the stall before the stop, the rows held for it
// stay within their byte budget, and the stop keeps its bound.
TEST(AgentPressure, AStalledAgentIsWarnedOfAndHoldsMemoryWithinItsBound) {
    for (const int rate : {20000, 100000}) {
        SCOPED_TRACE(rate);
        // No packet rows recorded: written out as JSON on a busy core they
        // slowed the agent's five requests by seconds.
        StandinAgent agent({"--mode", "stall:5", "--row-ports", "1"});
        ASSERT_NE(agent.port(), 0);
        HelperProcess helper(args_for("stalled", agent.url(), "1"));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        const auto started = Clock::now();
        Flood flood(rate, 20.0);
        const std::string warn = "has taken nothing for ";
        // The stall begins once the transport takes no more: the agent's
        // five requests, then what its socket and HTTP/2 windows hold,
        // which takes a busy machine's helper longer to fill. The rows then
        // back up to the capture, whose loop waits for room a whole status
        // interval: from then the WARN is due within its 10 s bound. Only
        // once the agent has stopped reading: before, a busy agent's slow
        // reads back the rows up as well, and each is progress.
        bool agent_stalled = false;
        std::optional<std::uint64_t> stalled_ns;
        std::optional<Clock::time_point> backed_up;
        for (auto until = started + 25s;
             helper.stderr_text().find(warn) == std::string::npos && Clock::now() < until;) {
            const auto status = helper.wait_for("status", 500ms);
            if (!status || backed_up) continue;
            agent_stalled =
                agent_stalled ||
                agent.wait_for([](const Records& r) { return of_event(r, "request").size() >= 5; },
                               0ms);
            if (!agent_stalled) continue;
            const auto now_ns = status->value("emit_stall_ns", std::uint64_t{0});
            if (stalled_ns && now_ns - *stalled_ns > 900'000'000) {
                backed_up = Clock::now();
                until = *backed_up + 10s + kSlack;
            }
            stalled_ns = now_ns;
        }
        EXPECT_NE(helper.stderr_text().find(warn), std::string::npos)
            << (agent_stalled ? "" : "the agent never took its five requests\n")
            << (backed_up ? "" : "the rows never backed up to the capture\n")
            << helper.stderr_text();
        flood.wait();
        if (!kSanitized) {
            EXPECT_LE(peak_rss_mib(helper.pid()), 96.0);
        }
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], "shutdown_timeout") << stopped.dump();
        const std::string err = helper.stderr_text();
        EXPECT_EQ(err.find(warn), err.rfind(warn)) << "one WARN per stall";
    }
}

// An agent that stops reading for longer than the stall bound and then
// takes everything: the WARN of the stall, then, within 2 s of its reading
// again and at the default log level, the INFO that it takes requests again.
TEST(AgentPressure, AnAgentPausingPastTheStallBoundIsWarnedOfThenSaidToMoveAgain) {
    if (kSanitized) {
        // Whether the transport fills within the pause, and the INFO's 2 s,
        // are the timing of a helper that keeps up with the flood; the
        // stall watch's paths run sanitized in PublishClient's own test.
        GTEST_SKIP() << "a sanitized helper does not keep up with the flood";
    }
    // No packet rows recorded: the test polls the records for the resume,
    // and the flood's rows, written out as JSON, grew them to some 400 MB,
    // each poll parsing them all again; a sanitized build took minutes per
    // poll, long past every bound here.
    StandinAgent agent({"--mode", "pause:5", "--pause", "14", "--row-ports", "1"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("pausing", agent.url(), "1"));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    // More rows than the transport takes in while the agent does not read.
    Flood flood(20000, 16.0);
    ASSERT_TRUE(
        agent.wait_for([](const Records& r) { return !of_event(r, "resume").empty(); }, 40s));
    const auto resumed = Clock::now();
    const std::string moving = "takes requests again after ";
    helper.wait_for_stderr(moving, 5s);
    EXPECT_LT(Clock::now() - resumed, 2s) << "the INFO came late or not at all";
    flood.wait();
    helper.signal(SIGTERM);
    ASSERT_TRUE(helper.wait_for("stopped", 15s)) << helper.stderr_text();
    helper.wait_exit(10s);
    const std::string err = helper.stderr_text();
    const std::string warn = "has taken nothing for ";
    ASSERT_NE(err.find(warn), std::string::npos) << err;
    EXPECT_EQ(err.find(warn), err.rfind(warn)) << "one WARN per stall";
    const std::string info =
        " INFO tavro_packet_helper::output: the agent at '" + agent.url() + "' " + moving;
    ASSERT_NE(err.find(info), std::string::npos) << err;
    EXPECT_EQ(err.find(info), err.rfind(info)) << err;
    EXPECT_LT(err.find(warn), err.find(info)) << err;
}

// Replies whose last_error is near the message limit cost the read loop
// only their counts: the helper captures (next to) as much as it does with
// ordinary replies, and it stops within its bound. Before, up to 32 such
// replies were queued for the loop, each decoded whole.
TEST(AgentPressure, RepliesNearTheMessageLimitCostTheCaptureNothing) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitized helper does not keep up with the rate";
    }
    constexpr int kRate = 150000;
    constexpr std::uint64_t kSent = static_cast<std::uint64_t>(kRate) * 5;
    struct Capture {
        std::uint64_t read;
        std::uint64_t drops;
    };
    std::optional<Capture> without;
    const struct {
        const char* name;
        std::vector<std::string> agent_args;
    } cases[] = {
        {"ordinary replies", {}},
        {"replies near the limit",
         {"--error-bytes", std::to_string(99u << 20), "--error-every", "50"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        HelperProcess helper(
            args_for("replies", "http://127.0.0.1:" + std::to_string(agent.port()), "1"));
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        Flood(kRate, 5.0).wait();
        const double peak_rss = peak_rss_mib(helper.pid());
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        EXPECT_EQ(stopped["reason"], "signal") << stopped.dump() << helper.stderr_text();
        const Capture now{stopped.value("packets_read", std::uint64_t{0}),
                          stopped.value("kernel_drops", std::uint64_t{0})};
        if (!without) {
            without = now;
            // The same flood with ordinary replies tells what this machine
            // captures at the rate: all of it when it has the cores.
            if (now.drops == 0) {
                EXPECT_GE(now.read, kSent * 9 / 10) << stopped.dump();
            } else {
                std::cerr << "[ note ] " << now.drops << " kernel drops without long replies: "
                          << "the machine is too busy for the rate; compared with that run\n";
                EXPECT_GT(now.read, 0u) << stopped.dump();
            }
            continue;
        }
        // One reply's bytes at a time: well under the three that the old
        // read-ahead queued by now (380 MiB and more).
        EXPECT_LE(peak_rss, 320.0);
        // The transport still takes in each reply's bytes on gRPC's threads
        // beside the capture's, which costs some drops: from a few per
        // thousand to several per hundred by the machine (3 to 8 per hundred
        // on a quiet 8-core VM, up to a fifth on two busy cores, where those
        // threads take the capture's core). The share is the benchmark's to
        // measure (bench/stalled_agent_bench.py); here only a gross bound: a
        // loop that stops taking frames while replies come in. The peak RSS
        // above is what tells one reply at a time from replies queued for
        // the loop.
        if (without->drops == 0 && usable_cpus() >= 4) {
            EXPECT_GE(now.read, kSent * 9 / 10) << stopped.dump();
            EXPECT_LE(now.drops, now.read / 5) << stopped.dump();
        } else {
            // Too few cores, or too busy ones, to take the replies in beside
            // the capture at no cost, by a share that varies from run to run
            // with what else runs; the same gross bound against the run with
            // ordinary replies.
            EXPECT_GE(now.read, without->read / 2) << stopped.dump();
        }
    }
}

}  // namespace
