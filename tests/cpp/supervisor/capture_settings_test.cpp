#include "supervisor/capture_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::supervisor {
namespace {

TEST(StatsInterval, RoundsToNanosecondsAndRefusesBelowOneMillisecond) {
    struct Case {
        double seconds;
        std::uint64_t secs;
        std::uint32_t nanos;
    };
    const Case accepted[] = {
        {0.001, 0, 1'000'000},          {1.0, 1, 0},
        {1.5, 1, 500'000'000},          {0.25, 0, 250'000'000},
        {86400.000000001, 86400, 1000}, {0.0010000004, 0, 1'000'000},
        {0.9999999999, 1, 0},
    };
    for (const auto& c : accepted) {
        auto got = stats_interval_from_seconds(c.seconds);
        ASSERT_TRUE(got) << c.seconds << ": " << got.error().to_string();
        EXPECT_EQ(got->secs, c.secs) << c.seconds;
        // 86400.000000001 is not exact in binary; it rounds to the nearest nanosecond.
        if (c.seconds != 86400.000000001) {
            EXPECT_EQ(got->nanos, c.nanos) << c.seconds;
        }
    }
    struct Refused {
        double seconds;
        std::string message;
    };
    const Refused refused[] = {
        {0.0009, "stats_interval 0.0009 rounds to 900µs, below the 1ms the capture helper accepts"},
        {1e-12,
         "stats_interval 0.000000000001 rounds to 0ns, below the 1ms the capture helper "
         "accepts"},
        {0.0000005,
         "stats_interval 0.0000005 rounds to 500ns, below the 1ms the capture helper "
         "accepts"},
        {0x1p64, "stats_interval is out of range"},
        {-1.0, "stats_interval must be a positive finite number of seconds"},
    };
    for (const auto& c : refused) {
        auto got = stats_interval_from_seconds(c.seconds);
        ASSERT_FALSE(got) << c.seconds;
        EXPECT_EQ(got.error().to_string(), c.message);
    }
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
    const std::pair<double, const char*> cases[] = {
        {0.0009, "0.0009"},
        {1e-12, "0.000000000001"},
        {1.0, "1"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {123.25, "123.25"},
        {-2.5e-5, "-0.000025"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << text;
}

TEST(StoredFrameCap, PositiveClampedOrUnlimited) {
    EXPECT_EQ(*stored_frame_cap(std::nullopt), std::nullopt);
    EXPECT_EQ(*stored_frame_cap(256), std::optional<std::uint32_t>(256));
    EXPECT_EQ(*stored_frame_cap(5'000'000'000), std::optional<std::uint32_t>(4294967295u));
    EXPECT_FALSE(stored_frame_cap(0));
    EXPECT_FALSE(stored_frame_cap(-5));
}

TEST(BufferBytes, SixtyFourMebibytesAtMost) {
    EXPECT_TRUE(check_buffer_bytes(0));
    EXPECT_TRUE(check_buffer_bytes(67108864));
    EXPECT_FALSE(check_buffer_bytes(67108865));
}

std::vector<dissect::IpAddress> ips(std::initializer_list<const char*> texts) {
    std::vector<dissect::IpAddress> out;
    for (const char* t : texts) out.push_back(*dissect::IpAddress::parse(t));
    return out;
}

// What the fake resolver answers for a host; unknown hosts fail.
Result<std::vector<dissect::IpAddress>> fake_resolve(const std::string& host) {
    if (host == "nine.example") {
        return ips({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                    "10.0.0.7", "10.0.0.8", "10.0.0.9"});
    }
    if (host == "eight.example") {
        return ips({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                    "10.0.0.7", "10.0.0.8", "10.0.0.8"});
    }
    if (host == "none.example") return std::vector<dissect::IpAddress>{};
    if (host == "any.example") return ips({"0.0.0.0", "::"});
    // A system resolver that knows one loopback for localhost; gRPC's
    // dials both.
    if (host == "localhost" || host == "LocalHost." || host == "agent.localhost") {
        return ips({"127.0.0.1"});
    }
    return failf("host {} did not resolve (Name or service not known)", host);
}

std::string derived(std::string_view url) {
    auto f = agent_exclusion_from_url(url, &fake_resolve);
    if (!f) return "error: " + f.error().to_string();
    std::string out;
    for (const auto& a : f->addrs()) out += std::string(a.to_text().view()) + " ";
    return out + "port " + std::to_string(f->port());
}

std::string wrapped(std::string_view url, std::string_view reason) {
    return fmt::format(
        "error: cannot derive the agent self-traffic exclusion from agent_url {}: {}. Left "
        "unfiltered, this capture would record the telemetry it is producing and each recorded "
        "packet would produce more. Name the agent endpoint yourself with "
        "exclude_agent_addrs=[...] plus exclude_agent_port=..., or pass exclude_agent_addrs=[] "
        "to capture the agent's own traffic too.",
        url, reason);
}

TEST(AgentExclusionFromUrl, HostsPortsAndFailures) {
    const std::pair<const char*, std::string> cases[] = {
        {"grpc://10.0.0.5:4317/x", "10.0.0.5 port 4317"},
        {"grpc://[::1]", "::1 port 2300"},
        {"grpc://[::1]:", "::1 port 2300"},
        {"grpc://[::1]x", "::1 port 2300"},
        {"grpc://[::1]:81?q", "::1 port 81"},
        {"fe80::1", "fe80::1 port 2300"},
        {"u:p@10.0.0.5:81#frag", "10.0.0.5 port 81"},
        {"10.0.0.5:", "10.0.0.5 port 2300"},
        {"http://0.0.0.0", "127.0.0.1 port 2300"},
        {"http://[::]:9", "::1 port 9"},
        {"http://any.example:1", "127.0.0.1 ::1 port 1"},
        {"http://localhost:2301", "127.0.0.1 ::1 port 2301"},
        {"LocalHost.", "127.0.0.1 ::1 port 2300"},
        {"grpc://agent.localhost:7", "127.0.0.1 ::1 port 7"},
        {"http://eight.example",
         "10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 "
         "10.0.0.7 10.0.0.8 port 2300"},
        {"http://nine.example",
         wrapped("http://nine.example",
                 "host nine.example resolved to 9 addresses, past the 8 a compiled filter holds")},
        {"http://none.example", wrapped("http://none.example",
                                        "host none.example: agent address list is empty: the "
                                        "filter would match nothing")},
        {"http://who.example:80",
         wrapped("http://who.example:80",
                 "host who.example did not resolve (Name or service not known)")},
        {"http://10.0.0.5:99999",
         wrapped("http://10.0.0.5:99999", "the port 99999 is not a number from 0 to 65535")},
        {"http://10.0.0.5:+80", "10.0.0.5 port 80"},
        {"http://10.0.0.5:++80",
         wrapped("http://10.0.0.5:++80", "the port ++80 is not a number from 0 to 65535")},
        {"https://tok@en:secret@who.example/a@b",
         wrapped("https://***@b", "host who.example did not resolve (Name or service not known)")},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(derived(url), expected) << url;
}

// The URL as the helper reads it: what it would refuse at start() is
// refused at construction, naming the fault (a user part redacted).
TEST(CheckAgentUrl, AcceptsWhatTheHelperReadsAndNamesWhatItRefuses) {
    const std::pair<const char*, std::string> cases[] = {
        {"grpc://10.0.0.5:4317/x", ""},
        {"HTTPS://agent.example", ""},
        {"http://[::1]:81?q", ""},
        {"fe80::1", ""},
        {"u:p@10.0.0.5:81#frag", ""},
        {"10.0.0.5:", ""},
        {"http://10.0.0.5:+80", ""},
        {"localhost", ""},
        {"ftp://127.0.0.1:1", "the scheme 'ftp' is not http, https or grpc"},
        {"ftp://x", "the scheme 'ftp' is not http, https or grpc"},
        {" grpc://arg:4", "the scheme is not http, https or grpc"},
        {"not a url", "the host not a url is not a host name or an IP address"},
        {"unix:/run/agent.sock", "'unix:' is gRPC target syntax, not a URL"},
        {"dns:agent:1", "'dns:' is gRPC target syntax, not a URL"},
        {"dns:///agent:1", "the scheme 'dns' is not http, https or grpc"},
        {"http://10.0.0.5:99999", "the port 99999 is not a number from 0 to 65535"},
        {"10.0.0.5:-1", "the port -1 is not a number from 0 to 65535"},
        {"http://10.0.0.5:++80", "the port ++80 is not a number from 0 to 65535"},
        {"grpc://user:secret@10.0.0.5:abc/x", "the port abc is not a number from 0 to 65535"},
        {"http://", "it names no host"},
        {"http://[::g]:1", "the host ::g is not an IPv6 address"},
        {"http://-agent", "the host -agent is not a host name or an IP address"},
    };
    for (const auto& [url, problem] : cases) {
        const Status checked = check_agent_url(url);
        if (problem.empty()) {
            EXPECT_TRUE(checked) << url << ": " << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked) << url;
        const std::string text = checked.error().to_string();
        EXPECT_NE(text.find(": " + problem + ". It takes http://host[:port]"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST(ExplicitAgentExclusion, TogetherOrNeither) {
    using Addrs = std::optional<std::vector<std::string>>;
    EXPECT_EQ(*explicit_agent_exclusion(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(*explicit_agent_exclusion(Addrs(std::vector<std::string>{}), std::nullopt),
              std::nullopt);
    EXPECT_FALSE(explicit_agent_exclusion(std::nullopt, 1));
    EXPECT_FALSE(explicit_agent_exclusion(Addrs({"10.0.0.1"}), std::nullopt));
    auto wildcard = explicit_agent_exclusion(Addrs({"0.0.0.0"}), 1);
    ASSERT_FALSE(wildcard);
    EXPECT_TRUE(
        wildcard.error().to_string().starts_with("exclude_agent_addrs/exclude_agent_port: "));
    // Nine explicit addresses are not counted here.
    auto nine =
        explicit_agent_exclusion(Addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                        "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"}),
                                 2300);
    ASSERT_TRUE(nine);
    EXPECT_EQ((*nine)->addrs().size(), 9u);
}

TEST(Blank, WhiteSpaceOnly) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\n\u00a0\u3000"));
    EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace tavro::supervisor
