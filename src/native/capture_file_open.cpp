/*
 * Opens a capture file read-only and hands the descriptor to a FileByteSource, sorting each
 * failure into a FileOpenError kind. The NUL check comes before any system call. An open
 * interrupted by a signal is retried unless the interrupt check asks to stop. A directory that
 * opened successfully is then refused with EISDIR.
 */
#include "native/capture_file_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro::native {

std::expected<std::unique_ptr<capture_file::FileByteSource>, FileOpenError> open_capture_file(
    const std::string& path, capture_file::InterruptCheck interrupted) {
    // No open was attempted, so errnum keeps its 0.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(
            FileOpenError{FileOpenError::Kind::Other,
                          fmt::format("open {}: file name contains a NUL byte", path)});
    }
    int fd;
    // Retries only on EINTR. With no interrupt check, or one that returns false, the open is tried
    // again, so a FIFO with no writer keeps waiting.
    for (;;) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) break;
        if (interrupted && interrupted()) {
            return std::unexpected(FileOpenError{FileOpenError::Kind::Interrupted,
                                                 fmt::format("open {}: interrupted", path), EINTR});
        }
    }
    if (fd < 0) {
        // errno is saved at once, before strerror or the formatting can change it.
        const int err = errno;
        // ENOENT maps to NotFound and EACCES or EPERM to PermissionDenied. Everything else,
        // ENOTDIR for example, is Other.
        const FileOpenError::Kind kind = err == ENOENT ? FileOpenError::Kind::NotFound
                                         : err == EACCES || err == EPERM
                                             ? FileOpenError::Kind::PermissionDenied
                                             : FileOpenError::Kind::Other;
        return std::unexpected(
            FileOpenError{kind, fmt::format("open {}: {}", path, std::strerror(err)), err});
    }
    // A directory opens read-only but fails its first read, which would not
    // name it: refused here, with the name, as open() refuses it.
    struct stat st {};
    // A failing fstat is not reported: the descriptor is passed on and the first read surfaces any
    // problem.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(
            FileOpenError{FileOpenError::Kind::IsDirectory,
                          fmt::format("open {}: {}", path, std::strerror(EISDIR)), EISDIR});
    }
    // The descriptor goes to the byte source together with the interrupt check, which the byte
    // source also asks on later reads.
    return std::make_unique<capture_file::FileByteSource>(fd, std::move(interrupted));
}

}  // namespace tavro::native
