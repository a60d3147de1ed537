#pragma once
// An Arrow output stream that appends to a ByteBuffer, for Arrow's own IPC
// writer where the bytes should land in a buffer that is reused. Tell
// counts from where the buffer ended when the stream was made, so that the
// writer's alignment is that of a stream of its own.

#include <arrow/io/interfaces.h>

#include <cstddef>
#include <cstdint>

#include "trace/column_writer.hpp"

namespace tavro::trace {

class ByteBufferOutputStream final : public arrow::io::OutputStream {
  public:
    explicit ByteBufferOutputStream(ByteBuffer& out) : out_(out), start_(out.size()) {}

    arrow::Status Close() override;
    bool closed() const override { return closed_; }
    arrow::Result<std::int64_t> Tell() const override;
    arrow::Status Write(const void* data, std::int64_t nbytes) override;
    using arrow::io::OutputStream::Write;

  private:
    ByteBuffer& out_;
    std::size_t start_;
    bool closed_ = false;
};

}  // namespace tavro::trace
