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
    enum class Kind : std::uint8_t { NotFound, PermissionDenied, Other };
    Kind kind;
    std::string message;  // "open {path}: {reason}"
};

// Opens `path` for reading. A path holding a NUL byte is refused (the
// operating system would read it cut short at the NUL, another file).
std::expected<std::unique_ptr<decode::FileByteSource>, FileOpenError> open_capture_file(
    const std::string& path);

}  // namespace tavro::native
