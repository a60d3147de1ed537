#pragma once
// The byte encoding of a PublishRequest in the protocol's field order.
//
// Protobuf's generated serializer writes fields in field-number order,
// which puts a TraceMessage's source_name (7) before a batch (8). The
// protocol writes the one-of between segment_id (1) and source_name (7),
// so requests are encoded here; decoders accept either order.

#include <cstddef>
#include <string>

#include "trace/ipc_message.hpp"
#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

// The encoded length of `request`; computes and caches the sizes of its
// nested messages.
std::size_t encoded_len(const pb::PublishRequest& request);

// Appends the encoding of `request` to `out`.
void encode_publish_request(const pb::PublishRequest& request, std::string& out);

// Appends the PublishRequest field of one event-batch message straight from
// its Arrow buffer (its bytes copied once), the same bytes as the request
// encoding of from_ipc(message) without the protobuf copy. Appends nothing
// and returns false when `message` is not an event batch.
bool encode_event_batch_field(const trace::IpcMessageWithId& message, std::string& out);

inline std::string encode_publish_request(const pb::PublishRequest& request) {
    std::string out;
    out.reserve(encoded_len(request));
    encode_publish_request(request, out);
    return out;
}

}  // namespace tavro::trace_grpc
