#pragma once
// Test support: a program run as a child process that dies with its owner:
// killed and reaped on destruction, and killed by the kernel should the test
// process die first (even when it died before the child could ask for that).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test_support {

struct ChildOptions {
    // Descriptors that become the child's stdin, stdout and stderr; -1 keeps
    // the test's own.
    int in = -1;
    int out = -1;
    int err = -1;
    // Looks argv[0] up in PATH.
    bool search_path = false;
    // Killed by the kernel when the test process dies; off for a child that
    // must outlive the process that forked it.
    bool die_with_parent = true;
    // Runs in the child just before the exec; async-signal-safe calls only.
    std::function<void()> before_exec{};
};

// The child side of a start: never returns. Only async-signal-safe calls
// between fork and exec. `parent` is the forking process's pid, read before
// the fork: should it have died before the prctl, the kernel will send no
// signal, and the child ends itself instead.
[[noreturn]] inline void exec_child(std::vector<char*>& argv, const ChildOptions& options,
                                    pid_t parent) {
    if (options.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
    }
    if (options.in >= 0) ::dup2(options.in, STDIN_FILENO);
    if (options.out >= 0) ::dup2(options.out, STDOUT_FILENO);
    if (options.err >= 0) ::dup2(options.err, STDERR_FILENO);
    if (options.before_exec) options.before_exec();
    if (options.search_path) {
        ::execvp(argv[0], argv.data());
    } else {
        ::execv(argv[0], argv.data());
    }
    ::_exit(127);
}

// The words of a command line as execv takes them; `words` must outlive it.
inline std::vector<char*> exec_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    ChildProcess() = default;
    // Forks and execs `argv` (argv[0] the program); pid() is -1 when the
    // fork failed, and the child exits with 127 when the exec does.
    explicit ChildProcess(std::vector<std::string> argv, const ChildOptions& options = {}) {
        std::vector<char*> cargv = exec_argv(argv);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) exec_child(cargv, options, parent);
    }
    // Takes over a child started some other way (a grandchild this process
    // reaps as a subreaper).
    static ChildProcess adopt(pid_t pid) {
        ChildProcess child;
        child.pid_ = pid;
        return child;
    }

    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), code_(other.code_) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            code_ = other.code_;
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the exit: the exit code, 128 + the signal for a killed
    // child, or nothing when it still runs after `timeout`. Once reaped it
    // keeps answering with the same code.
    std::optional<int> wait_exit(Clock::duration timeout) {
        if (pid_ <= 0) return code_;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (r < 0 || Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits for the exit however long it takes.
    std::optional<int> wait() {
        if (pid_ <= 0) return code_;
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        return code_;
    }

    // SIGKILL, as a crash would, and reap.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)wait();
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

}  // namespace tavro::test_support
