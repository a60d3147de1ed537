/*
 * Prepares the helper's own process before the capture starts. It reopens closed standard
 * descriptors on /dev/null, ignores SIGPIPE and SIGTTOU, blocks or unblocks SIGINT and SIGTERM on
 * the calling thread, and checks whether stdin is a pipe or socket. The functions share no state.
 * Each failure becomes an Internal HelperError whose text carries the system's error message.
 */
#include "helper/process_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tavro::helper {

namespace {

// Builds the error with `err` kept as its code and its strerror text after `what`.
helper_protocol::HelperError internal(std::string_view what, int err) {
    return helper_protocol::HelperError{helper_protocol::ErrorCategory::Internal, err,
                                        fmt::format("{}: {}", what, std::strerror(err))};
}

}  // namespace

std::expected<void, helper_protocol::HelperError> reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF marks the descriptor as closed; an open descriptor, or any other fcntl error,
        // leaves it alone. Example: with 0 open and 1 closed, descriptor 1 is opened and 2 is
        // checked next.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            return std::unexpected(
                internal("open /dev/null for a closed standard descriptor", errno));
        // The loop runs upward and lower descriptors are open by now, so any other number means
        // the slot was not filled. The stray descriptor is closed and start-up fails.
        if (opened != fd) {
            ::close(opened);
            return std::unexpected(helper_protocol::HelperError{
                helper_protocol::ErrorCategory::Internal, std::nullopt,
                fmt::format("reopen descriptor {} on /dev/null: got {}", fd, opened)});
        }
    }
    return {};
}

std::expected<void, helper_protocol::HelperError> ignore_write_signals() {
    // Value-initialised, so sa_flags is zero and no other handler option is set.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0)
        return std::unexpected(internal("ignore SIGPIPE", errno));
    if (::sigaction(SIGTTOU, &action, nullptr) != 0)
        return std::unexpected(internal("ignore SIGTTOU", errno));
    return {};
}

std::expected<void, helper_protocol::HelperError> change_stop_mask(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // pthread_sigmask returns its error number instead of setting errno, so `rc` feeds strerror.
    if (const int rc = ::pthread_sigmask(how, &set, nullptr); rc != 0) {
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::Internal, std::nullopt,
            fmt::format("cannot {} SIGINT/SIGTERM ({}); refusing to start a capture "
                        "whose stop path is not intact",
                        how == SIG_BLOCK ? "block" : "unblock", std::strerror(rc))});
    }
    return {};
}

std::expected<void, helper_protocol::HelperError> block_stop_signals() {
    return change_stop_mask(SIG_BLOCK);
}

bool stdin_is_liveness_pipe() {
    struct stat st {};
    // A stdin that cannot be examined counts as no pipe.
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    // S_IFMT keeps only the file type bits. A regular file, a terminal or /dev/null (a character
    // device) all give false.
    const auto type = st.st_mode & S_IFMT;
    return type == S_IFIFO || type == S_IFSOCK;
}

}  // namespace tavro::helper
