#pragma once
// Where the bytes of a stored capture come from when they are not already in
// memory: a sequential reader that the capture reader pulls from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace tavro::capture_file {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to out.size() bytes into out. Zero bytes means end of input;
    // an error carries the operating system's text.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Asked when a blocking read was interrupted by a signal: true ends the read
// with an error ("interrupted"), false retries it. A host with signal
// handlers of its own (Python) runs them here, so a FIFO or a stalled source
// does not hold off Ctrl-C.
using InterruptCheck = std::function<bool()>;

// A file read straight from its descriptor. Reads are as large as the caller
// asks, so the capture reader's block buffer is the only buffer in between.
class FileByteSource final : public ByteSource {
  public:
    // Opens `path` read-only; failure reads "open {path}: {os error}".
    static Result<std::unique_ptr<FileByteSource>> open(const std::string& path);
    // Takes over an open descriptor; it is closed with this object. Without
    // an interrupt check, interrupted reads are retried.
    explicit FileByteSource(int fd, InterruptCheck interrupted = {})
        : fd_(fd), interrupted_(std::move(interrupted)) {}
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;

  private:
    int fd_;
    InterruptCheck interrupted_;
};

}  // namespace tavro::capture_file
