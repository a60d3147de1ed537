#pragma once
// Opening the capture file that convert_file reads, with the kind of
// failure that decides the Python exception.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture_file/byte_source.hpp"

namespace tavro::native {

struct FileOpenError {
    // Interrupted: a signal ended the wait and `interrupted` said to stop.
    enum class Kind : std::uint8_t { NotFound, PermissionDenied, IsDirectory, Interrupted, Other };
    Kind kind;
    std::string message;  // "open {path}: {reason}"
    int errnum = 0;       // the open's errno; 0 for a name no file can have
};

// Opens `path` (the file name's bytes) for reading. A path holding a NUL
// byte is refused (the operating system would read it cut short at the
// NUL, another file). `interrupted` is asked whenever a signal interrupts
// the open (a FIFO waits for its writer here) or a later read of the file;
// true ends the wait.
std::expected<std::unique_ptr<capture_file::FileByteSource>, FileOpenError> open_capture_file(
    const std::string& path, capture_file::InterruptCheck interrupted = {});

}  // namespace tavro::native
