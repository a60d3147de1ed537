#pragma once
// The one WARN of what listens where the URL points, when every attempt
// fails before an agent answers and gRPC's own words do not name the cause:
// TLS against plaintext or the reverse, a certificate that fails
// verification, or a peer that closes every connection without speaking.
//
// What the peer is comes from what it sends first on connections of the
// look's own (a TLS record, an HTTP/2 frame, or a close without a byte),
// not from gRPC's error texts, whose wording differs with the peer's TLS
// library and the moment it closed. Only the certificate's verdict, which
// no first byte shows, is read from gRPC's text, and only once the peer is
// seen to speak TLS.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancellation_token.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_url.hpp"
#include "trace_grpc/stream_failure_log.hpp"

namespace tavro::trace_grpc {

// What a peer answered first to what the look sent it.
enum class PeerSpeech : std::uint8_t {
    // No connection: refused, unreachable, or not up within the look.
    Unreached,
    // Connected, and nothing came within the look.
    Silent,
    // Closed (or reset) the connection without sending a byte.
    Closed,
    // A TLS record: a handshake message or an alert.
    Tls,
    // An HTTP/2 frame: the server's SETTINGS, or a GOAWAY.
    Http2,
    // Bytes that are neither.
    Other,
};

// What the first `bytes` a peer sent say (at most the first 9 count).
PeerSpeech classify_first_bytes(std::span<const std::uint8_t> bytes);

// The two greetings of a look: a TLS ClientHello (naming `server_name`,
// a host name or empty for an address, offering h2) that every TLS server answers with
// a record, and the HTTP/2 client preface with an empty SETTINGS frame that
// a plaintext HTTP/2 server answers with its SETTINGS.
std::vector<std::uint8_t> tls_client_hello(std::string_view server_name);
std::vector<std::uint8_t> http2_preface();

// What one address answered to each greeting.
struct PeerAnswers {
    PeerSpeech to_tls_hello = PeerSpeech::Unreached;
    PeerSpeech to_http2_preface = PeerSpeech::Unreached;
};

// The hint for an unanswered attempt over `transport` (the URL's `scheme`
// quoted) that failed with gRPC's `text`, from what the peer at `address`
// ("127.0.0.1:4317") answered; empty when the answers show nothing to say
// (the peer speaks what the URL asks, or could not be reached).
std::string hint_from_answers(const PeerAnswers& answers, AgentTransport transport,
                              std::string_view scheme, std::string_view text,
                              std::string_view address);

// How long a look at the channel's addresses takes at most.
inline constexpr std::chrono::milliseconds kAddressLookLimit{1000};

// The WARN text for an unanswered attempt over `channel` that failed with
// `text`, kept in `log` so that it is said once per client: the text the
// first time, else empty. The look greets each address the channel tries
// (known_addresses, or the URL's address literal) on two connections of its
// own, at most once every StreamFailureLog::kGap, and only while the
// channel's connection is down; it sends no call. It runs on the loop
// without blocking it, and ends early, with nothing, once `token` is
// cancelled. `log` must outlive the call.
asio::awaitable<std::string> transport_hint(StreamFailureLog& log, std::string text,
                                            const AgentChannel& channel,
                                            async::CancellationToken token);

}  // namespace tavro::trace_grpc
