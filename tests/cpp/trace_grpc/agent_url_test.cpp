#include "trace_grpc/agent_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_dial.hpp"

namespace tavro::trace_grpc {
namespace {

using Kind = AgentEndpoint::HostKind;
constexpr auto kPlain = AgentTransport::Plaintext;
constexpr auto kTls = AgentTransport::Tls;

TEST(AgentUrl, AcceptedAndRefusedUrls) {
    struct Case {
        const char* url;
        // Empty when the URL must be refused.
        std::string target;
        AgentTransport transport = kPlain;
    };
    const Case cases[] = {
        // The schemes and the bare form; the default port is 2300.
        {"http://127.0.0.1:4317", "ipv4:127.0.0.1:4317"},
        {"grpc://10.0.0.5:4317/x", "ipv4:10.0.0.5:4317"},
        {"https://agent.example.com", "dns:///agent.example.com:2300", kTls},
        {"HTTPS://agent.example.com:443", "dns:///agent.example.com:443", kTls},
        {"localhost", "dns:///localhost:2300"},
        {"10.0.0.5:81", "ipv4:10.0.0.5:81"},
        {"http://localhost:2300?x=1#y", "dns:///localhost:2300"},
        // IPv6: bracketed, or bare without a port.
        {"grpc://[::1]", "ipv6:[::1]:2300"},
        {"grpc://[::1]:", "ipv6:[::1]:2300"},
        {"grpc://[::1]x", "ipv6:[::1]:2300"},
        {"http://[fe80::1]:9000/path", "ipv6:[fe80::1]:9000"},
        {"fe80::1", "ipv6:[fe80::1]:2300"},
        {"::1", "ipv6:[::1]:2300"},
        // A user part is dropped; the port may carry one '+'.
        {"http://user:secret@agent.local:80", "dns:///agent.local:80"},
        {"http://a@b:secret@127.0.0.1", "ipv4:127.0.0.1:2300"},
        {"127.0.0.1:+80", "ipv4:127.0.0.1:80"},
        {"http://host:", "dns:///host:2300"},
        {"http://0.0.0.0:2300", "ipv4:0.0.0.0:2300"},

        // Other schemes, and gRPC's own target syntax in every form.
        {"ftp://agent:21", ""},
        {"unix:///run/agent.sock", ""},
        {"unix:/run/agent.sock", ""},
        {"unix-abstract:agent", ""},
        {"vsock:2:1234", ""},
        {"dns:///agent.example.com:2300", ""},
        {"dns:agent.example.com", ""},
        {"DNS:2300", ""},
        {"xds:///agent", ""},
        {"ipv4:127.0.0.1:2300", ""},
        {"ipv6:[::1]:2300", ""},
        {"http:localhost", ""},
        // Hosts and ports that are not.
        {"", ""},
        {"http://", ""},
        {"http://:2300", ""},
        {"http://user:secret@", ""},
        {"http://[::1", ""},
        {"http://[]:80", ""},
        {"http://[agent]:80", ""},
        {"http://[10.0.0.1]:80", ""},
        {"http://agent%2Fx:80", ""},
        {"http://-agent", ""},
        {"http://1::2::3", ""},
        {"http://agent:99999", ""},
        {"http://agent:-1", ""},
        {"http://agent:abc", ""},
        {"http://agent:+", ""},
        {"http://agent:0x50", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_agent_url(c.url);
        if (c.target.empty()) {
            ASSERT_FALSE(parsed) << parsed->grpc_target();
            const std::string text = parsed.error().to_string();
            EXPECT_NE(text.find("is not a valid agent URL: "), std::string::npos) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos)
                << "never repeats a user part: " << text;
            EXPECT_FALSE(agent_channel(c.url));
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->grpc_target(), c.target);
        EXPECT_EQ(parsed->transport, c.transport);
    }
}

TEST(AgentUrl, HostKindsAndPortsAreParsedApart) {
    EXPECT_EQ(parse_agent_url("grpc://[::1]:4317").value(),
              (AgentEndpoint{kPlain, "::1", Kind::Ipv6, 4317}));
    EXPECT_EQ(parse_agent_url("https://u:p@Agent-1.example:65535/v1").value(),
              (AgentEndpoint{kTls, "Agent-1.example", Kind::Name, 65535}));
    EXPECT_EQ(parse_agent_url("192.168.1.2").value(),
              (AgentEndpoint{kPlain, "192.168.1.2", Kind::Ipv4, 2300}));
}

// A host name dialled at given addresses only: the target lists them (one
// family per target, so IPv4 goes mapped beside IPv6), the authority stays
// the URL's; an address literal in the URL is dialled as written.
TEST(AgentUrl, DialOnlyListsTheAddressesAndKeepsTheAuthority) {
    const struct {
        const char* url;
        std::vector<std::string> dial_only;
        const char* target;
        const char* authority;
    } cases[] = {
        {"http://localhost:2301", {"127.0.0.1"}, "ipv4:127.0.0.1:2301", "localhost:2301"},
        {"http://localhost:2301",
         {"::1", "127.0.0.1"},
         "ipv6:[::1]:2301,[::ffff:127.0.0.1]:2301",
         "localhost:2301"},
        {"https://agent.example", {"::1"}, "ipv6:[::1]:2300", "agent.example:2300"},
        {"http://agent.example:9", {}, "dns:///agent.example:9", "agent.example:9"},
        {"http://[::1]:9", {"127.0.0.1"}, "ipv6:[::1]:9", "[::1]:9"},
    };
    for (const auto& c : cases) {
        const AgentEndpoint endpoint = parse_agent_url(c.url).value();
        EXPECT_EQ(dial_target(endpoint, c.dial_only), c.target) << c.url;
        EXPECT_EQ(endpoint_authority(endpoint), c.authority) << c.url;
        EXPECT_TRUE(agent_channel_dialling(c.url, c.dial_only)) << c.url;
    }
    EXPECT_FALSE(agent_channel_dialling("http://localhost", {"localhost"}));
}

TEST(AgentUrl, RedactionHidesTheUserPartOnly) {
    EXPECT_EQ(redact_agent_url("http://user:secret@agent:80/x"), "http://***@agent:80/x");
    EXPECT_EQ(redact_agent_url("user:secret@agent"), "***@agent");
    // A password holding '/' would split the authority; it is hidden all the same.
    EXPECT_EQ(redact_agent_url("http://user:se/cret@agent"), "http://***@agent");
    EXPECT_EQ(redact_agent_url("http://agent:80"), "http://agent:80");
    EXPECT_EQ(
        parse_agent_url("ftp://user:secret@agent").error().to_string(),
        "'ftp://***@agent' is not a valid agent URL: the scheme 'ftp' is not http, https or grpc");
}

// A token in the query or fragment never shows either; only its mark stays.
TEST(AgentUrl, RedactionHidesTheQueryAndFragment) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"grpc://host:1/?token=s3cret", "grpc://host:1/?***"},
        {"grpc://host:1?token=s3cret#frag", "grpc://host:1?***"},
        {"grpc://host:1/path#s3cret", "grpc://host:1/path#***"},
        {"http://user:pw@agent:80/x?token=s3cret", "http://***@agent:80/x?***"},
        // An '@' after the mark: no telling a password from a query.
        {"http://agent:80/?mail=a@s3cret", "http://***"},
        {"http://user:pa?s3cret@agent", "http://***"},
        {"agent:80?s3cret", "agent:80?***"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_agent_url(c.url), c.shown) << c.url;
}

TEST(AgentChannel, IsLazyAndRefusesInvalidUrls) {
    const auto channel = agent_channel("http://127.0.0.1:1");
    ASSERT_TRUE(channel);
    // Building the channel contacts nobody.
    EXPECT_EQ(channel->channel->GetState(false), GRPC_CHANNEL_IDLE);
    EXPECT_EQ(channel->answer_timeout, std::chrono::seconds(300));
    EXPECT_TRUE(agent_channel("https://agent.example.com"));

    const auto refused = agent_channel("unix:///tmp/agent.sock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "'unix:///tmp/agent.sock' is not a valid agent URL: the scheme 'unix' is not http, "
              "https or grpc");
}

}  // namespace
}  // namespace tavro::trace_grpc
