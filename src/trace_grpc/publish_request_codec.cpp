#include "trace_grpc/publish_request_codec.hpp"

#include <cstdint>
#include <string_view>

#include "base/varint.hpp"

namespace tavro::trace_grpc {

namespace {

constexpr std::uint32_t kLengthDelimited = 2;

void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
}

std::size_t len_field_len(std::uint32_t field, std::size_t len) {
    return varint_length(field << 3) + varint_length(len) + len;
}

void put_len_header(std::string& out, std::uint32_t field, std::size_t len) {
    put_varint(out, (field << 3) | kLengthDelimited);
    put_varint(out, len);
}

// The set one-of field's number and message; number 0 when none is set.
std::pair<std::uint32_t, const google::protobuf::MessageLite*> one_of(const pb::TraceMessage& m) {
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
    if (auto [field, sub] = one_of(m); sub != nullptr)
        n += len_field_len(field, sub->ByteSizeLong());
    if (!m.source_name().empty()) n += len_field_len(7, m.source_name().size());
    return n;
}

void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_len_header(out, field, bytes.size());
    out.append(bytes);
}

}  // namespace

std::size_t encoded_len(const pb::PublishRequest& request) {
    std::size_t n = 0;
    for (const pb::TraceMessage& m : request.messages()) n += len_field_len(1, body_len(m));
    return n;
}

void encode_publish_request(const pb::PublishRequest& request, std::string& out) {
    for (const pb::TraceMessage& m : request.messages()) {
        put_len_header(out, 1, body_len(m));
        if (!m.segment_id().empty()) put_bytes_field(out, 1, m.segment_id());
        if (auto [field, sub] = one_of(m); sub != nullptr) {
            const std::size_t len = sub->GetCachedSize();  // cached by body_len above
            put_len_header(out, field, len);
            const std::size_t at = out.size();
            out.resize(at + len);
            sub->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
        }
        if (!m.source_name().empty()) put_bytes_field(out, 7, m.source_name());
    }
}

}  // namespace tavro::trace_grpc
