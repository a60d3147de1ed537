/*
 * The three stream calls: Close only sets the flag, Tell counts the bytes appended since
 * construction, and Write appends to the shared buffer.
 */
#include "trace/byte_buffer_stream.hpp"

#include <arrow/result.h>
#include <arrow/status.h>

namespace tavro::trace {

arrow::Status ByteBufferOutputStream::Close() {
    closed_ = true;
    return arrow::Status::OK();
}

arrow::Result<std::int64_t> ByteBufferOutputStream::Tell() const {
    return static_cast<std::int64_t>(out_.size() - start_);
}

arrow::Status ByteBufferOutputStream::Write(const void* data, std::int64_t nbytes) {
    out_.append(data, static_cast<std::size_t>(nbytes));
    return arrow::Status::OK();
}

}  // namespace tavro::trace
