/*
 * Builds agent channels that dial a fixed list of IP addresses in place of resolving the
 * endpoint's host name, and tells which addresses a channel tries. agent_channel_dialling checks
 * the URL and every address, then channel_dialling picks credentials by transport and builds the
 * target with dial_target. When that target differs from the endpoint's own, the channel keeps the
 * URL's host as authority and TLS name. agent_channel_at reuses a channel's endpoint and scheme to
 * dial one address, and known_addresses reads back the dial list kept in the channel.
 */
#include "trace_grpc/agent_dial.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/agent_url_rules.hpp"

namespace tavro::trace_grpc {

namespace {

bool is_ipv4(const std::string& text) {
    in_addr addr{};
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool is_ipv6(const std::string& text) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The dial list is stored in the returned channel, so that known_addresses and agent_channel_at
// can reuse it later.
AgentChannel channel_dialling(const AgentEndpoint& endpoint,
                              const std::vector<std::string>& dial_only, std::string scheme) {
    std::shared_ptr<grpc::ChannelCredentials> credentials =
        endpoint.transport == AgentTransport::Tls
            ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
            : grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args = agent_channel_arguments();
    const std::string target = dial_target(endpoint, dial_only);
    // The two targets match for an address literal or an empty list, where the endpoint is dialled
    // as written and needs no override.
    if (target != endpoint.grpc_target()) {
        // Dialled by address, the calls still name the URL's host, and TLS
        // checks the certificate against it.
        args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, endpoint_authority(endpoint));
        if (endpoint.transport == AgentTransport::Tls) args.SetSslTargetNameOverride(endpoint.host);
    }
    // A new channel is idle: it connects on the first call.
    return AgentChannel{grpc::CreateCustomChannel(target, credentials, args),
                        AgentChannel::kDefaultAnswerTimeout,
                        endpoint.transport,
                        std::move(scheme),
                        endpoint,
                        dial_only};
}

}  // namespace

AgentChannel agent_channel_at(const AgentChannel& channel, const std::string& address) {
    // The address is not checked here; it is passed as the whole dial list, so a name endpoint
    // gets an "ipv4:" or "ipv6:" target of that one address.
    return channel_dialling(channel.endpoint, {address}, channel.scheme);
}

std::vector<std::string> known_addresses(const AgentChannel& channel) {
    // A dial list, when present, wins over the loopback answer even for a localhost name.
    if (!channel.dial_only.empty()) return channel.dial_only;
    if (channel.endpoint.host_kind == AgentEndpoint::HostKind::Name &&
        is_localhost_name(channel.endpoint.host)) {
        // As gRPC's resolver has it, whatever the system's says.
        return {"127.0.0.1", "::1"};
    }
    return {};
}

std::string dial_target(const AgentEndpoint& endpoint, const std::vector<std::string>& dial_only) {
    if (endpoint.host_kind != AgentEndpoint::HostKind::Name || dial_only.empty())
        return endpoint.grpc_target();
    const bool all_v4 = std::all_of(dial_only.begin(), dial_only.end(),
                                    [](const std::string& a) { return is_ipv4(a); });
    std::string target = all_v4 ? "ipv4:" : "ipv6:";
    for (std::size_t i = 0; i < dial_only.size(); ++i) {
        if (i > 0) target += ',';
        const std::string& a = dial_only[i];
        if (all_v4) {
            target += fmt::format("{}:{}", a, endpoint.port);
        } else {
            // One target names one family: an IPv4 address goes as its
            // mapped IPv6 form, which still connects over IPv4.
            target += fmt::format("[{}{}]:{}", is_ipv4(a) ? "::ffff:" : "", a, endpoint.port);
        }
    }
    return target;
}

std::string endpoint_authority(const AgentEndpoint& endpoint) {
    // Hosts are kept without brackets, so an IPv6 literal gets them back here, giving "[::1]:2300"
    // rather than an ambiguous "::1:2300".
    if (endpoint.host_kind == AgentEndpoint::HostKind::Ipv6)
        return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
    return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

Result<AgentChannel> agent_channel_dialling(std::string_view url,
                                            const std::vector<std::string>& dial_only) {
    TAVRO_ASSIGN_OR_RETURN(const AgentEndpoint endpoint, parse_agent_url(url));
    // Every entry is checked before a channel is built, so one bad entry fails the whole call; an
    // empty list passes and the name is resolved as usual.
    for (const std::string& address : dial_only) {
        if (!is_ipv4(address) && !is_ipv6(address))
            return failf("'{}' is not an IP address to dial", address);
    }
    return channel_dialling(endpoint, dial_only, agent_url_scheme(url));
}

}  // namespace tavro::trace_grpc
