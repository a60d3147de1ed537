/*
 * Turns agent URLs into endpoints and endpoints into gRPC targets. parse maps the parts from
 * agent_url_parts onto an AgentEndpoint, parse_agent_url wraps its failures in a message that
 * shows only the redacted URL, and grpc_target spells the target by host kind, so gRPC never reads
 * the user's text as target syntax.
 */
#include "trace_grpc/agent_url.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/agent_url_rules.hpp"
#include "base/url_redaction.hpp"

namespace tavro::trace_grpc {

namespace {

// The parser's default port and the endpoint's default must agree, or a URL without a port would
// dial a different port from AgentEndpoint's default.
static_assert(kDefaultAgentPort == kAgentUrlDefaultPort);

Result<AgentEndpoint> parse(std::string_view url) {
    TAVRO_ASSIGN_OR_RETURN(AgentUrlParts parts, agent_url_parts(url));
    AgentEndpoint endpoint;
    endpoint.transport = parts.tls ? AgentTransport::Tls : AgentTransport::Plaintext;
    endpoint.host = std::move(parts.host);
    switch (parts.host_kind) {
        case AgentUrlParts::HostKind::Name:
            endpoint.host_kind = AgentEndpoint::HostKind::Name;
            break;
        case AgentUrlParts::HostKind::Ipv4:
            endpoint.host_kind = AgentEndpoint::HostKind::Ipv4;
            break;
        case AgentUrlParts::HostKind::Ipv6:
            endpoint.host_kind = AgentEndpoint::HostKind::Ipv6;
            break;
    }
    endpoint.port = parts.port;
    return endpoint;
}

}  // namespace

std::string AgentEndpoint::grpc_target() const {
    switch (host_kind) {
        case HostKind::Ipv4:
            return fmt::format("ipv4:{}:{}", host, port);
        case HostKind::Ipv6:
            return fmt::format("ipv6:[{}]:{}", host, port);
        case HostKind::Name:
            break;
    }
    return fmt::format("dns:///{}:{}", host, port);
}

Result<AgentEndpoint> parse_agent_url(std::string_view url) {
    auto endpoint = parse(url);
    if (!endpoint) {
        // The context names the URL through redact_agent_url, so a user part never reaches the
        // error text.
        return std::unexpected(
            std::move(endpoint.error())
                .context(fmt::format("'{}' is not a valid agent URL", redact_agent_url(url))));
    }
    return endpoint;
}

std::string redact_agent_url(std::string_view url) {
    return redact_url_user(url);
}

}  // namespace tavro::trace_grpc
