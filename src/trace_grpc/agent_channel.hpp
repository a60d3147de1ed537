#pragma once
// The lazily connecting gRPC channel to the trace agent, with the transport
// settings the publish client relies on.

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "trace_grpc/agent_url.hpp"
#include "trace_grpc/publish_limits.hpp"

namespace tavro::trace_grpc {

struct AgentChannel {
    // How long the agent has to answer a call before the client gives up.
    // A call deadline would cut the long-lived stream too, so the client
    // times the answer itself.
    static constexpr std::chrono::seconds kDefaultAnswerTimeout{300};

    std::shared_ptr<grpc::Channel> channel;
    std::chrono::steady_clock::duration answer_timeout = kDefaultAnswerTimeout;
    // What the URL asked for: a failure to connect may come from the other.
    AgentTransport transport = AgentTransport::Plaintext;
    // The URL's scheme as written ("grpc", "HTTPS"), empty for a bare
    // host[:port]: a hint about the transport quotes the user's own.
    std::string scheme;
    // Where it dials: the URL's endpoint, and the addresses dialled in place
    // of resolving its name, if any (see agent_dial.hpp).
    AgentEndpoint endpoint;
    std::vector<std::string> dial_only;
};

// The scheme of an agent URL as written, empty when it names none.
std::string agent_url_scheme(std::string_view url);

// The channel arguments of every agent channel.
grpc::ChannelArguments agent_channel_arguments();

// A channel to the endpoint: plaintext HTTP/2, or TLS with the system's
// root certificates, for a URL of `scheme` (see AgentChannel::scheme).
// Nothing is connected until the first call, and a broken connection is
// re-established by the next call.
AgentChannel agent_channel_for(const AgentEndpoint& endpoint, std::string scheme);

// agent_channel_for the endpoint the URL names (see parse_agent_url); fails
// when the URL is not a valid agent URL. Does not contact the agent.
Result<AgentChannel> agent_channel(std::string_view url);

}  // namespace tavro::trace_grpc
