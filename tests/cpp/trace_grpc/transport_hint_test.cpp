// The transport hint decides what listens at the agent's address from what
// the peer sends first on connections of its own: the bytes, the verdicts
// they give, and the client's one WARN against peers written for each case.

#include "trace_grpc/transport_hint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_dial.hpp"
#include "trace_grpc/publish_harness.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace tavro::trace_grpc {
namespace {

using tavro::test_support::LogCapture;
using test_support::PublishHarness;
using test_support::StandinAgent;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(TransportHint, TheFirstBytesTellTlsFromHttp2) {
    const struct {
        const char* name;
        Bytes bytes;
        PeerSpeech speech;
    } cases[] = {
        // OpenSSL's alert to a ClientHello it cannot take, whole.
        {"a TLS alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, PeerSpeech::Tls},
        {"a ServerHello's record header",
         {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00, 0x00, 0x76},
         PeerSpeech::Tls},
        {"an SSL 3.0 alert", {0x15, 0x03, 0x00}, PeerSpeech::Tls},
        {"a server's SETTINGS",
         {0x00, 0x00, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
         PeerSpeech::Http2},
        {"an empty SETTINGS",
         {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
         PeerSpeech::Http2},
        {"a GOAWAY", {0x00, 0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, PeerSpeech::Http2},
        // Not on stream 0, or a SETTINGS of a length no settings have.
        {"a HEADERS frame",
         {0x00, 0x00, 0x10, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01},
         PeerSpeech::Other},
        {"a SETTINGS of 7 bytes",
         {0x00, 0x00, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
         PeerSpeech::Other},
        {"HTTP/1.1", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' '}, PeerSpeech::Other},
        {"a TLS version past 1.3", {0x16, 0x03, 0x05}, PeerSpeech::Other},
        {"too short to tell", {0x16, 0x03}, PeerSpeech::Other},
        {"nothing", {}, PeerSpeech::Silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_first_bytes(c.bytes), c.speech);
    }
    // The greetings are what they say they are.
    EXPECT_EQ(classify_first_bytes(tls_client_hello("agent.example")), PeerSpeech::Tls);
    const Bytes preface = http2_preface();
    EXPECT_EQ(std::string(preface.begin(), preface.begin() + 24),
              "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
}

// The verdict from the answers to both greetings: a scheme hint only for a
// peer that speaks the other transport, the certificate's own text for a TLS
// peer whose certificate failed, and no TLS claim for a peer that only
// closes.
TEST(TransportHint, TheVerdictFollowsWhatThePeerAnswered) {
    using enum PeerSpeech;
    const std::string to_tls =
        " asks for plaintext, and an agent that serves TLS takes an https:// URL";
    const std::string to_plaintext =
        " asks for TLS, and an agent that serves plaintext takes an http:// URL";
    constexpr const char* kGrpcClosed = "UNAVAILABLE: ipv4:127.0.0.1:9: Socket closed";
    constexpr const char* kGrpcUnverified =
        "UNKNOWN: ipv4:127.0.0.1:9: Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL "
        "routines::certificate verify failed";
    const struct {
        const char* name;
        PeerAnswers answers;
        AgentTransport transport;
        const char* scheme;
        const char* text;
        // Each text the hint must hold; none for no hint.
        std::vector<std::string> holds;
    } cases[] = {
        {"a TLS server on an http:// URL",
         {Tls, Closed},
         AgentTransport::Plaintext,
         "http",
         "UNAVAILABLE: Connection reset by peer",
         {"the agent at 127.0.0.1:9 answers in TLS", "the URL's http://" + to_tls}},
        {"one that alerts the preface too",
         {Tls, Tls},
         AgentTransport::Plaintext,
         "grpc",
         kGrpcClosed,
         {"the URL's grpc://" + to_tls}},
        {"a TLS server on a URL without a scheme",
         {Tls, Closed},
         AgentTransport::Plaintext,
         "",
         kGrpcClosed,
         {"the URL, without a scheme," + to_tls}},
        {"a peer that closes every connection, plaintext",
         {Closed, Closed},
         AgentTransport::Plaintext,
         "http",
         kGrpcClosed,
         {"the peer at 127.0.0.1:9 closed every connection before speaking HTTP/2 (" +
          std::string(kGrpcClosed) + ")"}},
        {"a plaintext HTTP/2 server on an http:// URL",
         {Closed, Http2},
         AgentTransport::Plaintext,
         "http",
         kGrpcClosed,
         {}},
        {"nothing listening",
         {Unreached, Unreached},
         AgentTransport::Plaintext,
         "http",
         "UNAVAILABLE: Connection refused",
         {}},
        {"a silent listener",
         {Silent, Silent},
         AgentTransport::Plaintext,
         "http",
         "DEADLINE_EXCEEDED",
         {}},
        {"a plaintext server on an https:// URL",
         {Closed, Http2},
         AgentTransport::Tls,
         "https",
         "UNAVAILABLE: Ssl handshake failed",
         {"the agent at 127.0.0.1:9 serves plaintext HTTP/2", "the URL's https://" + to_plaintext}},
        {"an untrusted certificate",
         {Tls, Closed},
         AgentTransport::Tls,
         "https",
         kGrpcUnverified,
         {"its certificate failed verification (" + std::string(kGrpcUnverified) + ")",
          "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"}},
        {"a certificate for another host",
         {Tls, Closed},
         AgentTransport::Tls,
         "https",
         "UNAVAILABLE: Peer name 127.0.0.1 is not in peer certificate",
         {"its certificate is for another host"}},
        {"a TLS server failing otherwise",
         {Tls, Closed},
         AgentTransport::Tls,
         "https",
         "UNAVAILABLE: Ssl handshake failed: no application protocol",
         {}},
        {"a peer that closes every connection, TLS",
         {Closed, Closed},
         AgentTransport::Tls,
         "https",
         kGrpcClosed,
         {"closed every connection before speaking TLS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hint =
            hint_from_answers(c.answers, c.transport, c.scheme, c.text, "127.0.0.1:9");
        if (c.holds.empty()) {
            EXPECT_EQ(hint, "");
            continue;
        }
        for (const auto& text : c.holds) EXPECT_NE(hint.find(text), std::string::npos) << hint;
        // Only a TLS peer is said to take an https:// URL, only a plaintext
        // one an http:// URL.
        if (c.answers.to_tls_hello != Tls) {
            EXPECT_EQ(hint.find("https:// URL"), std::string::npos);
        }
        if (c.answers.to_http2_preface != Http2) {
            EXPECT_EQ(hint.find("http:// URL"), std::string::npos);
        }
    }
}

// The client's one WARN against peers written for each case: a gRPC agent
// and a bare TLS server (Python's ssl, OpenSSL) on an http:// URL, a port
// that closes every connection, a plaintext agent on an https:// URL, and a
// TLS agent whose certificate this system does not trust.
TEST(TransportHint, TheClientNamesWhatListensOnce) {
    tavro::test_support::TempDir dir;
    const std::string cert = (dir.path() / "cert.pem").string();
    const std::string key = (dir.path() / "key.pem").string();
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a test certificate";
    const std::vector<std::string> tls = {"--tls-cert", cert, "--tls-key", key};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tls.begin(), tls.end());
        return head;
    };
    const struct {
        const char* name;
        std::vector<std::string> agent_args;
        const char* scheme;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    } cases[] = {
        {"a gRPC agent over TLS, http://",
         with({}),
         "http",
         {"answers in TLS", "takes an https:// URL"},
         {}},
        {"a bare TLS server, http://",
         with({"--not-grpc", "tls"}),
         "http",
         {"answers in TLS", "takes an https:// URL"},
         {}},
        {"a port that closes every connection, http://",
         {"--not-grpc", "close"},
         "http",
         {"closed every connection before speaking HTTP/2"},
         {"https:// URL", "answers in TLS"}},
        {"a plaintext agent, https://",
         {},
         "https",
         {"serves plaintext HTTP/2", "takes an http:// URL"},
         {}},
        {"an untrusted certificate, https://",
         with({}),
         "https",
         {"its certificate failed verification", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"},
         {"http:// URL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs("tavro_trace_grpc=warn");
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        const std::string url =
            std::string(c.scheme) + "://127.0.0.1:" + std::to_string(agent.port());
        PublishHarness h;
        h.start_client(agent_channel(url).value(), {}, url);
        // Two retries at least: the hint is said once, however many fail.
        h.drive_for(2500ms);
        const auto events = logs.events();
        std::vector<std::string> warns;
        for (const auto& e : events) {
            if (e.level == log::Level::Warn) warns.push_back(e.message);
        }
        ASSERT_EQ(warns.size(), 1u) << (warns.empty() ? "" : warns.back());
        for (const auto& text : c.holds)
            EXPECT_NE(warns[0].find(text), std::string::npos) << warns[0];
        for (const auto& text : c.lacks)
            EXPECT_EQ(warns[0].find(text), std::string::npos) << warns[0];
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
