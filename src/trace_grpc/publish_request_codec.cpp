/*
 * Writes PublishRequest bytes by hand so that each TraceMessage's one-of lands between segment_id
 * and source_name. Every length-delimited header needs its body's length first, so sizes are
 * always computed before any bytes are written. body_len sums a message's fields, and ByteSizeLong
 * caches the nested message's size for the SerializeWithCachedSizesToArray call that follows.
 * encode_event_batch_field builds the same framing for an event batch from its plain fields and
 * Arrow buffer, with no protobuf message in between.
 */
#include "trace_grpc/publish_request_codec.hpp"

#include <arrow/buffer.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "base/varint.hpp"

namespace tavro::trace_grpc {

namespace {

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
}

// A whole length-delimited field is its tag, its length varint and its payload: field 1 with 16
// bytes takes 1 + 1 + 16 = 18. The wire type sits in the low three bits, so leaving it out does
// not change the tag's length.
std::size_t len_field_len(std::uint32_t field, std::size_t len) {
    return varint_length(field << 3) + varint_length(len) + len;
}

void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire) {
    put_varint(out, (field << 3) | wire);
}

void put_len_header(std::string& out, std::uint32_t field, std::size_t len) {
    put_tag(out, field, kLengthDelimited);
    put_varint(out, len);
}

// The value's eight bytes are written as they lie in memory, which makes them little-endian.
void put_fixed64(std::string& out, std::uint32_t field, std::int64_t v) {
    put_tag(out, field, kFixed64);
    char bytes[8];
    std::memcpy(bytes, &v, 8);  // little-endian, as is every target
    out.append(bytes, 8);
}

// The set one-of field's number and message; number 0 when none is set.
std::pair<std::uint32_t, const google::protobuf::MessageLite*> one_of(const pb::TraceMessage& m) {
    // These must be the proto's field numbers; 7 belongs to source_name, so no one-of case uses
    // it.
    switch (m.msg_case()) {
        case pb::TraceMessage::kSegmentStart:
            return {2, &m.segment_start()};
        case pb::TraceMessage::kSegmentEnd:
            return {3, &m.segment_end()};
        case pb::TraceMessage::kEventSchema:
            return {4, &m.event_schema()};
        case pb::TraceMessage::kEventFieldNamedValues:
            return {5, &m.event_field_named_values()};
        case pb::TraceMessage::kEvent:
            return {6, &m.event()};
        case pb::TraceMessage::kEventBatch:
            return {8, &m.event_batch()};
        case pb::TraceMessage::MSG_NOT_SET:
            break;
    }
    return {0, nullptr};
}

// Computes (and caches inside the nested message) the length of one
// TraceMessage's body.
std::size_t body_len(const pb::TraceMessage& m) {
    std::size_t n = 0;
    if (!m.segment_id().empty()) n += len_field_len(1, m.segment_id().size());
    // Besides returning the size, ByteSizeLong caches it in the nested message, where
    // encode_publish_request reads it.
    if (auto [field, sub] = one_of(m); sub != nullptr)
        n += len_field_len(field, sub->ByteSizeLong());
    if (!m.source_name().empty()) n += len_field_len(7, m.source_name().size());
    return n;
}

void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_len_header(out, field, bytes.size());
    out.append(bytes);
}

// The TraceEventBatch message with proto3's rules: a field at its default
// is not written.
std::size_t batch_body_len(const trace::TraceEventBatch& b, std::size_t arrow_bytes) {
    std::size_t n = 0;
    if (!b.event_name.empty()) n += len_field_len(1, b.event_name.size());
    if (arrow_bytes != 0) n += len_field_len(2, arrow_bytes);
    // Fields 3 to 6 have one-byte tags: a fixed64 takes 1 + 8 bytes, and is_sorted a tag plus the
    // one-byte varint 1.
    if (b.min_time_ns != 0) n += 1 + 8;
    if (b.max_time_ns != 0) n += 1 + 8;
    if (b.num_rows != 0) n += 1 + varint_length(b.num_rows);
    if (b.is_sorted) n += 2;
    return n;
}

}  // namespace

std::size_t encoded_len(const pb::PublishRequest& request) {
    std::size_t n = 0;
    for (const pb::TraceMessage& m : request.messages()) n += len_field_len(1, body_len(m));
    return n;
}

void encode_publish_request(const pb::PublishRequest& request, std::string& out) {
    for (const pb::TraceMessage& m : request.messages()) {
        // Called per message just before it is written, so the cached size read below is this
        // message's own.
        put_len_header(out, 1, body_len(m));
        if (!m.segment_id().empty()) put_bytes_field(out, 1, m.segment_id());
        if (auto [field, sub] = one_of(m); sub != nullptr) {
            const std::size_t len = sub->GetCachedSize();  // cached by body_len above
            put_len_header(out, field, len);
            const std::size_t at = out.size();
            // Growing the string and serializing into its new tail avoids a temporary copy of the
            // nested message.
            out.resize(at + len);
            sub->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
        }
        if (!m.source_name().empty()) put_bytes_field(out, 7, m.source_name());
    }
}

bool encode_event_batch_field(const trace::IpcMessageWithId& message, std::string& out) {
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    if (batch == nullptr) return false;
    const std::size_t arrow_bytes =
        batch->arrow_ipc ? static_cast<std::size_t>(batch->arrow_ipc->size()) : 0;
    const auto& id = message.segment_id.bytes();
    const std::size_t batch_len = batch_body_len(*batch, arrow_bytes);
    // The segment id field is counted and written even when the id is empty, unlike in body_len.
    std::size_t body = len_field_len(1, id.size()) + len_field_len(8, batch_len);
    if (!message.source_name.empty()) body += len_field_len(7, message.source_name.size());

    // One reservation for the whole field, so appending the Arrow bytes never reallocates partway.
    out.reserve(out.size() + len_field_len(1, body));
    put_len_header(out, 1, body);
    put_bytes_field(out, 1, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    put_len_header(out, 8, batch_len);
    if (!batch->event_name.empty()) put_bytes_field(out, 1, batch->event_name);
    if (arrow_bytes != 0) {
        put_bytes_field(
            out, 2,
            std::string_view(reinterpret_cast<const char*>(batch->arrow_ipc->data()), arrow_bytes));
    }
    if (batch->min_time_ns != 0) put_fixed64(out, 3, batch->min_time_ns);
    if (batch->max_time_ns != 0) put_fixed64(out, 4, batch->max_time_ns);
    if (batch->num_rows != 0) {
        put_tag(out, 5, kVarint);
        put_varint(out, batch->num_rows);
    }
    if (batch->is_sorted) {
        put_tag(out, 6, kVarint);
        // Written as the varint 1, the two bytes batch_body_len counts for it.
        put_varint(out, 1);
    }
    if (!message.source_name.empty()) put_bytes_field(out, 7, message.source_name);
    return true;
}

}  // namespace tavro::trace_grpc
