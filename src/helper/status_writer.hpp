#pragma once
// Writes the status lines on stdout: one compact JSON object per line,
// `type` first, keys in the protocol's order, optional keys of `stopped`
// left out when absent (only `kernel_agent_filter` is ever null).
//
// Each line goes out in one locked write, so lines never interleave. A
// failed write is reported on stderr and the caller carries on. At most one
// `stopped` line is ever written, and nothing after it: whichever path
// ends the helper first (the run, a start-up failure, the panic handler)
// writes the terminal line, and later attempts are dropped.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "helper/long_duration.hpp"
#include "helper_protocol/status_line.hpp"

namespace tavro::helper::status {

// The line's JSON text, without the line feed.
std::string encode(const helper_protocol::StatusLine& line);

class StatusWriter {
  public:
    // Writes to `fd`, which the writer does not own.
    explicit StatusWriter(int fd) : fd_(fd) {}

    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    // Thread-safe; never fails the caller.
    void emit(const helper_protocol::StatusLine& line);

    // Whether the terminal `stopped` line has been written (or attempted).
    bool stopped() const;

  private:
    int fd_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
};

// The process's writer on stdout.
StatusWriter& stdout_writer();

// Writes one line on stdout.
inline void emit(const helper_protocol::StatusLine& line) {
    stdout_writer().emit(line);
}

// Nanoseconds for a counter: negative clamps to 0.
std::uint64_t ns(std::chrono::nanoseconds d);
// Seconds times 10^9 plus the nanoseconds, saturating at the u64 maximum.
std::uint64_t ns(LongDuration d);

}  // namespace tavro::helper::status
