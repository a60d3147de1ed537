#include "trace_grpc/transport_hint.hpp"

#include <fmt/format.h>

namespace tavro::trace_grpc {

namespace {

// The kind under which the hint is kept in the failure log: no error text
// starts with a NUL. Recorded always at the same instant, it is never due
// again after its first time.
constexpr std::string_view kHintKind("\0transport", 10);

}  // namespace

std::string transport_mismatch(std::string_view text, AgentTransport transport,
                               std::string_view scheme) {
    // The user's own words for what the URL asks.
    const std::string asks = scheme.empty() ? std::string("the URL, without a scheme,")
                                            : fmt::format("the URL's {}://", scheme);
    if (transport == AgentTransport::Tls &&
        text.find("Ssl handshake failed") != std::string_view::npos) {
        return fmt::format(
            "the TLS handshake with the agent failed ({}); {} asks for TLS, and an agent that "
            "serves plaintext takes an http:// URL",
            text, asks);
    }
    if (transport == AgentTransport::Plaintext &&
        text.find("Service was not ready") != std::string_view::npos &&
        text.find("Socket closed") != std::string_view::npos) {
        return fmt::format(
            "the agent closed every connection before speaking HTTP/2 ({}); {} asks for "
            "plaintext, and an agent that serves TLS takes an https:// URL",
            text, asks);
    }
    return {};
}

std::string transport_hint_once(StreamFailureLog& log, std::string_view text,
                                AgentTransport transport, std::string_view scheme) {
    std::string hint = transport_mismatch(text, transport, scheme);
    if (hint.empty()) return {};
    if (log.record(std::string(kHintKind), 0, StreamFailureLog::Clock::time_point{}).empty()) {
        return {};
    }
    return hint;
}

}  // namespace tavro::trace_grpc
