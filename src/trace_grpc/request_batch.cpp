#include "trace_grpc/request_batch.hpp"

#include <grpcpp/support/slice.h>

#include <mutex>
#include <optional>
#include <utility>

#include "trace_grpc/publish_request_codec.hpp"

namespace tavro::trace_grpc {

struct RequestBatch::Pool {
    // gRPC frees a sent request on its own threads.
    std::mutex mutex;
    // Requests are written one at a time: the one that comes back is the
    // one the next request can reuse. Keeping more would hold memory.
    std::optional<std::string> spare;

    std::string get() {
        std::lock_guard lock(mutex);
        std::string out = spare ? std::move(*spare) : std::string();
        spare.reset();
        return out;
    }
    void put(std::string bytes) {
        bytes.clear();
        std::lock_guard lock(mutex);
        if (!spare) spare = std::move(bytes);
    }
};

namespace {

// A sent request's bytes on their way back to the pool.
struct Lent {
    std::string bytes;
    std::weak_ptr<RequestBatch::Pool> pool;
};

void give_back(void* p) {
    std::unique_ptr<Lent> lent(static_cast<Lent*>(p));
    if (auto pool = lent->pool.lock()) pool->put(std::move(lent->bytes));
}

}  // namespace

RequestBatch::RequestBatch(std::size_t max_messages, std::size_t max_bytes)
    : max_messages_(max_messages == 0 ? 1 : max_messages),
      max_bytes_(max_bytes),
      pool_(std::make_shared<Pool>()) {}

RequestBatch::~RequestBatch() = default;

void RequestBatch::encode_field(const pb::TraceMessage& message, std::string& out) {
    pb::PublishRequest one;
    *one.add_messages() = message;
    encode_publish_request(one, out);
}

void RequestBatch::encode_field(const trace::IpcMessageWithId& message, std::string& out) {
    if (!encode_event_batch_field(message, out)) encode_field(from_ipc(message), out);
}

template <typename Message>
void RequestBatch::add_encoded(const Message& message, Clock::time_point arrived, bool flushed,
                               const BudgetClaim& claim) {
    if (count_ == 0) {
        if (claim) claims_.push_back(claim);
        // Taken only now, so that the request sent last has had its time
        // to come back.
        if (std::string reused = pool_->get(); reused.capacity() > body_.capacity())
            body_ = std::move(reused);
        encode_field(message, body_);
        first_arrival_ = arrived;
        flushed_ = flushed;
        ++count_;
        return;
    }
    const std::size_t before = body_.size();
    encode_field(message, body_);
    // A message too large on its own still goes, alone: the channel then
    // refuses it rather than this batch holding it back for ever.
    if (body_.size() > max_bytes_) {
        overflow_.emplace(Overflow{body_.substr(before), arrived, flushed, claim});
        body_.resize(before);
        return;
    }
    if (claim) claims_.push_back(claim);
    flushed_ = flushed_ || flushed;
    ++count_;
}

void RequestBatch::add(const trace::IpcMessageWithId& message, Clock::time_point arrived) {
    add_encoded(message, arrived, message.flushed, message.claim);
}

void RequestBatch::add(const pb::TraceMessage& message, Clock::time_point arrived) {
    add_encoded(message, arrived, false);
}

RequestBatch::Request RequestBatch::take() {
    auto lent = std::make_unique<Lent>(Lent{std::move(body_), pool_});
    // The slice owns the bytes, so they are not copied again; gRPC gives
    // them back to the pool once sent.
    Lent* raw = lent.release();
    grpc::Slice slice(raw->bytes.data(), raw->bytes.size(), &give_back, raw);
    Request request{grpc::ByteBuffer(&slice, 1), std::move(claims_)};
    claims_.clear();

    body_ = std::string();
    count_ = 0;
    flushed_ = false;
    if (overflow_) {
        body_ = std::move(overflow_->bytes);
        first_arrival_ = overflow_->arrived;
        flushed_ = overflow_->flushed;
        if (overflow_->claim) claims_.push_back(std::move(overflow_->claim));
        count_ = 1;
        overflow_.reset();
    }
    return request;
}

}  // namespace tavro::trace_grpc
