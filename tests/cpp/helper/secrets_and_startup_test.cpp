// The built helper: the agent URL from the environment and its secrets kept
// out of what it prints, logging that is up before the capture opens, and a
// stats interval too long for the clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "helper/helper_process.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::StandinAgent;

// Sets an environment variable for the helpers the test starts.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// CPU time (user + system) of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Without --agent-url the URL comes from the environment; its query never
// shows in what the helper writes, here the detail of an unreachable agent.
TEST(HelperSecrets, UrlFromTheEnvironmentWithItsQueryRedacted) {
    ScopedEnv url("TAVRO_PACKET_AGENT_URL", "grpc://127.0.0.1:1/?token=s3cret");
    HelperProcess helper(
        {"capture", "--interface", "lo", "--name", "envurl", "--stats-interval", "0.2"});
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, Clock::now(), kStopBound);
    EXPECT_EQ(stopped["reason"], "agent_unreachable") << stopped.dump();
    const std::string detail = stopped.value("detail", "");
    EXPECT_NE(detail.find("'grpc://127.0.0.1:1/?***'"), std::string::npos) << detail;
    EXPECT_EQ(stopped.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(helper.stderr_text().find("s3cret"), std::string::npos) << helper.stderr_text();
}

// The agent filter's compilation is logged while the capture opens, so
// logging must be up before it.
TEST(HelperStartup, LoggingIsUpWhileTheCaptureOpens) {
    ScopedEnv log("TAVRO_PACKET_LOG", "tavro_packet_helper=debug,warn");
    HelperProcess helper({"capture", "--interface", "lo", "--name", "logfirst", "--agent-url",
                          "http://127.0.0.1:1", "--exclude-agent-addr", "127.0.0.1",
                          "--exclude-agent-port", "1"});
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    helper.signal(SIGTERM);
    (void)helper.wait_for("stopped", 20s);
    EXPECT_NE(helper.stderr_text().find("compiling the agent filter"), std::string::npos)
        << helper.stderr_text();
}

// An interval too long for the clock gives the first tick and no other: the
// loop idles (no spin) and a stop is prompt.
TEST(HelperStartup, IntervalTooLongForTheClockNeitherSpinsNorHoldsTheStop) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("longtick", agent.url(), "1e10"));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(helper.wait_for("status", 10s)) << "the first tick is due at once";
    const long before = cpu_ticks(helper.pid());
    std::this_thread::sleep_for(1s);
    const long spent = cpu_ticks(helper.pid()) - before;
    // A spinning loop burns a whole second (100 ticks); an idle one nearly
    // nothing.
    EXPECT_LT(spent, 30) << "ticks of CPU in 1 s";
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    const Json stopped = stopped_within(helper, asked, kStopBound);
    EXPECT_EQ(stopped["reason"], "signal") << stopped.dump();
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

}  // namespace
