#pragma once
// The rules of an agent URL, in one place for the two that read one: the
// extension checks a URL at construction and derives the capture's agent
// exclusion from it, and the helper dials it. http:// and grpc://
// (plaintext HTTP/2), https:// (TLS), or a bare host[:port] (plaintext); no
// gRPC target syntax (unix:, dns:, ...), so that a URL from the environment
// cannot point the helper at a local socket or another resolver.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavro {

// The port of an agent URL that names none.
inline constexpr std::uint16_t kAgentUrlDefaultPort = 2300;

struct AgentUrlParts {
    enum class HostKind : std::uint8_t { Name, Ipv4, Ipv6 };

    bool tls = false;
    // A host name, or an address literal without brackets.
    std::string host;
    HostKind host_kind = HostKind::Name;
    std::uint16_t port = kAgentUrlDefaultPort;
};

// The parts of an agent URL. The authority ends at the first '/', '?' or
// '#' (the rest is ignored); a user part up to its last '@' is dropped; an
// IPv6 literal is bracketed, or bare when no port follows it; a missing or
// empty port is the default. Fails, naming what is wrong without repeating
// a user part, for any other scheme, for gRPC target syntax, for an empty
// or malformed host and for a port that is not a decimal number up to
// 65535.
Result<AgentUrlParts> agent_url_parts(std::string_view url);

// `localhost` and names under it, any case, with or without the final dot:
// gRPC's resolver maps them to both loopback addresses whatever the
// system's resolver says, so an exclusion for them holds both.
bool is_localhost_name(std::string_view host);

}  // namespace tavro
