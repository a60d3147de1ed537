/*
 * Arms and runs the external stop sources of a capture. install_stop_triggers creates a
 * nonblocking self-pipe and handler per signal and unblocks the signals. It also opens a pidfd on
 * the starting parent when it can and turns a piped stdin into the liveness watch. The result
 * moves into the detached stop_watch coroutine, which selects among the readable descriptors and
 * the reparent poll and ignores wake-ups with nothing to act on. It records a pipe or parent
 * trigger in the shared cell, then cancels the stop token.
 */
#include "helper/stop_triggers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/when.hpp"
#include "base/log.hpp"
#include "helper/process_setup.hpp"
#include "helper_protocol/status_line.hpp"

namespace tavro::helper::run {

namespace {

// Only where no pidfd watches the parent.
constexpr std::chrono::milliseconds kReparentPoll{250};

// Write ends of the self-pipes, one per signal; -1 until installed. Read by
// the handlers, so plain ints set before the handlers exist.
std::array<std::atomic<int>, 2> g_signal_write_fds{-1, -1};
// Read ends, written only by install_signal; a non-negative entry marks that signal as installed
// and is returned on later calls.
std::array<int, 2> g_signal_read_fds{-1, -1};
// Index 0 is SIGINT and index 1 is SIGTERM in all four arrays; on_stop_signal maps any signo other
// than SIGINT to index 1.
constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
constexpr std::array<std::string_view, 2> kSignalNames{"SIGINT", "SIGTERM"};

// Runs in signal context, so it only loads an atomic and calls write(2), and it restores errno so
// the interrupted code sees its own value.
void on_stop_signal(int signo) {
    const int saved = errno;
    const int fd = g_signal_write_fds[signo == SIGINT ? 0 : 1].load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing more to say.
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

helper_protocol::HelperError handler_error(std::string_view name, std::string_view why) {
    return helper_protocol::HelperError{
        helper_protocol::ErrorCategory::Internal, std::nullopt,
        fmt::format("cannot register a {} handler ({}); refusing to start a capture "
                    "that could not be stopped cleanly",
                    name, why)};
}

// The self-pipe and handler of signal `i`, made once per process.
HelperResult<int> install_signal(std::size_t i) {
    // A second call returns the existing read end, so each signal's pipe and handler are created
    // at most once per process.
    if (g_signal_read_fds[i] >= 0) return g_signal_read_fds[i];
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return std::unexpected(handler_error(kSignalNames[i], std::strerror(errno)));
    // The write end is published before sigaction, so a signal arriving right after registration
    // already finds a descriptor to write to.
    g_signal_write_fds[i].store(fds[1], std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets slow system calls interrupted by the handler resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &action, nullptr) != 0) {
        const int err = errno;
        // On failure the write end is withdrawn and both ends closed; the read end stays -1, so a
        // later call tries again from scratch.
        g_signal_write_fds[i].store(-1, std::memory_order_relaxed);
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(handler_error(kSignalNames[i], std::strerror(err)));
    }
    g_signal_read_fds[i] = fds[0];
    return fds[0];
}

HelperResult<std::unique_ptr<ReadableFd>> watch_fd(int fd, const asio::any_io_executor& executor,
                                                   std::string_view name) {
    // The descriptor is handed to a ReadableFd on the executor; an assign error becomes the same
    // refusing-to-start error as a handler failure, named after the signal.
    auto watched = std::make_unique<ReadableFd>(executor);
    if (const std::error_code ec = watched->assign(fd))
        return std::unexpected(handler_error(name, ec.message()));
    return watched;
}

// Reads what a readable descriptor holds: `Closed` at end of file or on a
// failure, `Open` once it is empty (readiness then cleared).
enum class PipeRead : std::uint8_t { Open, Closed };

// Drains until the pipe would block; whatever the supervisor wrote is discarded, and only end of
// file matters. For example, a 10-byte read then EAGAIN gives Open, and a 0-byte read gives
// Closed.
PipeRead read_liveness(ReadableFd& fd) {
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd.native_handle(), buf, sizeof buf);
        if (n == 0) return PipeRead::Closed;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Readiness is cleared only once the pipe is empty, so the next wait lasts until new
            // data or end of file.
            fd.clear();
            return PipeRead::Open;
        }
        TAVRO_LOG_WARN(kRunLogTarget, fmt::format("the supervisor liveness pipe failed to read: {}",
                                                  std::strerror(errno)));
        // Any other read error counts as Closed, so it stops the capture just as end of file
        // would.
        return PipeRead::Closed;
    }
}

// Empties a signal pipe; true when it held a delivery.
bool take_signal(ReadableFd& fd) {
    // End of file, EAGAIN and other errors all end the drain; the result is true only if at least
    // one byte was read.
    char buf[64];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd.native_handle(), buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        fd.clear();
        return any;
    }
}

void log_reparented(pid_t startup_ppid) {
    TAVRO_LOG_WARN(kRunLogTarget,
                   "the capture was reparented, so the process that started it is gone. The "
                   "liveness pipe did not report it, which for a supervised run means something "
                   "still holds a copy of its write end \u2014 a fork()ed worker, most likely",
                   log::field("startup_ppid", startup_ppid), log::field("now", ::getppid()));
}

// The parent is gone. When the liveness pipe says so too, the pipe is the
// trigger: it closed as the parent exited, before its exit was seen here.
StopTrigger parent_gone(ReadableFd* liveness, pid_t startup_ppid) {
    // Liveness is read here rather than waiting for its own branch, so a pipe that closed along
    // with the parent is reported as PipeClosed; with no liveness pipe the result is Reparented.
    if (liveness != nullptr && read_liveness(*liveness) == PipeRead::Closed) {
        return StopTrigger::PipeClosed;
    }
    log_reparented(startup_ppid);
    return StopTrigger::Reparented;
}

asio::awaitable<void> stop_watch(StopTriggers triggers, async::CancellationToken stop,
                                 std::shared_ptr<StopTriggerCell> cell) {
    // These values double as select's variant indices, so the switch and std::get below use the
    // same numbers.
    enum : std::size_t {
        kSigintBranch,
        kSigtermBranch,
        kLivenessBranch,
        kParentExitBranch,
        kReparentBranch
    };
    const auto executor = co_await asio::this_coro::executor;
    async::Interval reparent_poll(executor, kReparentPoll, async::MissedTicks::Skip);
    const async::RandomSource random = async::thread_random_source();
    ReadableFd* liveness = triggers.liveness.get();
    for (;;) {
        // Recomputed on each pass because a failed pidfd wait resets parent_exit, which moves the
        // select from the pidfd branch to the reparent poll.
        ReadableFd* parent_exit =
            triggers.parent_exit != nullptr ? &triggers.parent_exit->fd() : nullptr;
        // Branches are guarded by async::when: liveness and pidfd only while present, the poll
        // only while no pidfd exists.
        auto won = co_await async::select(
            random, async::branch<kSigintBranch>(on_readable(*triggers.sigint)),
            async::branch<kSigtermBranch>(on_readable(*triggers.sigterm)),
            async::branch<kLivenessBranch>(
                async::when(liveness != nullptr,
                            on_readable(liveness != nullptr ? *liveness : *triggers.sigint))),
            async::branch<kParentExitBranch>(
                async::when(parent_exit != nullptr,
                            on_readable(parent_exit != nullptr ? *parent_exit : *triggers.sigint))),
            async::branch<kReparentBranch>(
                async::when(parent_exit == nullptr, async::on_tick(reparent_poll))));
        // A select with no winner ends the task without cancelling the stop token.
        if (!won) co_return;
        // Signals leave the trigger Unset, so the cell is written only for pipe and parent
        // triggers.
        StopTrigger trigger = StopTrigger::Unset;
        switch (won->index()) {
            case kSigintBranch:
                // A wake-up that read no byte is not a delivery, so the loop waits again.
                if (!take_signal(*triggers.sigint)) continue;
                TAVRO_LOG_INFO(kRunLogTarget, "SIGINT received, stopping the capture");
                break;
            case kSigtermBranch:
                if (!take_signal(*triggers.sigterm)) continue;
                TAVRO_LOG_INFO(kRunLogTarget, "SIGTERM received, stopping the capture");
                break;
            case kLivenessBranch: {
                // A failed wait on the liveness descriptor stops the capture as PipeClosed, the
                // same as end of file; data without end of file reads as Open, and the loop waits
                // again.
                if (const auto& failed = std::get<kLivenessBranch>(*won); failed && *failed) {
                    TAVRO_LOG_WARN(kRunLogTarget,
                                   fmt::format("the supervisor liveness pipe became unreadable: {}",
                                               failed->message()));
                } else if (read_liveness(*liveness) == PipeRead::Open) {
                    continue;
                }
                trigger = StopTrigger::PipeClosed;
                break;
            }
            case kParentExitBranch: {
                if (const auto& failed = std::get<kParentExitBranch>(*won); failed && *failed) {
                    // The poll takes over; it sees an exit already past at once.
                    TAVRO_LOG_WARN(kRunLogTarget,
                                   fmt::format("the watch on the parent's exit failed ({}); "
                                               "polling the parent pid instead",
                                               failed->message()));
                    // Resetting destroys the ParentExit, closing its pidfd, and the next pass arms
                    // the reparent poll in its place.
                    triggers.parent_exit.reset();
                    continue;
                }
                trigger = parent_gone(liveness, triggers.startup_ppid);
                break;
            }
            case kReparentBranch: {
                // The poll acts only once getppid differs from the pid seen at start-up, as when
                // the parent exits and the helper is reparented to init or a subreaper.
                if (::getppid() == triggers.startup_ppid) continue;
                trigger = parent_gone(liveness, triggers.startup_ppid);
                break;
            }
        }
        if (trigger != StopTrigger::Unset) {
            TAVRO_LOG_INFO(kRunLogTarget,
                           fmt::format("{}; stopping the capture", trigger_text(trigger)));
            cell->store(trigger);
        }
        // The cancellation comes after the release store, so code woken by the stop token and
        // loading the cell with acquire finds the trigger.
        stop.cancel();
        // The signal descriptors stay registered and the handlers installed:
        // a later signal is read by nobody and does nothing.
        co_return;
    }
}

}  // namespace

// Unset falls through to the generic text; it is the detail a stopped line gets when no pipe or
// parent trigger was recorded.
std::string_view trigger_text(StopTrigger trigger) {
    switch (trigger) {
        case StopTrigger::PipeClosed:
            return helper_protocol::kLivenessPipeClosedDetail;
        case StopTrigger::Reparented:
            return helper_protocol::kReparentedDetail;
        case StopTrigger::Unset:
            break;
    }
    return "the supervisor is gone";
}

StopTrigger StopTriggerCell::load() const {
    // Any byte other than 1 or 2, including one put there with store_raw, reads back as Unset.
    switch (value_.load(std::memory_order_acquire)) {
        case 1:
            return StopTrigger::PipeClosed;
        case 2:
            return StopTrigger::Reparented;
        default:
            return StopTrigger::Unset;
    }
}

pid_t parent_pid() {
    return ::getppid();
}

std::unique_ptr<ParentExit> ParentExit::open(pid_t startup_ppid,
                                             const asio::any_io_executor& executor) {
    // A failed pidfd_open is only logged at debug level and yields null, so the caller polls
    // instead of failing.
    const int pidfd = ::pidfd_open(startup_ppid, 0);
    if (pidfd < 0) {
        TAVRO_LOG_DEBUG(kRunLogTarget,
                        fmt::format("no pidfd for the parent ({}); polling the parent pid instead",
                                    std::strerror(errno)));
        return nullptr;
    }
    // Still the parent after the open: then the pidfd is of that process,
    // not of a later one that took over its pid.
    auto fd = std::make_unique<ReadableFd>(executor);
    const std::error_code ec = fd->assign(pidfd);
    // The getppid check after the open catches a parent that exited before pidfd_open; the null
    // result then lets the poll see the reparenting on its first tick.
    if (ec || ::getppid() != startup_ppid) {
        if (ec) {
            TAVRO_LOG_DEBUG(kRunLogTarget,
                            fmt::format("cannot watch the parent's pidfd ({}); polling the "
                                        "parent pid instead",
                                        ec.message()));
        }
        // The ReadableFd is dropped before the pidfd is closed, in the same order as the
        // destructor.
        fd.reset();
        ::close(pidfd);
        return nullptr;
    }
    return std::unique_ptr<ParentExit>(new ParentExit(pidfd, std::move(fd)));
}

ParentExit::~ParentExit() {
    // Out of the reactor first, then closed.
    fd_.reset();
    ::close(pidfd_);
}

HelperResult<StopTriggers> install_stop_triggers(pid_t startup_ppid,
                                                 const asio::any_io_executor& executor) {
    StopTriggers triggers;
    triggers.startup_ppid = startup_ppid;
    // Signals are installed in kSignals order; an error on SIGTERM returns with SIGINT's pipe and
    // handler already in place, and a later call reuses them.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        auto fd = install_signal(i);
        if (!fd) return std::unexpected(std::move(fd.error()));
        auto watched = watch_fd(*fd, executor, kSignalNames[i]);
        if (!watched) return std::unexpected(std::move(watched.error()));
        (i == 0 ? triggers.sigint : triggers.sigterm) = std::move(*watched);
    }
    // Unblocking comes only after both pipes and handlers exist, so a signal held since start-up
    // reaches a handler that has a pipe to write to.
    TAVRO_TRY(change_stop_mask(SIG_UNBLOCK));
    // A null result is not an error: stop_watch then polls getppid every 250 ms.
    triggers.parent_exit = ParentExit::open(startup_ppid, executor);

    // Without a piped stdin, liveness stays null, so only the signals and the parent's exit can
    // stop the capture.
    if (!stdin_is_liveness_pipe()) {
        TAVRO_LOG_DEBUG(
            kRunLogTarget,
            "stdin is not an inherited pipe or socket, so this capture is unsupervised; the "
            "parent-liveness watch is off");
        return triggers;
    }
    // A nonblocking stdin lets read_liveness drain until EAGAIN instead of stalling the event
    // loop's thread.
    if (::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) {
        const int err = errno;
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::Internal, err,
            fmt::format("fcntl(F_SETFL, O_NONBLOCK) on the supervisor liveness pipe failed ({}); "
                        "refusing to start a "
                        "supervised capture whose parent-death watch could not be armed",
                        std::strerror(err))});
    }
    auto liveness = std::make_unique<ReadableFd>(executor);
    if (const std::error_code ec = liveness->assign(STDIN_FILENO)) {
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::Internal, std::nullopt,
            fmt::format("cannot watch the supervisor liveness pipe ({}); refusing to "
                        "start a supervised capture "
                        "whose parent-death watch could not be armed",
                        ec.message())});
    }
    triggers.liveness = std::move(liveness);
    return triggers;
}

// From here the task owns the triggers; being detached, its end is not awaited, and its outcome
// shows only through the cell and the cancelled token.
void spawn_stop_watch(StopTriggers triggers, async::CancellationToken stop,
                      std::shared_ptr<StopTriggerCell> cell,
                      const asio::any_io_executor& executor) {
    asio::co_spawn(executor, stop_watch(std::move(triggers), std::move(stop), std::move(cell)),
                   asio::detached);
}

}  // namespace tavro::helper::run
