#include "trace_grpc/agent_channel.hpp"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <utility>

namespace tavro::trace_grpc {

namespace {

// gRPC's own backoff between connection attempts, fixed below the client's
// 1 s retry (with gRPC's 20 % jitter, at most 960 ms): a longer backoff
// would make the retries fail at once against a connection still waiting
// it out, and an agent that comes back would be reached late.
constexpr int kReconnectBackoffMs = 800;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kKeepAliveIntervalMs = 30000;
constexpr int kKeepAliveTimeoutMs = 5000;

}  // namespace

grpc::ChannelArguments agent_channel_arguments() {
    grpc::ChannelArguments args;
    // The agent's answer (300 s) is timed by the client with a loop timer
    // and TryCancel, not set here: see AgentChannel::answer_timeout.

    // HTTP/2 initial stream window, 100 MiB. gRPC C++ has no setting for
    // the initial connection window: core sizes it itself.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kMaxAgentMessageBytes);
    // Keep-alive PING every 30 s, answered within 5 s, also while no call
    // is active. Core stops pinging after two pings without data unless
    // that limit is lifted (0).
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveIntervalMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // Adaptive flow-control window (bandwidth-delay probing); it prevails
    // over the initial window above.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
    // TCP connect timeout, 5 s: core gives each connection attempt at least
    // the minimum reconnect backoff.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
    // TCP no-delay is gRPC's default on every socket, and gRPC sets no TCP
    // keep-alive (SO_KEEPALIVE); neither has an argument here.

    // The call's message limits: 100 MiB each way, no compression (gRPC
    // compresses nothing unless asked).
    args.SetMaxReceiveMessageSize(kMaxAgentMessageBytes);
    args.SetMaxSendMessageSize(kMaxAgentMessageBytes);
    // Connection state (and its backoff) belongs to this channel alone, not
    // to a process-wide pool shared with other channels to the same address.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
}

AgentChannel agent_channel_for(const AgentEndpoint& endpoint, std::string scheme) {
    std::shared_ptr<grpc::ChannelCredentials> credentials =
        endpoint.transport == AgentTransport::Tls
            ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
            : grpc::InsecureChannelCredentials();
    // A new channel is idle: it connects on the first call.
    return AgentChannel{
        grpc::CreateCustomChannel(endpoint.grpc_target(), credentials, agent_channel_arguments()),
        AgentChannel::kDefaultAnswerTimeout,
        endpoint.transport,
        std::move(scheme),
        endpoint,
        {}};
}

std::string agent_url_scheme(std::string_view url) {
    const std::size_t end = url.find("://");
    return end == std::string_view::npos ? std::string() : std::string(url.substr(0, end));
}

Result<AgentChannel> agent_channel(std::string_view url) {
    TAVRO_ASSIGN_OR_RETURN(const AgentEndpoint endpoint, parse_agent_url(url));
    return agent_channel_for(endpoint, agent_url_scheme(url));
}

}  // namespace tavro::trace_grpc
