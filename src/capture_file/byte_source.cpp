/*
 * Reads a capture file straight from a descriptor that the object owns. open rejects names
 * containing NUL and retries when interrupted, and the destructor closes the descriptor. read
 * loops until the system read returns or fails for a reason other than a signal.
 */
#include "capture_file/byte_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::capture_file {

Result<std::unique_ptr<FileByteSource>> FileByteSource::open(const std::string& path) {
    // The system would read the name cut short at the NUL: another file.
    if (path.find('\0') != std::string::npos)
        return failf("open {}: file name contains a NUL byte", path);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
    return std::make_unique<FileByteSource>(fd);
}

FileByteSource::~FileByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileByteSource::read(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        // Any count is success, including zero at end of file; only an error other than EINTR
        // fails.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(std::strerror(errno));
        if (interrupted_ && interrupted_()) return fail("interrupted");
    }
}

}  // namespace tavro::capture_file
