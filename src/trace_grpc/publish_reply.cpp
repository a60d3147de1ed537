#include "trace_grpc/publish_reply.hpp"

#include <grpcpp/impl/codegen/proto_utils.h>

namespace tavro::trace_grpc {

std::optional<pb::PublishResponse> decode_publish_response(grpc::ByteBuffer& bytes) {
    pb::PublishResponse response;
    if (!grpc::SerializationTraits<pb::PublishResponse>::Deserialize(&bytes, &response).ok())
        return std::nullopt;
    return response;
}

}  // namespace tavro::trace_grpc
