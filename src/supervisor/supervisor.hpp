#pragma once
// One supervised tavro-packet-helper child: spawned with the liveness pipe
// on its stdin, its status stream read by a thread of its own into the
// shared state, waited for within budgets, and stopped with SIGTERM, then
// SIGKILL, never with an unbounded wait.
//
// Threads: every method may be called from any thread, concurrently. Each
// group of fields has its own lock (state, child, exit record, reader
// handle, stop flags); the child lock is held only around one poll or one
// signal, with the exit lock inside it, and never while the state lock is
// held: state is copied out before anything waits on the child. The reader
// thread and a reaper thread start with every signal blocked and never
// touch the host (Python).
//
// Ownership: the supervisor owns the child until it is reaped or handed to
// a reaper thread, and the liveness pipe's write end, which it closes when
// destroyed (after stopping a child still running). The reader thread owns
// the stdout read end and shares the state, so a detached reader outlives
// the supervisor safely.
//
// Fork: only the process that spawned the helper controls it. In a forked
// copy of this process (daemonisers, pre-forking servers, test runners) the
// helper is a sibling, not a child, and once the parent reaps it its pid may
// name an unrelated process: there the supervisor never signals, waits for
// or reaps the helper, and on destruction only lets go of its handles (it
// closes its copies of the two pipe ends and forgets the reader thread,
// which does not exist in the copy), taking none of its locks, since a lock
// held by another thread at the fork stays held forever in the copy.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "helper_protocol/status_line.hpp"
#include "supervisor/exit_record.hpp"
#include "supervisor/supervisor_outcome.hpp"
#include "supervisor/supervisor_state.hpp"
#include "supervisor/unique_fd.hpp"

namespace tavro::supervisor {

class Supervisor {
  public:
    using Duration = std::chrono::nanoseconds;

    // Starts the helper at `path` (already resolved by `find_helper`) with
    // `args` and its status reader. The error is the system's text.
    static Result<std::shared_ptr<Supervisor>> spawn(const std::string& path,
                                                     const std::vector<std::string>& args);

    // Stops a child that is still ours (3 s), then lets go of the reader
    // and closes the liveness pipe.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Waits at most `budget` for the capture to come live or end; a
    // `stopped` line wins over `started`, then a drift, then the end of the
    // stream (with the child's exit, checked once).
    StartOutcome wait_started(Duration budget);

    // The child's end, polled every 1 ms; none when it still runs at the
    // end of the budget. A zero budget checks once.
    std::optional<ExitRecord> wait_exit(Duration budget);

    // Sends `signal` while the child is neither reaped nor taken.
    bool send_signal(int signal);

    // SIGTERM, then SIGKILL once the budget less its reserve (half the
    // budget, at most 0.5 s) has run out, then a reaper thread for a child
    // that still cannot be waited for; the reader is joined in two slices
    // of at most 100 ms and detached when it does not finish. Idempotent:
    // a later call signals nothing and answers at once.
    StopOutcome stop(Duration budget);

    // The capture's error text: a terminal line's description (for a stop
    // on a signal, none when the supervisor asked for it, else that the
    // helper ended on its own), else, once the stream drifted or ended, the
    // explanation of an end without report; none while starting or live.
    std::optional<std::string> error();
    // The last counters (zeros before the first `status` line).
    helper_protocol::Counters counters();
    // No `stopped` line yet and the reader still reading.
    bool is_active();
    // Whether the helper wrote its terminal line before any stop was
    // requested: it ended on its own.
    bool ended_unasked();
    StopFlags signals_sent();
    // Why the child ended without a terminal line, as far as known.
    std::string exit_without_report();

    pid_t pid() const { return pid_; }
    // Whether this is the process that spawned the helper (not a fork of it).
    bool owned_here() const;
    pid_t owner() const { return owner_; }

    // SIGKILL's reserve within a stop budget.
    static Duration kill_reserve(Duration budget);

  private:
    // Which open file a descriptor refers to, so that a forked copy closes
    // only its own copy of a pipe end, not whatever reused the number.
    struct FdIdentity {
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        static FdIdentity of(int fd);
        bool still_open() const;
    };

    Supervisor(pid_t pid, UniqueFd liveness_write, std::shared_ptr<SharedState> shared);

    // The destructor in a forked copy: close the pipe ends, forget the reader.
    void let_go_in_fork();

    void join_reader(std::chrono::steady_clock::time_point deadline);
    void hand_to_reaper();

    const pid_t pid_;
    const pid_t owner_;  // the process that spawned the helper
    FdIdentity liveness_id_;
    FdIdentity stdout_id_;  // the reader's end, closed by the reader in the owner
    // Never written; closed on destruction.
    UniqueFd liveness_write_;
    const std::shared_ptr<SharedState> shared_;

    std::mutex child_mutex_;
    bool child_gone_ = false;  // reaped, or taken by a reaper thread

    std::mutex exit_mutex_;
    ExitRecord exit_;

    std::mutex reader_mutex_;
    std::optional<std::thread> reader_;

    std::mutex flags_mutex_;
    StopFlags flags_;
};

}  // namespace tavro::supervisor
