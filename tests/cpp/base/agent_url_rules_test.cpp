/*
 * Checks agent_url_parts against a table of URLs: accepted ones are shown as transport, host, host
 * kind and port, and refused ones as their error text.
 */
#include "base/agent_url_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

// Flattens a result into one comparable string. kinds is indexed by the numeric host_kind value,
// so its order must match that enum's order.
std::string shown(std::string_view url) {
    auto parts = agent_url_parts(url);
    if (!parts) return "error: " + parts.error().to_string();
    const char* kinds[] = {"name", "ipv4", "ipv6"};
    return std::string(parts->tls ? "tls " : "plain ") + parts->host + " " +
           kinds[static_cast<int>(parts->host_kind)] + " " + std::to_string(parts->port);
}

// The one set of rules both the extension's check and the helper's dial
// read: what each URL becomes, and what each refusal says.
TEST(AgentUrlRules, PartsAndRefusals) {
    // With no port, or an empty one after the colon, the port is 2300. A leading plus sign is
    // accepted, the scheme is matched without regard to case, and userinfo, path, query and
    // fragment are dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost", "plain localhost name 2300"},
        {"HTTPS://u:p@Agent-1.example:65535/v1?x#y", "tls Agent-1.example name 65535"},
        {"grpc://[::1]:", "plain ::1 ipv6 2300"},
        {"fe80::1", "plain fe80::1 ipv6 2300"},
        {"10.0.0.5:+80", "plain 10.0.0.5 ipv4 80"},
        {"ftp://x", "error: the scheme 'ftp' is not http, https or grpc"},
        {" grpc://x", "error: the scheme is not http, https or grpc"},
        {"unix:/run/agent.sock", "error: 'unix:' is gRPC target syntax, not a URL"},
        {"http://10.0.0.5:65536", "error: the port 65536 is not a number from 0 to 65535"},
        {"http://a@", "error: it names no host"},
        {"http://[::g]", "error: the host ::g is not an IPv6 address"},
        {"http://-agent", "error: the host -agent is not a host name or an IP address"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(shown(url), want) << url;
}

}  // namespace
}  // namespace tavro
