#pragma once
// Dialling the agent at given addresses only: the capture excludes its own
// traffic to the agent by address, and gRPC's resolver may find more
// addresses for a host name than the exclusion holds (`localhost` resolves
// to both loopbacks), so the helper dials exactly the excluded ones.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_url.hpp"

namespace tavro::trace_grpc {

// The target that dials a host name's endpoint at `dial_only` (IPv4 or IPv6
// literals, at the endpoint's port) in place of resolving it:
// "ipv4:a:p,b:p", or "ipv6:" with IPv4 addresses mapped when both families
// are in the list. The endpoint's own target for an address literal or an
// empty list.
std::string dial_target(const AgentEndpoint& endpoint, const std::vector<std::string>& dial_only);

// "host:port" as the URL names it: the calls' authority and, over TLS, the
// name the certificate is checked against.
std::string endpoint_authority(const AgentEndpoint& endpoint);

// agent_channel for the URL, dialling only `dial_only` (see dial_target);
// fails when the URL is not a valid agent URL or the list holds a text that
// is no IP address. Does not contact the agent.
Result<AgentChannel> agent_channel_dialling(std::string_view url,
                                            const std::vector<std::string>& dial_only);

// A channel with the settings of `channel` that dials `address` alone (an
// IPv4 or IPv6 literal taken from known_addresses): a look at one of the
// addresses the channel tries.
AgentChannel agent_channel_at(const AgentChannel& channel, const std::string& address);

// The addresses the channel tries, where they are known without resolving:
// its dial list, or both loopbacks for a `localhost` name. Empty for an
// address literal (gRPC's errors name it) and for other names.
std::vector<std::string> known_addresses(const AgentChannel& channel);

}  // namespace tavro::trace_grpc
