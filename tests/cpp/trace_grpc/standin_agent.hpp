#pragma once
// Test support: the stand-in agent (tools/standin_agent/agent.py) as a
// child process on a loopback port. It dies with its owner: killed on
// destruction, and by the kernel should the test process die first.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/run_python.hpp"

namespace tavro::trace_grpc::test_support {

using Json = nlohmann::json;
using Records = std::vector<Json>;

class StandinAgent {
  public:
    // Starts the agent with `args` (such as {"--mode", "fail"}) on `port`
    // (0 picks a free one) and waits up to 30 s for its port line; port()
    // is 0 when it did not come up.
    explicit StandinAgent(std::vector<std::string> args = {}, std::uint16_t port = 0)
        : record_(dir_.path() / "records.jsonl") {
        std::vector<std::string> argv{
            TAVRO_PYTHON, std::string(TAVRO_SOURCE_DIR) + "/tools/standin_agent/agent.py",
            "--port",     std::to_string(port),
            "--record",   record_.string(),
            "--rows"};
        argv.insert(argv.end(), args.begin(), args.end());

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        child_ = tavro::test_support::ChildProcess(std::move(argv), {.out = fds[1]});
        ::close(fds[1]);
        stdout_fd_ = fds[0];
        if (!child_.running()) return;
        port_ = read_port(std::chrono::seconds(30));
    }

    ~StandinAgent() {
        kill();
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
    }

    StandinAgent(const StandinAgent&) = delete;
    StandinAgent& operator=(const StandinAgent&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // SIGKILL, as a crash would, and reap.
    void kill() { child_.stop(); }

    // Everything recorded so far, one object per line.
    Records records() const {
        read_on();
        return seen_;
    }

    // Polls the records until `done` holds for them or `timeout` passes.
    // Each look reads on from where the last stopped: under a flood the
    // records grow to hundreds of MB, and parsing them whole at every look
    // took a sanitized build minutes, far past the timeout. `done` is given
    // the records kept so far, and must not ask for records() itself.
    bool wait_for(const std::function<bool(const Records&)>& done,
                  std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            read_on();
            if (done(seen_)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    std::uint16_t read_port(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
            char buf[64];
            const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
            if (n <= 0) return 0;
            line.append(buf, static_cast<std::size_t>(n));
        }
        const long port = std::strtol(line.c_str(), nullptr, 10);
        return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }

    // Parses the lines written since the last look. A line still being
    // written has no newline yet and waits for the next look.
    void read_on() const {
        std::ifstream in(record_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_to_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
            auto parsed =
                Json::parse(chunk.begin() + static_cast<std::ptrdiff_t>(start),
                            chunk.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
            if (!parsed.is_discarded()) seen_.push_back(std::move(parsed));
        }
        read_to_ += start;
    }

    tavro::test_support::TempDir dir_;
    std::filesystem::path record_;
    mutable Records seen_;
    mutable std::size_t read_to_ = 0;
    tavro::test_support::ChildProcess child_;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
};

// Records of one kind ("call", "request", "end").
inline Records of_event(const Records& records, const std::string& event) {
    Records out;
    for (const auto& r : records) {
        if (r.value("event", "") == event) out.push_back(r);
    }
    return out;
}

}  // namespace tavro::trace_grpc::test_support
