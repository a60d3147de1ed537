#pragma once
// The agent's replies on the Publish stream, as they arrive in bytes.

#include <grpcpp/support/byte_buffer.h>

#include <optional>

#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

// The reply's PublishResponse, or none when the bytes are not one.
std::optional<pb::PublishResponse> decode_publish_response(grpc::ByteBuffer& bytes);

}  // namespace tavro::trace_grpc
