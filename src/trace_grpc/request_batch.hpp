#pragma once
// The messages gathering for the next PublishRequest. A batch is complete
// when it holds the maximum number of messages, or when the next message
// would push the encoded request past the largest message the channel
// sends; that message then opens the following batch.
//
// Messages are encoded into the request's bytes as they are added: an event
// batch straight from its Arrow buffer (its bytes copied once, into the
// request), the rarer kinds through their protobuf form. The request's
// buffer comes back from gRPC once it is sent and is reused, so a stream of
// requests settles on one or two allocations. What a message holds of its
// source's byte budget stays held by its request until gRPC gives the
// request's bytes back, so that the budget bounds the requests too.

#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/ipc_message.hpp"
#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

class RequestBatch {
  public:
    using Clock = std::chrono::steady_clock;

    RequestBatch(std::size_t max_messages, std::size_t max_bytes);
    ~RequestBatch();
    RequestBatch(const RequestBatch&) = delete;
    RequestBatch& operator=(const RequestBatch&) = delete;

    // Adds one message that arrived at `arrived`. Call only when not full.
    // The bytes are those of from_ipc's message in the protocol's order.
    void add(const trace::IpcMessageWithId& message, Clock::time_point arrived);
    void add(const pb::TraceMessage& message, Clock::time_point arrived);

    bool empty() const { return count_ == 0; }
    // Whether no further message can join.
    bool full() const { return count_ >= max_messages_ || overflow_.has_value(); }
    std::size_t size() const { return count_; }
    // The encoded length of the request as it stands.
    std::size_t encoded_bytes() const { return body_.size(); }
    // When the batch's first message arrived; meaningful when not empty.
    Clock::time_point first_arrival() const { return first_arrival_; }
    // Whether a message of the batch came from its source's flush: its
    // source gathered already, so the batch need not wait for more.
    bool flushed() const { return flushed_; }

    // The request's bytes in the protocol's field order, ready to write;
    // empties the batch, which then starts with a message that did not fit.
    grpc::ByteBuffer take();

    // Request buffers handed to gRPC and not yet given back.
    struct Pool;

  private:
    // Appends the PublishRequest field of one message to `out`.
    static void encode_field(const trace::IpcMessageWithId& message, std::string& out);
    static void encode_field(const pb::TraceMessage& message, std::string& out);
    template <typename Message>
    void add_encoded(const Message& message, Clock::time_point arrived, bool flushed,
                     const std::shared_ptr<const void>& held = nullptr);

    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    std::shared_ptr<Pool> pool_;
    std::string body_;
    std::size_t count_ = 0;
    Clock::time_point first_arrival_{};
    bool flushed_ = false;

    // The budget holds of the batch's messages.
    std::vector<std::shared_ptr<const void>> holds_;

    struct Overflow {
        std::string bytes;
        Clock::time_point arrived;
        bool flushed;
        std::shared_ptr<const void> held;
    };
    std::optional<Overflow> overflow_;
};

}  // namespace tavro::trace_grpc
