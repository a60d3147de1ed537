#include "trace_grpc/transport_hint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_dial.hpp"

namespace tavro::trace_grpc {
namespace {

constexpr const char* kHandshake =
    "Failed to establish publish stream: UNAVAILABLE: Service was not ready: failed to connect to "
    "all addresses; last error: UNKNOWN: ipv4:127.0.0.1:9: Ssl handshake failed: SSL_ERROR_SSL";
constexpr const char* kClosed =
    "Failed to establish publish stream: UNAVAILABLE: Service was not ready: failed to connect to "
    "all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:9: Socket closed";

// The hint quotes the scheme as the URL spells it, and only for the
// transport the failure points away from.
TEST(TransportHint, TheHintQuotesTheUrlsOwnScheme) {
    const std::string to_plaintext =
        " asks for TLS, and an agent that serves plaintext takes an http:// URL";
    const std::string to_tls =
        " asks for plaintext, and an agent that serves TLS takes an https:// URL";
    const struct {
        const char* text;
        AgentTransport transport;
        const char* scheme;
        std::string ends;
    } cases[] = {
        {kHandshake, AgentTransport::Tls, "https", "; the URL's https://" + to_plaintext},
        {kHandshake, AgentTransport::Tls, "HTTPS", "; the URL's HTTPS://" + to_plaintext},
        {kClosed, AgentTransport::Plaintext, "http", "; the URL's http://" + to_tls},
        {kClosed, AgentTransport::Plaintext, "grpc", "; the URL's grpc://" + to_tls},
        {kClosed, AgentTransport::Plaintext, "", "; the URL, without a scheme," + to_tls},
        // Each failure says nothing of the other transport.
        {kHandshake, AgentTransport::Plaintext, "http", ""},
        {kClosed, AgentTransport::Tls, "https", ""},
        // A socket closed on an answered stream is no mismatch.
        {"Received error status: UNAVAILABLE: Socket closed", AgentTransport::Plaintext, "http",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.text);
        const std::string hint = transport_mismatch(c.text, c.transport, c.scheme);
        if (c.ends.empty()) {
            EXPECT_EQ(hint, "");
            continue;
        }
        EXPECT_TRUE(hint.ends_with(c.ends)) << hint;
        EXPECT_NE(hint.find(std::string("(") + c.text + ")"), std::string::npos) << hint;
    }
}

// The addresses a channel tries, where they are known without resolving:
// the ones a look at each of them dials.
TEST(TransportHint, TheKnownAddressesAreTheDialListOrBothLoopbacks) {
    const struct {
        const char* url;
        std::vector<std::string> dial_only;
        std::vector<std::string> known;
    } cases[] = {
        {"https://localhost:9", {}, {"127.0.0.1", "::1"}},
        {"https://LocalHost.:9", {}, {"127.0.0.1", "::1"}},
        {"https://agent.localhost:9", {}, {"127.0.0.1", "::1"}},
        {"https://localhost:9", {"::1", "127.0.0.1"}, {"::1", "127.0.0.1"}},
        {"http://agent.example:9", {"10.0.0.5", "10.0.0.6"}, {"10.0.0.5", "10.0.0.6"}},
        // One address: gRPC's own error names it.
        {"https://127.0.0.1:9", {}, {}},
        // Resolved by gRPC alone.
        {"https://agent.example:9", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto channel = agent_channel_dialling(c.url, c.dial_only);
        ASSERT_TRUE(channel);
        EXPECT_EQ(known_addresses(*channel), c.known);
        EXPECT_EQ(channel->scheme, std::string(c.url).substr(0, std::string(c.url).find("://")));
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
