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
// requests settles on one or two allocations. The messages' shares of their
// sources' budget claims leave with the request, for the stream to drop
// once the request's write completes: the budget bounds the requests too,
// and no claim outlives its write.

#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/budget_claim.hpp"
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

    // A request ready to write: its bytes in the protocol's field order, and
    // the budget claims of its messages, to be dropped when the write
    // completes.
    struct Request {
        grpc::ByteBuffer bytes;
        std::vector<BudgetClaim> claims;
    };
    // The request; empties the batch, which then starts with a message that
    // did not fit.
    Request take();

    // Request buffers handed to gRPC and not yet given back.
    struct Pool;

  private:
    // Appends the PublishRequest field of one message to `out`.
    static void encode_field(const trace::IpcMessageWithId& message, std::string& out);
    static void encode_field(const pb::TraceMessage& message, std::string& out);
    template <typename Message>
    void add_encoded(const Message& message, Clock::time_point arrived, bool flushed,
                     const BudgetClaim& claim = {});

    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    std::shared_ptr<Pool> pool_;
    std::string body_;
    std::size_t count_ = 0;
    Clock::time_point first_arrival_{};
    bool flushed_ = false;

    // The budget claims of the batch's messages.
    std::vector<BudgetClaim> claims_;

    struct Overflow {
        std::string bytes;
        Clock::time_point arrived;
        bool flushed;
        BudgetClaim claim;
    };
    std::optional<Overflow> overflow_;
};

}  // namespace tavro::trace_grpc
