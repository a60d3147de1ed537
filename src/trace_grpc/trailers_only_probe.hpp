#pragma once
// Whether the agent answered a call with trailers only: it ended the call
// without answering it, though the client's wait for the answer completes
// with true. Nothing public tells the two apart (an answer's metadata may be
// empty as well), so this is the one place that asks gRPC's internals; its
// test pins the answer against an agent that refuses this way, so that a
// gRPC upgrade that changes it fails there.

#include <grpcpp/client_context.h>

namespace tavro::trace_grpc {

// After the wait for the call's initial metadata completed.
bool answered_with_trailers_only(grpc::ClientContext& context);

}  // namespace tavro::trace_grpc
