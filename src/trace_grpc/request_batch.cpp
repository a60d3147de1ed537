#include "trace_grpc/request_batch.hpp"

#include <grpcpp/support/slice.h>

#include <string>
#include <utility>

#include "base/varint.hpp"
#include "trace_grpc/publish_request_codec.hpp"

namespace tavro::trace_grpc {

namespace {

void delete_string(void* p) {
    delete static_cast<std::string*>(p);
}

}  // namespace

RequestBatch::RequestBatch(std::size_t max_messages, std::size_t max_bytes)
    : max_messages_(max_messages == 0 ? 1 : max_messages), max_bytes_(max_bytes) {}

std::size_t RequestBatch::field_bytes(const pb::TraceMessage& message) {
    // Field 1 of PublishRequest: one tag byte, the length, the body. The
    // body's length does not depend on the order its fields are written in.
    const std::size_t body = message.ByteSizeLong();
    return 1 + varint_length(body) + body;
}

void RequestBatch::append(pb::TraceMessage message, std::size_t bytes, Clock::time_point arrived) {
    if (count_ == 0) first_arrival_ = arrived;
    request_.mutable_messages()->Add(std::move(message));
    ++count_;
    bytes_ += bytes;
}

void RequestBatch::add(pb::TraceMessage message, Clock::time_point arrived) {
    const std::size_t bytes = field_bytes(message);
    // A message too large on its own still goes, alone: the channel then
    // refuses it rather than this batch holding it back for ever.
    if (count_ > 0 && bytes_ + bytes > max_bytes_) {
        overflow_.emplace(Overflow{std::move(message), bytes, arrived});
        return;
    }
    append(std::move(message), bytes, arrived);
}

grpc::ByteBuffer RequestBatch::take() {
    auto bytes = std::make_unique<std::string>();
    bytes->reserve(encoded_len(request_));
    encode_publish_request(request_, *bytes);
    // The slice owns the string, so the bytes are not copied again.
    std::string* raw = bytes.release();
    grpc::Slice slice(raw->data(), raw->size(), &delete_string, raw);
    grpc::ByteBuffer buffer(&slice, 1);

    // A fresh request: clearing the old one would keep the capacity of
    // every string it held.
    request_ = pb::PublishRequest();
    count_ = 0;
    bytes_ = 0;
    if (overflow_) {
        Overflow next = std::move(*overflow_);
        overflow_.reset();
        append(std::move(next.message), next.bytes, next.arrived);
    }
    return buffer;
}

}  // namespace tavro::trace_grpc
