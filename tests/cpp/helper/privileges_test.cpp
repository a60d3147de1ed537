// Giving up the capture's privileges: the call itself in a child process,
// the built helper's capability sets while it captures, its refusal to go
// on when a thread kept them, its protection from processes of its own
// user, and where the remediation text of a refused capture goes.

#include "helper/privileges.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_process.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::StandinAgent;

constexpr const char* kNone = "0000000000000000";

// The capability lines and NoNewPrivs of one thread's status file.
std::map<std::string, std::string> privilege_lines(const std::string& status_path) {
    std::map<std::string, std::string> lines;
    std::ifstream in(status_path);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key.starts_with("Cap") || key == "NoNewPrivs") {
            lines[key] = line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return lines;
}

std::string thread_name(const std::filesystem::path& task) {
    std::ifstream in(task / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The check after the drop reads a directory laid out as /proc/self/task;
// here one of the test's own, one task per case. It fails closed: a task
// whose status cannot be read, or shows no NoNewPrivs line, stops the
// capture as one that holds a capability does.
TEST(CheckTasksDropped, FailsClosedOnATaskItCannotRead) {
    constexpr const char* kDropped =
        "Name:\tworker\nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
        "CapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n"
        "NoNewPrivs:\t1\n";
    struct Case {
        const char* name;
        // The status file's text; none: a directory in its place, which
        // opens but cannot be read.
        std::optional<std::string> status;
        // What the refusal says; empty: the check passes.
        std::string refusal;
    };
    const std::string held = std::string(kDropped).replace(
        std::string(kDropped).find("CapPrm:\t0000000000000000"), 25, "CapPrm:\t0000000000003000");
    const std::string no_line =
        std::string(kDropped).substr(0, std::string(kDropped).find("NoNewPrivs"));
    const std::string may_gain = std::string(kDropped).replace(
        std::string(kDropped).find("NoNewPrivs:\t1"), 13, "NoNewPrivs:\t0");
    const Case cases[] = {
        {"dropped", kDropped, ""},
        {"holds", held, "task 7 (worker) still holds CapPrm 0000000000003000"},
        {"may gain", may_gain, "task 7 (worker) still holds NoNewPrivs 0"},
        {"no NoNewPrivs line", no_line,
         "task 7 (worker) cannot be shown to hold nothing: its status has no NoNewPrivs line"},
        {"unreadable", std::nullopt,
         "task 7 (worker) cannot be shown to hold nothing: its status cannot be read (Is a "
         "directory)"},
        {"empty", std::string(), "task 7 (worker) cannot be shown to hold nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / fmt::format("tavro-tasks-{}", ::getpid());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "7");
        std::ofstream(root / "7" / "comm") << "worker\n";
        if (c.status) {
            std::ofstream(root / "7" / "status") << *c.status;
        } else {
            std::filesystem::create_directory(root / "7" / "status");
        }
        const auto checked =
            tavro::helper::check_tasks_dropped_in(root.string(), 2, std::chrono::milliseconds(1));
        std::filesystem::remove_all(root);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().detail;
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().detail.find(c.refusal), std::string::npos)
                << checked.error().detail;
        }
    }
}

TEST(DropPrivileges, LeavesTheCallingThreadNothingToUseOrGain) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes name the first check that failed.
        if (!tavro::helper::drop_privileges()) ::_exit(2);
        auto lines = privilege_lines("/proc/thread-self/status");
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
            if (lines[set] != kNone) ::_exit(3);
        }
        if (lines["NoNewPrivs"] != "1") ::_exit(4);
        // Root could drop the whole bounding set.
        if (::geteuid() == 0 && lines["CapBnd"] != kNone) ::_exit(5);
        // What the capture needed is gone: no new packet socket.
        const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (fd >= 0 || errno != EPERM) ::_exit(6);
        // Calling it again changes nothing and still succeeds.
        if (!tavro::helper::drop_privileges()) ::_exit(7);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DropPrivileges, TheHelperCapturesWithNoCapabilityLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "captures on lo as root";
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper({"capture", "--interface", "lo", "--name", "caps", "--agent-url",
                          agent.url(), "--stats-interval", "0.2"});
    ASSERT_TRUE(helper.wait_for("started", 30s)) << helper.stderr_text();

    // Every thread holds nothing and can gain nothing, also the ones that
    // libraries start before main (libarrow's allocator thread), which
    // began with all of root's capabilities.
    const std::string proc = fmt::format("/proc/{}", helper.pid());
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        const std::string name = thread_name(task.path());
        names.push_back(name);
        SCOPED_TRACE(name);
        const auto lines = privilege_lines(task.path() / "status");
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"}) {
            EXPECT_EQ(lines.at(set), kNone) << set;
        }
        EXPECT_EQ(lines.at("NoNewPrivs"), "1");
    }
    // The thread that used to keep them is there to be checked.
    EXPECT_NE(std::find(names.begin(), names.end(), "jemalloc_bg_thd"), names.end())
        << fmt::format("{}", fmt::join(names, ", "));

    helper.signal(SIGTERM);
    const auto stopped = helper.wait_for("stopped", 10s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "signal");
    EXPECT_EQ(helper.wait_exit(10s), 0);
    // As root the warning names this platform's grant.
    const std::string err = helper.stderr_text();
    EXPECT_NE(err.find("running as root: the capabilities are dropped once the capture is open, "
                       "but the dissector still runs as root"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("grant capture to the tavro-capture group with install-helper"),
              std::string::npos);
    EXPECT_EQ(err.find("/dev/bpf"), std::string::npos);
}

// A thread that a library started around the helper's pthread_create
// before main keeps root's capabilities; the helper must not read a frame
// with it in the process.
TEST(DropPrivileges, TheHelperRefusesToCaptureWhileAThreadKeepsCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "captures on lo as root";
    struct Case {
        const char* how;
        // What the refusal names: the thread's name.
        const char* thread;
    };
    const Case cases[] = {
        // The C library's own thread is named after the program.
        {"timer", "(tavro-packet-he)"},
        {"rtld_next", "(caps-keeper)"},
    };
    std::string asan_options = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        HelperLaunch launch;
        launch.prefix = {"/usr/bin/env", fmt::format("LD_PRELOAD={}", TAVRO_CAPABILITY_KEEPER_PATH),
                         fmt::format("TAVRO_TEST_KEEPER={}", c.how),
                         fmt::format("ASAN_OPTIONS={}", asan_options)};
        HelperProcess helper(
            {"capture", "--interface", "lo", "--name", "kept", "--agent-url", "http://127.0.0.1:1"},
            launch);
        const auto& lines = helper.lines(30s);
        ASSERT_EQ(lines.size(), 1u) << helper.stderr_text();
        EXPECT_EQ(lines[0]["type"], "stopped");
        EXPECT_EQ(lines[0]["reason"], "internal");
        EXPECT_EQ(lines[0]["category"], "internal");
        const std::string detail = lines[0].value("detail", "");
        EXPECT_NE(detail.find("a thread kept privileges after the capture's drop: task "),
                  std::string::npos)
            << detail;
        EXPECT_NE(detail.find(c.thread), std::string::npos) << detail;
        // What the test itself holds, as root.
        EXPECT_NE(detail.find("CapPrm " + privilege_lines("/proc/self/status").at("CapPrm")),
                  std::string::npos)
            << detail;
        EXPECT_EQ(helper.wait_exit(10s), 1);
        EXPECT_NE(helper.stderr_text().find("tavro-packet-helper: internal: a thread kept "
                                            "privileges"),
                  std::string::npos)
            << helper.stderr_text();
    }
}

// A parent that already holds the capture's capabilities passes them on
// without the kernel marking the exec: the helper must make itself
// non-dumpable, or a process of the same user takes its capture socket.
TEST(DropPrivileges, AHelperStartedWithCapabilitiesIsClosedToItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "setpriv needs root to change user";
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperLaunch launch;
    launch.prefix = {"/usr/bin/setpriv",
                     "--reuid=nobody",
                     "--regid=nogroup",
                     "--clear-groups",
                     "--inh-caps=+net_raw,+net_admin",
                     "--ambient-caps=+net_raw,+net_admin"};
    HelperProcess helper({"capture", "--interface", "lo", "--name", "ambient", "--agent-url",
                          agent.url(), "--stats-interval", "0.2"},
                         launch);
    ASSERT_TRUE(helper.wait_for("started", 30s)) << helper.stderr_text();

    // The proc files of a non-dumpable process belong to root.
    struct stat st {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/environ", helper.pid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // A process of the helper's user, with no capability, tries to take
    // each of its descriptors (the capture socket among them).
    const pid_t target = helper.pid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
        if (pidfd < 0) ::_exit(3);
        for (int fd = 0; fd < 64; ++fd) {
            const long taken = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
            // EBADF for a descriptor it does not have, EPERM for all others.
            if (taken >= 0) ::_exit(10);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a descriptor was taken";

    helper.signal(SIGTERM);
    const auto stopped = helper.wait_for("stopped", 10s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "signal");
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

// A supervisor raises the remediation with its error; written on the
// helper's stderr as well, its user would read it twice. Run by hand
// (stdin not a pipe), the helper prints it.
TEST(PermissionFailure, RemediationOnStderrOnlyWhenUnsupervised) {
    if (::geteuid() != 0) GTEST_SKIP() << "setpriv needs root to change user";
    for (const bool supervised : {true, false}) {
        SCOPED_TRACE(supervised ? "supervised" : "by hand");
        HelperLaunch launch;
        launch.liveness_pipe = supervised;
        launch.prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                         "--inh-caps=-all"};
        HelperProcess helper(
            {"capture", "--interface", "lo", "--name", "x", "--agent-url", "http://127.0.0.1:1"},
            launch);
        const auto& lines = helper.lines(20s);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["category"], "permission_denied");
        EXPECT_EQ(helper.wait_exit(10s), 1);
        const std::string err = helper.stderr_text();
        EXPECT_EQ(err.find("tavro-packet-helper: permission_denied: "), 0u) << err;
        const bool shown = err.find(
                               "Live packet capture on this machine needs a one-time "
                               "grant") != std::string::npos;
        EXPECT_EQ(shown, !supervised) << err;
    }
}

}  // namespace
