// The built helper program: exit codes and the exact bytes of its help,
// version and usage-error output, and how it treats a closed stdout.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper/cli.hpp"

namespace tavro::helper {
namespace {

// How the child's stdout is set up: piped to the test, closed before exec, or a pipe whose read
// end the test has already closed, so every write to it fails.
enum class Stdout : std::uint8_t { Piped, Closed, ReaderGone };

struct Exit {
    int code = -1;  // the exit status, or -signal
    std::string out;
    std::string err;
};

// Spawns TAVRO_HELPER_BIN with stdin on /dev/null and stderr always piped, then collects both
// streams and the exit status. Every pipe end is O_CLOEXEC, so only the dup2 copies survive exec.
// The parent closes its own write ends after spawning, so its reads reach end of file once the
// child's copies are gone.
Exit run_helper_binary(const std::vector<std::string>& args, Stdout mode = Stdout::Piped) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (mode == Stdout::Closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    std::string program = TAVRO_HELPER_BIN;
    // posix_spawn wants mutable char*; the program string and the copies vector keep those buffers
    // alive until the spawn has happened.
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Closing the read end before the spawn leaves the helper's stdout a pipe with no reader, so
    // its first status-line write fails with a broken pipe.
    if (mode == Stdout::ReaderGone) ::close(out[0]);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Exit result;
    // When the spawn fails, the result keeps code -1 and empty output.
    if (rc != 0) {
        ADD_FAILURE() << "spawn failed: " << rc;
        return result;
    }
    // Read both streams to their end, whichever fills first.
    std::vector<pollfd> fds = {{err[0], POLLIN, 0}};
    // In ReaderGone mode out[0] is already closed, so only stderr is polled.
    if (mode != Stdout::ReaderGone) fds.push_back({out[0], POLLIN, 0});
    while (!fds.empty()) {
        ::poll(fds.data(), fds.size(), -1);
        // i moves on only past idle or just-read entries; when a stream ends its entry is erased
        // in place, so the same index then names the next fd.
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A positive read appends to whichever stream it came from; zero or an error closes
            // that fd, and the loop ends once both streams are gone.
            if (n > 0) {
                (fds[i].fd == err[0] ? result.err : result.out)
                    .append(buf, static_cast<std::size_t>(n));
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal becomes its negative number, for example SIGKILL gives -9, so it cannot be
    // confused with an exit status from 0 to 255.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// The exact stderr of a usage error: program prefix and message, a blank line, then the usage
// text.
std::string usage_error(std::string_view message) {
    return fmt::format("tavro-packet-helper: {}\n\n{}\n", message, cli::usage_text());
}

// No arguments, help, --help, or -h followed by another word all print the usage text to stderr
// only and exit 0. --version and -V take effect even before a capture command and print one line
// to stdout.
TEST(HelperBinary, HelpAndVersion) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h", "x"}}) {
        const Exit e = run_helper_binary(args);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, cli::usage_text());
    }
    for (const char* flag : {"--version", "-V"}) {
        const Exit e = run_helper_binary({flag, "capture", "--interface", "any"});
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.out, "tavro-packet-helper 0.1.0 (protocol 1.1)\n");
        EXPECT_EQ(e.err, "");
    }
}

TEST(HelperBinary, UsageErrorsExitTwoWithoutAStatusLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must exit 2 with stdout empty, so no JSON status line is written. Arguments are
    // counted from the first one after the program, so "\xff" after capture, --interface, lo and
    // --name is argument 5.
    const Case cases[] = {
        {{"capture", "--interface", "any", "--name", "x", "--agent-url", "grpc://h:1"},
         "the 'any' pseudo-device is not supported by the capture helper: it yields cooked SLL "
         "framing, which "
         "this decoder does not read \u2014 bind a real interface instead"},
        {{"start"}, "unknown command 'start'"},
        {{"capture", "--interface", "lo", "--name"}, "--name needs a value"},
        {{"capture", "--interface", "lo", "--name", "\xff"}, "argument 5 is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const Exit e = run_helper_binary(c.args);
        EXPECT_EQ(e.code, 2) << c.message;
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, usage_error(c.message));
    }
}

// A well-formed capture command whose interface name is not expected to exist, so the run gets
// past argument parsing and fails when opening the interface.
const std::vector<std::string> kMissingInterface = {
    "capture", "--interface", "tavronosuch0", "--name", "x", "--agent-url", "grpc://127.0.0.1:9"};

TEST(HelperBinary, AFailedCaptureWritesOneStoppedLine) {
    const Exit e = run_helper_binary(kMissingInterface);
    EXPECT_EQ(e.code, 1);
    // rfind with position 0 is a prefix test; exactly one newline in stdout means exactly one
    // status line was written.
    EXPECT_EQ(e.out.rfind("{\"type\":\"stopped\",", 0), 0u) << e.out;
    EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 1);
    EXPECT_EQ(e.err.rfind("tavro-packet-helper: ", 0), 0u) << e.err;
}

// With fd 1 closed at exec, the helper still exits 1 and writes no complaint about a failed
// status-line write.
TEST(HelperBinary, ClosedStdoutIsReopenedOnDevNull) {
    const Exit e = run_helper_binary(kMissingInterface, Stdout::Closed);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err.find("could not write a status line"), std::string::npos) << e.err;
}

// Exit code 1, not a negative signal number, shows the broken pipe did not kill the helper; the
// failed write is reported on stderr instead.
TEST(HelperBinary, ReaderGoneIsReportedNotFatal) {
    const Exit e = run_helper_binary(kMissingInterface, Stdout::ReaderGone);
    EXPECT_EQ(e.code, 1) << "killed by signal " << -e.code;
    EXPECT_NE(e.err.find("tavro-packet-helper: could not write a status line: Broken pipe\n"),
              std::string::npos)
        << e.err;
}

}  // namespace
}  // namespace tavro::helper
