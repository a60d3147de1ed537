#pragma once
// Test support: tools/counting_agent as a child process on a free loopback
// port, killed on destruction and by the kernel should the test die first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "support/child_process.hpp"

namespace tavro::helper::test_support {

// The benchmark's counting agent (with `args`), on a free loopback port: it
// says how many packet rows it took once it is stopped. TAVRO_STOP_TABLE_COUNTING_AGENT
// names another build of it.
class CountingAgent {
  public:
    explicit CountingAgent(std::vector<std::string> args = {}) {
        const char* other = std::getenv("TAVRO_STOP_TABLE_COUNTING_AGENT");
        std::string path = other != nullptr && *other != '\0' ? other : TAVRO_COUNTING_AGENT_PATH;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        args.insert(args.begin(), path);
        child_ = tavro::test_support::ChildProcess(std::move(args), {.out = out[1]});
        ::close(out[1]);
        out_ = out[0];
        const std::string first = read_line(10s);
        port_ = static_cast<std::uint16_t>(std::strtoul(first.c_str(), nullptr, 10));
    }
    ~CountingAgent() {
        child_.stop();
        if (out_ >= 0) ::close(out_);
    }
    CountingAgent(const CountingAgent&) = delete;
    CountingAgent& operator=(const CountingAgent&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }

    // Stops the agent and returns its totals line.
    Json stop() {
        if (!child_.running()) return Json::object();
        child_.signal(SIGTERM);
        const std::string line = read_line(10s);
        (void)child_.wait();
        return Json::parse(line, nullptr, false);
    }

    // Resets the helper's TCP connections to the agent.
    void reset_connections() const {
        int code = -1;
        shell("ss -K dst 127.0.0.1 dport = :" + std::to_string(port_) + " >/dev/null 2>&1", &code);
    }

  private:
    std::string read_line(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pending_.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t lf = pending_.find('\n');
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf == std::string::npos ? pending_.size() : lf + 1);
        return line;
    }

    tavro::test_support::ChildProcess child_;
    int out_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;
};

}  // namespace tavro::helper::test_support
