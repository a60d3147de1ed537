#pragma once
// Test support: the built tavro-packet-helper as a child process, with its
// status lines read from a pipe, a liveness pipe on its stdin (or
// /dev/null), stderr kept in a file, and stop signals. It is killed and
// reaped on destruction, and by the kernel should the test die first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/run_python.hpp"

namespace tavro::helper::test_support {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct HelperLaunch {
    // Stdin is a pipe whose write end the test holds, else /dev/null.
    bool liveness_pipe = true;
    // Block SIGTERM and raise it before exec: a stop held through start-up.
    bool sigterm_before_exec = false;
    // Started by a middle process that exits on request (reparent tests);
    // the caller must be a child subreaper.
    bool through_middle = false;
    // Run through these words first (setpriv ...).
    std::vector<std::string> prefix;
};

class HelperProcess {
  public:
    explicit HelperProcess(const std::vector<std::string>& args,
                           HelperLaunch launch = HelperLaunch{})
        : stderr_path_(dir_.path() / "stderr.txt") {
        std::vector<std::string> argv = launch.prefix;
        argv.push_back(TAVRO_HELPER_PATH);
        argv.insert(argv.end(), args.begin(), args.end());

        int out[2], in[2], ctl[2], pidpipe[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
            ::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(pidpipe, O_CLOEXEC) != 0) {
            return;
        }
        const int err =
            ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        tavro::test_support::ChildOptions options{
            .in = launch.liveness_pipe ? in[0] : devnull,
            .out = out[1],
            .err = err,
            // Through a middle process the helper must outlive its parent.
            .die_with_parent = !launch.through_middle,
            .before_exec =
                [sigterm = launch.sigterm_before_exec] {
                    sigset_t none;
                    sigemptyset(&none);
                    ::sigprocmask(SIG_SETMASK, &none, nullptr);
                    if (sigterm) {
                        sigset_t term;
                        sigemptyset(&term);
                        sigaddset(&term, SIGTERM);
                        ::sigprocmask(SIG_BLOCK, &term, nullptr);
                        ::raise(SIGTERM);
                    }
                },
        };
        if (!launch.through_middle) {
            child_ = tavro::test_support::ChildProcess(std::move(argv), options);
            pid_ = child_.pid();
        } else {
            std::vector<char*> cargv = tavro::test_support::exec_argv(argv);
            const pid_t parent = ::getpid();
            middle_ = ::fork();
            if (middle_ == 0) {
                const pid_t child = ::fork();
                if (child == 0) tavro::test_support::exec_child(cargv, options, parent);
                (void)!::write(pidpipe[1], &child, sizeof child);
                ::close(ctl[1]);
                char byte;
                (void)!::read(ctl[0], &byte, 1);
                ::_exit(0);
            }
            pid_t child = -1;
            if (::read(pidpipe[0], &child, sizeof child) == sizeof child) {
                pid_ = child;
                child_ = tavro::test_support::ChildProcess::adopt(child);
            }
        }
        ::close(out[1]);
        ::close(in[0]);
        ::close(ctl[0]);
        ::close(pidpipe[0]);
        ::close(pidpipe[1]);
        ::close(err);
        ::close(devnull);
        stdout_fd_ = out[0];
        liveness_fd_ = in[1];
        middle_ctl_ = ctl[1];
    }

    ~HelperProcess() {
        if (child_.running()) {
            child_.signal(SIGKILL);
            (void)child_.wait_exit(10s);
        }
        release_middle();
        for (int fd : {stdout_fd_, liveness_fd_, middle_ctl_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next status line, or nothing after `timeout` or at end of file.
    std::optional<Json> next_line(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                auto parsed = Json::parse(line, nullptr, false);
                lines_.push_back(parsed.is_discarded() ? Json(line) : parsed);
                return lines_.back();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
            if (n <= 0) {
                ::close(stdout_fd_);
                stdout_fd_ = -1;
                return std::nullopt;
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one of `type` arrives.
    std::optional<Json> wait_for(const std::string& type, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (auto line = next_line(deadline - Clock::now())) {
            if (line->is_object() && line->value("type", "") == type) return line;
        }
        return std::nullopt;
    }

    // Every line read so far, and the rest until end of file.
    const std::vector<Json>& lines(Clock::duration timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (next_line(deadline - Clock::now())) {
        }
        return lines_;
    }

    void signal(int sig) const { ::kill(pid_, sig); }
    void close_liveness() {
        if (liveness_fd_ >= 0) ::close(liveness_fd_);
        liveness_fd_ = -1;
    }
    void write_liveness(const std::string& bytes) const {
        (void)!::write(liveness_fd_, bytes.data(), bytes.size());
    }

    // Lets the middle process exit and reaps it.
    void release_middle() {
        if (middle_ <= 0) return;
        if (middle_ctl_ >= 0) ::close(middle_ctl_);
        middle_ctl_ = -1;
        int status = 0;
        ::waitpid(middle_, &status, 0);
        middle_ = -1;
    }

    // The exit code, 128 + the signal for a killed helper, or nothing when it
    // is still running after `timeout`.
    std::optional<int> wait_exit(Clock::duration timeout) { return child_.wait_exit(timeout); }

    // Waits for `text` on stderr; a loaded machine may write a timed line
    // later than its due time, which a fixed sleep would miss.
    bool wait_for_stderr(const std::string& text, Clock::duration timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (stderr_text().find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    tavro::test_support::TempDir dir_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    pid_t middle_ = -1;
    int stdout_fd_ = -1;
    int liveness_fd_ = -1;
    int middle_ctl_ = -1;
    std::string pending_;
    std::vector<Json> lines_;
    tavro::test_support::ChildProcess child_;
};

// Stop bounds as the tests hold the helper to them: the helper's own bound is
// 2 s for the drain, the supervisor's 3 s; the slack absorbs a loaded machine.
inline constexpr auto kStartTimeout = std::chrono::seconds(30);
inline constexpr auto kStopBound = std::chrono::seconds(3);
inline constexpr auto kSlack = std::chrono::seconds(2);

inline std::vector<std::string> args_for(const std::string& name, const std::string& url,
                                         const std::string& interval = "0.2") {
    return {"capture", "--interface",      "lo",    "--name", name, "--agent-url",
            url,       "--stats-interval", interval};
}

// Waits for the stopped line after a stop request made at `asked`, and
// checks it came within the bound.
inline Json stopped_within(HelperProcess& helper, Clock::time_point asked, Clock::duration bound) {
    auto stopped = helper.wait_for("stopped", bound + kSlack + std::chrono::seconds(10));
    EXPECT_TRUE(stopped) << helper.stderr_text();
    if (!stopped) return Json::object();
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, bound + kSlack)
        << "stopped after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
    return *stopped;
}

}  // namespace tavro::helper::test_support
