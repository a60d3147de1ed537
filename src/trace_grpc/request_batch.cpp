#include "trace_grpc/request_batch.hpp"

#include <arrow/buffer.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/varint.hpp"
#include "trace_grpc/publish_request_codec.hpp"

namespace tavro::trace_grpc {

struct RequestBatch::Pool {
    // gRPC frees a sent request on its own threads.
    std::mutex mutex;
    std::vector<std::string> free;

    std::string get() {
        std::lock_guard lock(mutex);
        if (free.empty()) return {};
        std::string out = std::move(free.back());
        free.pop_back();
        return out;
    }
    void put(std::string bytes) {
        bytes.clear();
        std::lock_guard lock(mutex);
        // Requests are written one at a time: the one that comes back is the
        // one the next request can reuse. Keeping more would hold memory.
        if (free.empty()) free.push_back(std::move(bytes));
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

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;

void put_varint(std::string& out, std::uint64_t v) {
    char bytes[10];
    std::size_t n = 0;
    for (; v >= 0x80; v >>= 7) bytes[n++] = static_cast<char>((v & 0x7F) | 0x80);
    bytes[n++] = static_cast<char>(v);
    out.append(bytes, n);
}

void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire) {
    put_varint(out, (field << 3) | wire);
}

std::size_t len_field_len(std::uint32_t field, std::size_t len) {
    return varint_length(field << 3) + varint_length(len) + len;
}

void put_bytes(std::string& out, std::uint32_t field, const void* data, std::size_t n) {
    put_tag(out, field, kLengthDelimited);
    put_varint(out, n);
    out.append(static_cast<const char*>(data), n);
}

// The TraceEventBatch message with proto3's rules: a field at its default
// is not written.
std::size_t batch_body_len(const trace::TraceEventBatch& b, std::size_t arrow_bytes) {
    std::size_t n = 0;
    if (!b.event_name.empty()) n += len_field_len(1, b.event_name.size());
    if (arrow_bytes != 0) n += len_field_len(2, arrow_bytes);
    if (b.min_time_ns != 0) n += 1 + 8;
    if (b.max_time_ns != 0) n += 1 + 8;
    if (b.num_rows != 0) n += 1 + varint_length(b.num_rows);
    if (b.is_sorted) n += 2;
    return n;
}

void put_fixed64(std::string& out, std::uint32_t field, std::int64_t v) {
    put_tag(out, field, kFixed64);
    char bytes[8];
    std::memcpy(bytes, &v, 8);  // little-endian, as is every target
    out.append(bytes, 8);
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
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    if (batch == nullptr) {
        encode_field(from_ipc(message), out);
        return;
    }
    const std::size_t arrow_bytes =
        batch->arrow_ipc ? static_cast<std::size_t>(batch->arrow_ipc->size()) : 0;
    const auto& id = message.segment_id.bytes();
    const std::size_t batch_len = batch_body_len(*batch, arrow_bytes);
    std::size_t body = len_field_len(1, id.size()) + len_field_len(8, batch_len);
    if (!message.source_name.empty()) body += len_field_len(7, message.source_name.size());

    out.reserve(out.size() + len_field_len(1, body));
    put_tag(out, 1, kLengthDelimited);
    put_varint(out, body);
    put_bytes(out, 1, id.data(), id.size());
    put_tag(out, 8, kLengthDelimited);
    put_varint(out, batch_len);
    if (!batch->event_name.empty())
        put_bytes(out, 1, batch->event_name.data(), batch->event_name.size());
    if (arrow_bytes != 0) put_bytes(out, 2, batch->arrow_ipc->data(), arrow_bytes);
    if (batch->min_time_ns != 0) put_fixed64(out, 3, batch->min_time_ns);
    if (batch->max_time_ns != 0) put_fixed64(out, 4, batch->max_time_ns);
    if (batch->num_rows != 0) {
        put_tag(out, 5, kVarint);
        put_varint(out, batch->num_rows);
    }
    if (batch->is_sorted) {
        put_tag(out, 6, kVarint);
        put_varint(out, 1);
    }
    if (!message.source_name.empty())
        put_bytes(out, 7, message.source_name.data(), message.source_name.size());
}

template <typename Message>
void RequestBatch::add_encoded(const Message& message, Clock::time_point arrived) {
    if (count_ == 0) {
        // Taken only now, so that the request sent last has had its time
        // to come back.
        if (std::string reused = pool_->get(); reused.capacity() > body_.capacity())
            body_ = std::move(reused);
        encode_field(message, body_);
        first_arrival_ = arrived;
        ++count_;
        return;
    }
    const std::size_t before = body_.size();
    encode_field(message, body_);
    // A message too large on its own still goes, alone: the channel then
    // refuses it rather than this batch holding it back for ever.
    if (body_.size() > max_bytes_) {
        overflow_.emplace(Overflow{body_.substr(before), arrived});
        body_.resize(before);
        return;
    }
    ++count_;
}

void RequestBatch::add(const trace::IpcMessageWithId& message, Clock::time_point arrived) {
    add_encoded(message, arrived);
}

void RequestBatch::add(const pb::TraceMessage& message, Clock::time_point arrived) {
    add_encoded(message, arrived);
}

grpc::ByteBuffer RequestBatch::take() {
    auto lent = std::make_unique<Lent>(Lent{std::move(body_), pool_});
    // The slice owns the bytes, so they are not copied again; gRPC gives
    // them back to the pool once sent.
    Lent* raw = lent.release();
    grpc::Slice slice(raw->bytes.data(), raw->bytes.size(), &give_back, raw);
    grpc::ByteBuffer buffer(&slice, 1);

    body_ = std::string();
    count_ = 0;
    if (overflow_) {
        body_ = std::move(overflow_->bytes);
        first_arrival_ = overflow_->arrived;
        count_ = 1;
        overflow_.reset();
    }
    return buffer;
}

}  // namespace tavro::trace_grpc
