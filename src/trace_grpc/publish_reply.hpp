#pragma once
// The agent's replies on the Publish stream, as they arrive in bytes.
//
// A reply may be as large as the agent's message limit, nearly all of it
// `last_error`. The stream needs only the status's counts, so a reply is
// read field by field straight from gRPC's slices: the counts are kept, the
// first kReplyErrorKept bytes of `last_error` too, and the rest is skipped
// without a copy.

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <optional>

#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

inline constexpr std::size_t kReplyErrorKept = 1024;

// The reply's PublishResponse (its `last_error` cut to kReplyErrorKept
// bytes on a character boundary), or none when the bytes are not one.
std::optional<pb::PublishResponse> decode_publish_response(grpc::ByteBuffer& bytes);

}  // namespace tavro::trace_grpc
