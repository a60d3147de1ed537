/*
 * Runs one helper child: spawn starts it together with a named reader thread that fills the
 * SharedState, while wait_started and error read that state. wait_exit, send_signal, stop and
 * hand_to_reaper act on the process under child_mutex_ and keep its end in exit_. stop escalates
 * from SIGTERM to SIGKILL and then to a detached reaper thread, then joins or detaches the reader,
 * cutting each wait at its deadline. child_gone_ is the switch after which no signal is sent and
 * no waitpid runs, because a reaped pid may be reused. The methods that act on the child first
 * check owned_here, so a forked copy neither signals nor waits.
 */
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "supervisor/failure_report.hpp"
#include "supervisor/helper_spawn.hpp"
#include "supervisor/named_thread.hpp"
#include "supervisor/status_reader.hpp"

namespace tavro::supervisor {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The poll interval of wait_exit and of the reader-finished check.
constexpr auto kPollStep = 1ms;
constexpr auto kExitGrace = 100ms;  // a dying child's exit after its stdout closed
// The longest each of join_reader's two waits may take.
constexpr auto kReaderSlice = 100ms;
// The stop budget the destructor uses.
constexpr auto kDropBudget = 3s;

// A deadline already past gives zero, so wait_exit then polls once instead of receiving a negative
// budget.
Clock::duration left_until(Clock::time_point deadline) {
    return std::max(Clock::duration::zero(), deadline - Clock::now());
}

// waitpid retried over EINTR.
pid_t wait_child(pid_t pid, int* status, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, options);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

// owner_ is the process running the constructor, the one that spawned the child; the liveness
// identity is taken before the descriptor moves into the member.
Supervisor::Supervisor(pid_t pid, UniqueFd liveness_write, std::shared_ptr<SharedState> shared)
    : pid_(pid),
      owner_(::getpid()),
      liveness_id_(FdIdentity::of(liveness_write.get())),
      liveness_write_(std::move(liveness_write)),
      shared_(std::move(shared)) {}

Supervisor::FdIdentity Supervisor::FdIdentity::of(int fd) {
    struct stat st {};
    // A bad descriptor yields fd −1, for which still_open is always false.
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {fd, st.st_dev, st.st_ino};
}

bool Supervisor::FdIdentity::still_open() const {
    struct stat st {};
    // Comparing device and inode catches a number that now names another file: if fd 7 was closed
    // and reused by a socket in the copy, the inode differs and nothing is closed.
    return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool Supervisor::owned_here() const {
    return ::getpid() == owner_;
}

Supervisor::Duration Supervisor::kill_reserve(Duration budget) {
    // A 3 s budget gives min(1.5 s, 0.5 s) = 0.5 s, leaving SIGTERM 2.5 s; a 600 ms budget gives
    // 300 ms.
    return std::min<Duration>(budget / 2, 500ms);
}

Result<std::shared_ptr<Supervisor>> Supervisor::spawn(const std::string& path,
                                                      const std::vector<std::string>& args) {
    TAVRO_ASSIGN_OR_RETURN(SpawnedHelper child, spawn_helper(path, args));
    auto shared = std::make_shared<SharedState>();
    std::shared_ptr<Supervisor> sup(
        new Supervisor(child.pid, std::move(child.liveness_write), shared));
    // Recorded before the descriptor moves into the reader, so a forked copy can still close its
    // own copy.
    sup->stdout_id_ = FdIdentity::of(child.stdout_read.get());
    auto reader = start_named_thread(fmt::format("tavro-packet-helper-{}", child.pid),
                                     [shared, fd = std::move(child.stdout_read)]() mutable {
                                         read_status_stream(shared, std::move(fd));
                                     });
    // The helper is killed and reaped at once; child_gone_ then keeps the destructor of `sup`, run
    // on return, from stopping it again.
    if (!reader) {
        TAVRO_LOG_ERROR(kSupervisorLogTarget,
                        fmt::format("could not start the capture helper's status reader; killing "
                                    "the helper: {}",
                                    reader.error().to_string()),
                        log::field("pid", child.pid));
        {
            std::lock_guard lock(sup->child_mutex_);
            ::kill(child.pid, SIGKILL);
            int status = 0;
            wait_child(child.pid, &status, 0);
            sup->child_gone_ = true;
        }
        return std::unexpected(std::move(reader.error()));
    }
    sup->reader_.emplace(std::move(*reader));
    return sup;
}

Supervisor::~Supervisor() {
    if (!owned_here()) {
        let_go_in_fork();
        return;
    }
    bool ours;
    {
        std::lock_guard lock(child_mutex_);
        ours = !child_gone_;
    }
    // Called outside the child lock, because stop takes that lock itself.
    if (ours) (void)stop(kDropBudget);
    std::lock_guard lock(reader_mutex_);
    if (reader_) {
        // A reader still blocked (a grandchild holding stdout) keeps its
        // state alive on its own.
        if (shared_->reader_finished.load(std::memory_order_acquire)) {
            reader_->join();
        } else {
            reader_->detach();
        }
        reader_.reset();
    }
}

void Supervisor::let_go_in_fork() {
    // Only the forking thread exists here; the reader thread and every lock
    // holder stayed behind in the parent.
    if (liveness_id_.still_open()) {
        // The number may now name some other file of the copy: then the handle is released without
        // closing it.
        liveness_write_.reset();
    } else {
        (void)liveness_write_.release();
    }
    // In the copy, the reader that would close this end never runs.
    if (stdout_id_.still_open()) ::close(stdout_id_.fd);
    if (reader_) {
        // The handle names a thread of the parent: joining or detaching it
        // here would act on whatever thread the copy reuses its slot for.
        // Moved into storage that is never destroyed, it is simply dropped.
        alignas(std::thread) unsigned char forgotten[sizeof(std::thread)];
        // Built in a buffer that is never destroyed, so the destructor of a joinable std::thread,
        // which would terminate the process, never runs; the reset then destroys a moved-from,
        // unjoinable thread.
        new (forgotten) std::thread(std::move(*reader_));
        reader_.reset();
    }
}

StartOutcome Supervisor::wait_started(Duration budget) {
    const auto deadline = Clock::now() + budget;
    std::unique_lock lock(shared_->mutex);
    const SupervisorState& s = shared_->state;
    shared_->changed.wait_until(
        lock, deadline, [&] { return s.started || s.stopped || s.reader_error || s.reader_done; });
    // The order sets priority: a terminal line, then a drift, then end of stream, then `started`.
    if (s.stopped) return *s.stopped;
    if (s.reader_error) return ReaderError{*s.reader_error};
    if (s.reader_done) {
        lock.unlock();
        // The kernel closes a dying child's stdout before the child can be
        // reaped: a single poll would call a helper killed a moment ago
        // "still running". A short grace, inside the budget, tells the two
        // apart.
        const auto left = std::max(Duration::zero(), deadline - Clock::now());
        // Example: 5 s budget, stream ends at 4.95 s: the grace is min(50 ms, 100 ms) = 50 ms.
        return NoReport{wait_exit(std::min<Duration>(left, kExitGrace))};
    }
    if (s.started) return *s.started;
    // Timed out with nothing reported.
    return NoReport{std::nullopt};
}

std::optional<ExitRecord> Supervisor::wait_exit(Duration budget) {
    // In a fork the helper is not our child: its end is not ours to learn.
    if (!owned_here()) return std::nullopt;
    const auto deadline = Clock::now() + budget;
    for (;;) {
        {
            std::lock_guard child(child_mutex_);
            if (child_gone_) {
                std::lock_guard exit(exit_mutex_);
                // An ExitRecord left empty when the child was handed to a reaper.
                return exit_;
            }
            int status = 0;
            const pid_t r = wait_child(pid_, &status, WNOHANG);
            // A result of 0 means still running; a failure (such as no such child) also ends the
            // polling, with an empty record.
            if (r == pid_ || r < 0) {
                ExitRecord record;
                if (r == pid_) {
                    record = ExitRecord::from_wait_status(status);
                } else {
                    TAVRO_LOG_DEBUG(kSupervisorLogTarget,
                                    fmt::format("waiting on the capture helper: {}",
                                                std::system_category().message(errno)),
                                    log::field("pid", pid_));
                }
                child_gone_ = true;
                std::lock_guard exit(exit_mutex_);
                exit_ = record;
                return record;
            }
        }
        // Checked after the poll, so a zero budget still polls once.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool Supervisor::send_signal(int signal) {
    // In a fork the pid may already name an unrelated process.
    if (!owned_here()) return false;
    std::lock_guard lock(child_mutex_);
    if (child_gone_) return false;
    // Unreaped, the pid cannot have been reused.
    (void)::kill(pid_, signal);
    return true;
}

StopOutcome Supervisor::stop(Duration budget) {
    if (!owned_here()) {
        return Unreported{
            fmt::format("the capture helper belongs to process {}, which started "
                        "it; this process is a fork of it and cannot stop it",
                        owner_)};
    }
    const auto start = Clock::now();
    const auto deadline = start + budget;
    const auto kill_point = deadline - kill_reserve(budget);

    {
        std::lock_guard lock(shared_->mutex);
        // Set before SIGTERM, so a `stopped` line written in reply is not counted as an unasked
        // end.
        shared_->state.stop_requested = true;
    }
    // False once the child is gone, which makes a repeated stop send nothing and return at once.
    if (send_signal(SIGTERM)) {
        std::lock_guard lock(flags_mutex_);
        flags_.sigterm_sent = true;
    }
    if (!wait_exit(left_until(kill_point))) {
        TAVRO_LOG_WARN(kSupervisorLogTarget,
                       fmt::format("capture helper did not exit within its share of {}; sending "
                                   "SIGKILL",
                                   duration_text(budget)),
                       log::field("pid", pid_));
        if (send_signal(SIGKILL)) {
            std::lock_guard lock(flags_mutex_);
            flags_.sigkill_sent = true;
        }
        // The child is still unreaped at the deadline: a thread takes over the blocking waitpid so
        // stop stays bounded.
        if (!wait_exit(left_until(deadline))) hand_to_reaper();
    }
    // Joined before the state is read, so a terminal line still in the pipe is stored first.
    join_reader(deadline);

    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state.stopped) return *shared_->state.stopped;
    }
    const StopFlags flags = signals_sent();
    // The flag says whether this supervisor reaped the child itself.
    if (flags.sigkill_sent) return Killed{!flags.reaper_used};
    return Unreported{exit_without_report()};
}

void Supervisor::hand_to_reaper() {
    {
        std::lock_guard child(child_mutex_);
        // A concurrent stop may have reaped or taken it meanwhile.
        if (child_gone_) return;
        // Marked gone before the thread starts, so no signal follows once the reaper may have
        // freed the pid; the empty record answers later wait_exit calls.
        child_gone_ = true;
        std::lock_guard exit(exit_mutex_);
        exit_ = ExitRecord{};
    }
    {
        std::lock_guard lock(flags_mutex_);
        flags_.reaper_used = true;
    }
    const pid_t pid = pid_;
    // Captures the pid by value, not `this`, so the thread may outlive the supervisor.
    auto reaper = start_named_thread(fmt::format("tavro-packet-helper-reap-{}", pid), [pid] {
        int status = 0;
        if (wait_child(pid, &status, 0) == pid) {
            TAVRO_LOG_INFO(kSupervisorLogTarget,
                           fmt::format("the killed capture helper was reaped: {}",
                                       ExitRecord::from_wait_status(status).display()),
                           log::field("pid", pid));
        } else {
            TAVRO_LOG_WARN(kSupervisorLogTarget,
                           fmt::format("could not reap the killed capture helper: {}",
                                       std::system_category().message(errno)),
                           log::field("pid", pid));
        }
    });
    if (!reaper) {
        // child_gone_ stays true, so nothing else will wait for this child.
        TAVRO_LOG_ERROR(kSupervisorLogTarget,
                        fmt::format("no thread to reap the killed capture helper ({}); it stays a "
                                    "zombie",
                                    reaper.error().to_string()),
                        log::field("pid", pid));
        return;
    }
    reaper->detach();
}

void Supervisor::join_reader(Clock::time_point deadline) {
    {
        std::unique_lock lock(shared_->mutex);
        const auto slice = std::min<Clock::duration>(left_until(deadline), kReaderSlice);
        // First wait: wake on reader_done through the condition variable.
        shared_->changed.wait_for(lock, slice, [&] { return shared_->state.reader_done; });
    }
    std::lock_guard lock(reader_mutex_);
    if (!reader_) return;
    // reader_finished is set after reader_done, once the reader's last logging is done, so a
    // second slice polls for it before join() is trusted not to block.
    const auto slice = std::min<Clock::duration>(left_until(deadline), kReaderSlice);
    const auto slice_end = Clock::now() + slice;
    for (;;) {
        if (shared_->reader_finished.load(std::memory_order_acquire)) {
            reader_->join();
            reader_.reset();
            return;
        }
        if (Clock::now() >= slice_end) break;
        std::this_thread::sleep_for(kPollStep);
    }
    TAVRO_LOG_WARN(kSupervisorLogTarget,
                   fmt::format("the helper's status reader did not finish within {}; detaching it",
                               duration_text(slice)),
                   log::field("pid", pid_));
    // The detached thread holds its own reference to the shared state.
    reader_->detach();
    reader_.reset();
}

std::optional<std::string> Supervisor::error() {
    {
        std::lock_guard lock(shared_->mutex);
        const SupervisorState& s = shared_->state;
        if (s.stopped) {
            // Non-signal ends are described; a signal end is an error only when nobody asked for
            // the stop.
            if (s.stopped->reason != helper_protocol::StopReason::Signal) {
                return describe_stopped(*s.stopped);
            }
            if (s.stopped_unasked) return unasked_stop_text(*s.stopped);
            return std::nullopt;
        }
        // Still starting or live.
        if (!s.reader_error && !s.reader_done) return std::nullopt;
    }
    // Outside the state lock, since exit_without_report takes it and polls the child.
    return exit_without_report();
}

helper_protocol::Counters Supervisor::counters() {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.counters;
}

bool Supervisor::ended_unasked() {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.stopped_unasked;
}

bool Supervisor::is_active() {
    std::lock_guard lock(shared_->mutex);
    return !shared_->state.stopped && !shared_->state.reader_done;
}

StopFlags Supervisor::signals_sent() {
    std::lock_guard lock(flags_mutex_);
    return flags_;
}

std::string Supervisor::exit_without_report() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state.reader_error) return *shared_->state.reader_error;
    }
    const StopFlags flags = signals_sent();
    if (flags.sigkill_sent) return killed_text(flags.reaper_used);
    // A zero budget: one non-blocking poll for the child's exit status.
    return unreported_exit_text(flags.sigterm_sent, wait_exit(Duration::zero()));
}

}  // namespace tavro::supervisor
