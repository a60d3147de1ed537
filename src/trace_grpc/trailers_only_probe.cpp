#include "trace_grpc/trailers_only_probe.hpp"

#include <grpcpp/support/client_callback.h>

namespace tavro::trace_grpc {

namespace {

// gRPC tells a trailers-only answer apart only for its callback reactors;
// this one asks for us.
class TrailersOnlyProbe final : public grpc::internal::ClientReactor {
  public:
    void OnDone(const grpc::Status&) override {}
};

}  // namespace

bool answered_with_trailers_only(grpc::ClientContext& context) {
    static const TrailersOnlyProbe probe;
    return probe.InternalTrailersOnly(context.c_call());
}

}  // namespace tavro::trace_grpc
