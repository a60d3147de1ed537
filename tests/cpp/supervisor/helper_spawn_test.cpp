// Starting the helper process: the signal mask it starts with (and the
// real helper's stop right after spawn), and where an agent URL holding a
// secret goes.

#include "supervisor/helper_spawn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro::supervisor {
namespace {

// Everything the child writes, then its exit status.
std::string output_of(SpawnedHelper& child) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child.stdout_read.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return out;
}

// SIGINT and SIGTERM start blocked, nothing else: a stop in the helper's
// first milliseconds is held for its start-up instead of killing it.

// A program whose file capabilities carry the effective flag is refused by
// the kernel when the bounding set lacks one of them: the cause names
// what it carries and what is lacking, and nothing else is such a refusal.
TEST(ExecRefusalCause, NamesTheCapabilitiesOutsideTheBoundingSet) {
    constexpr std::uint64_t kRaw = std::uint64_t{1} << 13;
    constexpr std::uint64_t kAdmin = std::uint64_t{1} << 12;
    constexpr std::uint64_t kAll = (std::uint64_t{1} << 41) - 1;
    EXPECT_EQ(exec_refusal_cause(kRaw | kAdmin, true, kAll), std::nullopt);
    EXPECT_EQ(exec_refusal_cause(kRaw | kAdmin, false, kAll & ~kRaw), std::nullopt);
    EXPECT_EQ(exec_refusal_cause(0, true, 0), std::nullopt);
    EXPECT_EQ(exec_refusal_cause(kRaw | kAdmin, true, kAll & ~kRaw),
              "the program carries the file capabilities cap_net_admin,cap_net_raw and this "
              "process's capability bounding set lacks cap_net_raw (a container or a service that "
              "drops them), so the kernel refuses to run it; capture from a process whose "
              "bounding set keeps them");
    const auto both = exec_refusal_cause(kRaw | kAdmin | (std::uint64_t{1} << 39), true, 0);
    ASSERT_TRUE(both.has_value());
    EXPECT_NE(both->find("lacks cap_net_admin,cap_net_raw and capabilities 0x8000000000 "),
              std::string::npos)
        << *both;
    // A file with no capabilities at all is no such program.
    EXPECT_EQ(exec_refusal_cause(std::string("/bin/sh")), std::nullopt);
}

TEST(HelperSpawn, StopSignalsStartBlocked) {
    auto child = spawn_helper("/bin/cat", {"/proc/self/status"});
    ASSERT_TRUE(child) << child.error().to_string();
    const std::string status = output_of(*child);
    const auto at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string mask = status.substr(at + 7, status.find('\n', at) - at - 7);
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(bits, (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))) << mask;
}

// A process group of its own: a signal to the host's group (a terminal's
// Ctrl-C) does not reach it.
TEST(HelperSpawn, TheChildLeadsItsOwnProcessGroup) {
    auto child = spawn_helper("/bin/cat", {"/proc/self/stat"});
    ASSERT_TRUE(child) << child.error().to_string();
    const pid_t pid = child->pid;
    const std::string stat = output_of(*child);
    // pid (comm) state ppid pgrp ...
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, pid) << stat;
    EXPECT_NE(pgrp, ::getpgrp());
}

TEST(HelperSpawn, AgentUrlWithASecretMovesToTheEnvironment) {
    const struct {
        const char* url;
        bool moved;
    } cases[] = {
        {"http://127.0.0.1:2300", false}, {"grpc://agent.example:1/v1", false},
        {"grpc://user:pw@agent:1", true}, {"grpc://agent:1/?token=s3cret", true},
        {"grpc://agent:1#s3cret", true},
    };
    const std::vector<std::string> host_env = {"PATH=/bin", "TAVRO_PACKET_AGENT_URL=stale",
                                               "TAVRO_PACKET_LOG=debug"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::vector<std::string> args = {"capture", "--interface", "lo", "--agent-url",
                                               c.url,     "--name",      "x"};
        const HelperCommand command = secret_free_command(args, host_env);
        std::vector<std::string> want_env = {"PATH=/bin", "TAVRO_PACKET_LOG=debug"};
        std::vector<std::string> want_args = args;
        if (c.moved) {
            want_args = {"capture", "--interface", "lo", "--name", "x"};
            want_env.push_back(std::string("TAVRO_PACKET_AGENT_URL=") + c.url);
        }
        EXPECT_EQ(command.args, want_args);
        EXPECT_EQ(command.environment, want_env);
    }
}

// End to end: the child's command line never holds the secret, its
// environment does.
TEST(HelperSpawn, SpawnedChildSeesTheUrlOnlyInItsEnvironment) {
    auto child = spawn_helper(
        "/bin/sh",
        {"-c", "cat /proc/$$/cmdline | tr '\\0' ' '; echo; echo \"$TAVRO_PACKET_AGENT_URL\"", "sh",
         "--agent-url", "grpc://u:s3cret@agent:1"});
    ASSERT_TRUE(child) << child.error().to_string();
    const std::string out = output_of(*child);
    const auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl).find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.substr(nl + 1), "grpc://u:s3cret@agent:1\n");
}

// A stop sent the moment the helper exists, and in its first
// milliseconds, while its libraries load and their constructors run: the
// signal stays pending until the helper's own handler takes it (nothing on
// the way unblocks it), so the helper ends with exactly one `stopped` line,
// its last, and exits rather than dying of the signal.
TEST(HelperSpawn, ASigtermRightAfterSpawnEndsWithOneStoppedLine) {
    using namespace std::chrono_literals;
    for (const auto delay : {0ms, 0ms, 2ms, 5ms, 10ms, 20ms}) {
        SCOPED_TRACE(testing::Message() << "SIGTERM " << delay.count() << " ms after spawn");
        auto child =
            spawn_helper(TAVRO_HELPER_BINARY, {"capture", "--interface", "lo", "--name",
                                               "early-stop", "--agent-url", "grpc://127.0.0.1:9"});
        ASSERT_TRUE(child) << child.error().to_string();
        if (delay > 0ms) std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(child->pid, SIGTERM), 0);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(child->stdout_read.get(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(line);
        }
        const auto stopped = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("\"type\":\"stopped\"") != std::string::npos;
        });
        EXPECT_EQ(stopped, 1) << out;
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\"type\":\"stopped\""), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace tavro::supervisor
