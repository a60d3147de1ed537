#pragma once
// Agent URLs as users write them: http:// and grpc:// (plaintext HTTP/2),
// https:// (TLS), or a bare host[:port] (plaintext). The URL is parsed here
// and the gRPC target is built from its host and port, never handed to gRPC
// as written: gRPC reads its own target syntax (unix:, vsock:, xds: ...),
// and a URL from the environment must not be able to point the helper at a
// local socket or another resolver.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavro::trace_grpc {

// The port of an agent URL that names none.
inline constexpr std::uint16_t kDefaultAgentPort = 2300;

enum class AgentTransport : std::uint8_t { Plaintext, Tls };

struct AgentEndpoint {
    enum class HostKind : std::uint8_t { Name, Ipv4, Ipv6 };

    AgentTransport transport = AgentTransport::Plaintext;
    // A host name, or an address literal without brackets.
    std::string host;
    HostKind host_kind = HostKind::Name;
    std::uint16_t port = kDefaultAgentPort;

    // "ipv4:10.0.0.5:4317", "ipv6:[::1]:2300" or "dns:///agent.example:2300".
    std::string grpc_target() const;

    friend bool operator==(const AgentEndpoint&, const AgentEndpoint&) = default;
};

// The endpoint an agent URL names. The authority ends at the first '/',
// '?' or '#' (the rest is ignored); a user part up to its last '@' is
// dropped; an IPv6 literal is bracketed, or bare when no port follows it;
// a missing or empty port is the default. Fails, without repeating a user
// part, for any other scheme, for gRPC target syntax, for an empty or
// malformed host and for a port that is not a decimal number up to 65535.
Result<AgentEndpoint> parse_agent_url(std::string_view url);

// The URL with a user part replaced by "***", fit for logs and errors.
std::string redact_agent_url(std::string_view url);

}  // namespace tavro::trace_grpc
