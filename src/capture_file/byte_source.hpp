#pragma once
// Where the bytes of a stored capture come from when they are not already in
// memory: a sequential reader that the capture reader pulls from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tavro::decode {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to out.size() bytes into out. Zero bytes means end of input;
    // an error carries the operating system's text.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A file read straight from its descriptor. Reads are as large as the caller
// asks, so the capture reader's block buffer is the only buffer in between.
class FileByteSource final : public ByteSource {
  public:
    // Opens `path` read-only; failure reads "open {path}: {os error}".
    static Result<std::unique_ptr<FileByteSource>> open(const std::string& path);
    // Takes over an open descriptor; it is closed with this object.
    explicit FileByteSource(int fd) : fd_(fd) {}
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;

  private:
    int fd_;
};

}  // namespace tavro::decode
