#pragma once
// The one WARN of a TLS/plaintext mismatch between the URL and the agent:
// every attempt fails alike, and gRPC's own words do not name the cause.

#include <string>
#include <string_view>

#include "trace_grpc/agent_url.hpp"
#include "trace_grpc/stream_failure_log.hpp"

namespace tavro::trace_grpc {

// The likely cause of an unanswered attempt's failure `text` over
// `transport`, when it looks like TLS against plaintext or the reverse;
// else empty. The hint quotes `scheme`, the URL's own (see AgentChannel).
std::string transport_mismatch(std::string_view text, AgentTransport transport,
                               std::string_view scheme);

// transport_mismatch, kept in `log` so that it is said once per client:
// the WARN text the first time, else empty.
std::string transport_hint_once(StreamFailureLog& log, std::string_view text,
                                AgentTransport transport, std::string_view scheme);

}  // namespace tavro::trace_grpc
