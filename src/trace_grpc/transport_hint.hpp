#pragma once
// The one WARN of a TLS/plaintext mismatch between the URL and the agent:
// every attempt fails alike, and gRPC's own words do not name the cause.
// Over several addresses (`localhost` is two) gRPC's error names the last
// one it tried only, so each of them is then looked at on its own.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "async/cancellation_token.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_url.hpp"
#include "trace_grpc/stream_failure_log.hpp"

namespace tavro::trace_grpc {

// The likely cause of an unanswered attempt's failure `text` over
// `transport`, when it looks like TLS against plaintext or the reverse;
// else empty. The hint quotes `scheme`, the URL's own (see AgentChannel).
std::string transport_mismatch(std::string_view text, AgentTransport transport,
                               std::string_view scheme);

// How long a look at the channel's addresses takes at most.
inline constexpr std::chrono::milliseconds kAddressLookLimit{1000};

// The WARN text of transport_mismatch for an unanswered attempt over
// `channel` that failed with `text`, kept in `log` so that it is said once
// per client: the text the first time, else empty. When the text shows no mismatch and the channel
// tries several known addresses (known_addresses), each of them is dialled on a channel of its own,
// at most once every StreamFailureLog::kGap, and a mismatch found at any of them gives the hint.
// Nothing reaches an agent that completes the connection: only an address whose connection failed
// is asked why, by a call that fails at once. Ends early, with nothing, once
// `token` is cancelled. `log` must outlive the call.
asio::awaitable<std::string> transport_hint(StreamFailureLog& log, std::string text,
                                            const AgentChannel& channel,
                                            async::CancellationToken token);

}  // namespace tavro::trace_grpc
