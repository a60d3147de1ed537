#pragma once
// The messages gathering for the next PublishRequest. A batch is complete
// when it holds the maximum number of messages, or when the next message
// would push the encoded request past the largest message the channel
// sends; that message then opens the following batch.

#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

class RequestBatch {
  public:
    using Clock = std::chrono::steady_clock;

    RequestBatch(std::size_t max_messages, std::size_t max_bytes);

    // Adds one message that arrived at `arrived`. Call only when not full.
    void add(pb::TraceMessage message, Clock::time_point arrived);

    bool empty() const { return count_ == 0; }
    // Whether no further message can join.
    bool full() const { return count_ >= max_messages_ || overflow_.has_value(); }
    std::size_t size() const { return count_; }
    // The encoded length of the request as it stands.
    std::size_t encoded_bytes() const { return bytes_; }
    // When the batch's first message arrived; meaningful when not empty.
    Clock::time_point first_arrival() const { return first_arrival_; }

    // The request's bytes in the protocol's field order, ready to write;
    // empties the batch, which then starts with a message that did not fit.
    grpc::ByteBuffer take();

  private:
    static std::size_t field_bytes(const pb::TraceMessage& message);
    void append(pb::TraceMessage message, std::size_t bytes, Clock::time_point arrived);

    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    pb::PublishRequest request_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    Clock::time_point first_arrival_{};

    struct Overflow {
        pb::TraceMessage message;
        std::size_t bytes;
        Clock::time_point arrived;
    };
    std::optional<Overflow> overflow_;
};

}  // namespace tavro::trace_grpc
