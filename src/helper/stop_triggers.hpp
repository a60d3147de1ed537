#pragma once
// What stops a capture from outside: SIGINT and SIGTERM, end of file on the
// liveness pipe the supervisor passes as stdin, and the exit of the process
// that started the capture (the supervisor died while something still held
// the pipe's write end). One stop-watch task waits for the first, records
// which it was in the trigger cell, then cancels the run's stop token; it
// serves one stop.
//
// The parent's exit is watched through a pidfd, which wakes nobody until it
// comes; where pidfds are unavailable the parent pid is polled instead.
//
// Signals are blocked first thing at start-up (process_setup.hpp) and delivered, once the loop
// exists, through handlers that write to a self-pipe per signal. The
// handlers stay installed for the life of the process, so a later signal
// neither kills the helper nor hurries its drain.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "async/cancellation_token.hpp"
#include "helper/helper_result.hpp"
#include "helper/readable_fd.hpp"

namespace tavro::helper::run {

inline constexpr std::string_view kRunLogTarget = "tavro_packet_helper::run";

enum class StopTrigger : std::uint8_t { Unset = 0, PipeClosed = 1, Reparented = 2 };

// The stopped line's detail for a trigger ("the supervisor is gone" for Unset).
std::string_view trigger_text(StopTrigger trigger);

// Written once by the stop watch, before it cancels the stop token.
class StopTriggerCell {
  public:
    StopTrigger load() const;
    void store(StopTrigger trigger) {
        value_.store(static_cast<std::uint8_t>(trigger), std::memory_order_release);
    }
    // The raw byte, for loads of values outside the three.
    void store_raw(std::uint8_t value) { value_.store(value, std::memory_order_release); }

  private:
    std::atomic<std::uint8_t> value_{0};
};

pid_t parent_pid();

// A pidfd of the process that started the capture, readable once that
// process has exited; owns the descriptor.
class ParentExit {
  public:
    // Absent when pidfds are unavailable, or when `startup_ppid` is no
    // longer the parent (it is gone already; the poll sees that at once).
    static std::unique_ptr<ParentExit> open(pid_t startup_ppid,
                                            const asio::any_io_executor& executor);
    ~ParentExit();
    ParentExit(const ParentExit&) = delete;
    ParentExit& operator=(const ParentExit&) = delete;

    ReadableFd& fd() { return *fd_; }

  private:
    ParentExit(int pidfd, std::unique_ptr<ReadableFd> fd) : pidfd_(pidfd), fd_(std::move(fd)) {}
    int pidfd_;
    std::unique_ptr<ReadableFd> fd_;
};

struct StopTriggers {
    std::unique_ptr<ReadableFd> sigint;
    std::unique_ptr<ReadableFd> sigterm;
    // Stdin when it is a pipe or socket; absent for an unsupervised capture.
    std::unique_ptr<ReadableFd> liveness;
    // Absent: the parent pid is polled.
    std::unique_ptr<ParentExit> parent_exit;
    pid_t startup_ppid = 0;
};

// Installs the signal handlers, unblocks the signals (a stop held since
// start-up is delivered now) and arms the liveness watch. Must run on the
// event loop's thread.
HelperResult<StopTriggers> install_stop_triggers(pid_t startup_ppid,
                                                 const asio::any_io_executor& executor);

// Starts the stop watch as a detached task.
void spawn_stop_watch(StopTriggers triggers, async::CancellationToken stop,
                      std::shared_ptr<StopTriggerCell> cell, const asio::any_io_executor& executor);

}  // namespace tavro::helper::run
