#include "trace_grpc/publish_reply.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace tavro::trace_grpc {

namespace {

using google::protobuf::io::CodedInputStream;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Skips one field of the given wire type; false on bytes that are no field.
bool skip_field(CodedInputStream& in, std::uint32_t wire_type) {
    switch (wire_type) {
        case kVarint: {
            std::uint64_t ignored = 0;
            return in.ReadVarint64(&ignored);
        }
        case kFixed64:
            return in.Skip(8);
        case kFixed32:
            return in.Skip(4);
        case kLengthDelimited: {
            std::uint32_t length = 0;
            return in.ReadVarint32(&length) && length <= INT32_MAX &&
                   in.Skip(static_cast<int>(length));
        }
        default:
            // Groups are not in this protocol.
            return false;
    }
}

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that
// starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The first `keep` bytes of a string field of `length` bytes, without the
// sequence the cut went through, if any: every whole character that fits
// stays. The rest is skipped.
bool read_cut_string(CodedInputStream& in, std::uint32_t length, std::size_t keep,
                     std::string* out) {
    const auto kept = static_cast<std::uint32_t>(std::min<std::size_t>(length, keep));
    if (!in.ReadString(out, static_cast<int>(kept))) return false;
    if (kept < length) {
        // The last lead byte within a sequence's reach of the end.
        std::size_t lead = out->size();
        while (lead > 0 && out->size() - lead < 4 &&
               (static_cast<unsigned char>((*out)[lead - 1]) & 0xC0) == 0x80) {
            --lead;
        }
        if (lead > 0) {
            const auto byte = static_cast<unsigned char>((*out)[lead - 1]);
            const std::size_t start = lead - 1;
            if (byte >= 0xC0 && out->size() - start < sequence_length(byte)) out->resize(start);
        }
        return in.Skip(static_cast<int>(length - kept));
    }
    return true;
}

bool read_status(CodedInputStream& in, pb::PublishStatus& status) {
    while (const std::uint32_t tag = in.ReadTag()) {
        const std::uint32_t field = tag >> 3;
        const std::uint32_t wire_type = tag & 7;
        std::uint64_t value = 0;
        if (field >= 1 && field <= 3 && wire_type == kVarint) {
            if (!in.ReadVarint64(&value)) return false;
            if (field == 1) status.set_total_messages(value);
            if (field == 2) status.set_successful_messages(value);
            if (field == 3) status.set_failed_messages(value);
        } else if (field == 4 && wire_type == kLengthDelimited) {
            std::uint32_t length = 0;
            if (!in.ReadVarint32(&length) || length > INT32_MAX) return false;
            if (!read_cut_string(in, length, kReplyErrorKept, status.mutable_last_error()))
                return false;
        } else if (!skip_field(in, wire_type)) {
            return false;
        }
    }
    return in.ConsumedEntireMessage();
}

}  // namespace

std::optional<pb::PublishResponse> decode_publish_response(grpc::ByteBuffer& bytes) {
    grpc::ProtoBufferReader reader(&bytes);
    CodedInputStream in(&reader);
    // The agent's limit bounds the whole reply already.
    in.SetTotalBytesLimit(INT32_MAX);
    pb::PublishResponse response;
    while (const std::uint32_t tag = in.ReadTag()) {
        const std::uint32_t field = tag >> 3;
        const std::uint32_t wire_type = tag & 7;
        if (field == 1 && wire_type == kLengthDelimited) {
            std::uint32_t length = 0;
            if (!in.ReadVarint32(&length) || length > INT32_MAX) return std::nullopt;
            const auto limit = in.PushLimit(static_cast<int>(length));
            // A repeated field merges into the one status, as a parser would.
            if (!read_status(in, *response.mutable_status())) return std::nullopt;
            if (in.BytesUntilLimit() != 0) return std::nullopt;
            in.PopLimit(limit);
        } else if (!skip_field(in, wire_type)) {
            return std::nullopt;
        }
    }
    if (!in.ConsumedEntireMessage()) return std::nullopt;
    return response;
}

}  // namespace tavro::trace_grpc
