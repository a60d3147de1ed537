// What the built helper says at the default log level about its agent:
// failing streams with the rows they lost, once per kind every few seconds;
// a total that fell; an agent that answers for the first time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "helper/veth_namespace.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::Records;
using tavro::trace_grpc::test_support::StandinAgent;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// UDP datagrams to `ip` (loopback by default), one every 10 ms for
// `how_long`, so that every stream carries packet rows.
void send_udp_for(std::chrono::milliseconds how_long, const std::string& ip = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &to.sin_addr), 1) << ip;
    const auto end = Clock::now() + how_long;
    while (Clock::now() < end) {
        (void)::sendto(fd, "tavro", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
}

std::string stop_and_stderr(HelperProcess& helper) {
    helper.signal(SIGTERM);
    EXPECT_TRUE(helper.wait_for("stopped", 15s)) << helper.stderr_text();
    helper.wait_exit(10s);
    return helper.stderr_text();
}

// Every stream fails after one request: the first failure is a WARN with
// the rows it lost, the next ones are summed into one WARN after 5 s, not
// one per retry.
TEST(AgentWarnings, FailingStreamsAreOneWarnPerKindEveryFewSecondsWithTheRowsLost) {
    StandinAgent agent({"--mode", "fail:1", "--code", "INTERNAL", "--message", "boom"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("failing", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    send_udp_for(6500ms);
    const std::string err = stop_and_stderr(helper);
    const std::string first =
        "the publish stream to the agent failed (Received error status: INTERNAL: boom); ";
    EXPECT_EQ(occurrences(err, first), 1u) << err;
    EXPECT_EQ(occurrences(err, " more times in "), 1u) << err;
    const std::size_t warns = occurrences(err, "the publish stream to the agent failed");
    EXPECT_EQ(warns, 2u) << err;
    EXPECT_GE(of_event(agent.records(), "call").size(), 5u);
    EXPECT_NE(err.find("packet rows they carried are counted lost (packets_dropped_agent)"),
              std::string::npos)
        << err;
}

// A total that falls on one stream is named as falling, not as a shortfall.
TEST(AgentWarnings, AFallingTotalIsSaidToFall) {
    StandinAgent agent({"--totals", "decrease", "--after", "2"});
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(args_for("falling", agent.url()));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    send_udp_for(1500ms);
    const std::string err = stop_and_stderr(helper);
    EXPECT_EQ(occurrences(err, "the agent's total of messages received fell from "), 1u) << err;
    EXPECT_EQ(err.find("on a stream that had sent"), std::string::npos) << err;
}

// An agent that comes up after the unreachable WARN answers; "again" is
// only for one that had answered before.
TEST(AgentWarnings, AnAgentAnsweringForTheFirstTimeAnswersNotAgain) {
    std::uint16_t port = 0;
    {
        StandinAgent probe;
        port = probe.port();
    }
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    HelperProcess helper(args_for("late", url));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(helper.wait_for_stderr("has not been reachable for 2s", 15s))
        << helper.stderr_text();
    StandinAgent agent({}, port);
    ASSERT_EQ(agent.port(), port);
    ASSERT_TRUE(agent.wait_for([](const Records& r) { return !of_event(r, "call").empty(); }, 20s));
    std::this_thread::sleep_for(300ms);
    const std::string err = stop_and_stderr(helper);
    EXPECT_EQ(occurrences(err, "has not been reachable for 2s"), 1u) << err;
    EXPECT_EQ(occurrences(err, "the agent at '" + url + "' answers"), 1u) << err;
    EXPECT_EQ(err.find("answers again"), std::string::npos) << err;
}

// A URL whose scheme does not match the agent's transport fails every
// attempt alike: one WARN names the likely cause, not one per retry. A TLS
// agent whose certificate this system does not trust is named as such, and
// the way to trust it that the WARN gives works.
TEST(AgentWarnings, ATlsMismatchIsOneLineNamingTheScheme) {
    tavro::test_support::TempDir dir;
    const std::string cert = (dir.path() / "cert.pem").string();
    const std::string key = (dir.path() / "key.pem").string();
    int code = -1;
    shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>&1",
        &code);
    ASSERT_EQ(code, 0) << "openssl could not make a test certificate";
    const std::vector<std::string> tls = {"--tls-cert", cert, "--tls-key", key};
    const std::string plaintext_hint =
        " asks for plaintext, and an agent that serves TLS takes an https:// URL";
    const std::string tls_hint =
        "the URL's https:// asks for TLS, and an agent that serves plaintext takes an http:// URL";
    // The exclusion the extension derives for `localhost`: the helper then
    // dials both loopbacks in this order.
    const std::vector<std::string> both_loopbacks = {"--exclude-agent-addr", "127.0.0.1",
                                                     "--exclude-agent-addr", "::1"};
    const struct {
        std::vector<std::string> agent_args;
        // The URL without its port.
        std::string url;
        // Exclusion options; their port is the agent's.
        std::vector<std::string> exclusion;
        // Empty: no hint, and the agent is reached.
        std::string hint;
        // Run through these words first (/usr/bin/env ...).
        std::vector<std::string> prefix = {};
    } cases[] = {
        {{}, "https://127.0.0.1:", {}, tls_hint},
        {{}, "https://localhost:", {}, tls_hint},
        // The agent listens on one loopback: the handshake failed there, and
        // gRPC's error names the other, refused, which it tried last.
        {{}, "https://localhost:", both_loopbacks, tls_hint},
        {tls, "http://127.0.0.1:", {}, "the URL's http://" + plaintext_hint},
        {tls, "http://localhost:", both_loopbacks, "the URL's http://" + plaintext_hint},
        {tls, "grpc://127.0.0.1:", {}, "the URL's grpc://" + plaintext_hint},
        {tls, "GRPC://127.0.0.1:", {}, "the URL's GRPC://" + plaintext_hint},
        {tls, "127.0.0.1:", {}, "the URL, without a scheme," + plaintext_hint},
        {tls,
         "https://127.0.0.1:",
         {},
         "serves TLS, but its certificate failed verification (",
         {}},
        {tls,
         "https://127.0.0.1:",
         {},
         "",
         {"/usr/bin/env", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + cert}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.exclusion.empty() ? "" : " excluded"));
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        std::vector<std::string> args = args_for("scheme", c.url + std::to_string(agent.port()));
        if (!c.exclusion.empty()) {
            args.insert(args.end(), c.exclusion.begin(), c.exclusion.end());
            args.insert(args.end(), {"--exclude-agent-port", std::to_string(agent.port())});
        }
        HelperProcess helper(args, HelperLaunch{.prefix = c.prefix});
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        // Three retries at least.
        std::this_thread::sleep_for(3500ms);
        const std::string err = stop_and_stderr(helper);
        if (c.hint.empty()) {
            EXPECT_EQ(occurrences(err, "certificate"), 0u) << err;
            EXPECT_FALSE(of_event(agent.records(), "call").empty()) << err;
        } else {
            EXPECT_EQ(occurrences(err, c.hint), 1u) << err;
        }
        // gRPC's own per-retry lines stay at DEBUG.
        EXPECT_EQ(occurrences(err, " grpc: "), 0u) << err;
    }
}

}  // namespace

namespace {

// A directive that names neither a level nor a target the system logs
// under would silence the helper; it gets one line naming it, and the
// default directives then let the agent's WARN through. A directive for
// the extension's own targets is no mistake.
TEST(AgentWarnings, AMistypedLogDirectiveIsOneLineAndTheDefaultApplies) {
    std::uint16_t port = 0;
    {
        StandinAgent probe;
        port = probe.port();
    }
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const struct {
        const char* directives;
        // Empty: no such line.
        std::string line;
    } cases[] = {
        {"verbose", "WARN TAVRO_PACKET_LOG: 'verbose' names neither a level"},
        {"inf", "WARN TAVRO_PACKET_LOG: 'inf' names neither a level"},
        {"tavro_packet::supervisor=debug,warn", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        HelperProcess helper(
            args_for("directives", url),
            HelperLaunch{
                .prefix = {"/usr/bin/env", std::string("TAVRO_PACKET_LOG=") + c.directives}});
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        EXPECT_TRUE(helper.wait_for_stderr("has not been reachable for 2s", 15s));
        const std::string err = stop_and_stderr(helper);
        EXPECT_EQ(occurrences(err, "has not been reachable for 2s"), 1u) << err;
        if (c.line.empty()) {
            EXPECT_EQ(occurrences(err, "TAVRO_PACKET_LOG"), 0u) << err;
            continue;
        }
        EXPECT_EQ(occurrences(err, "TAVRO_PACKET_LOG"), 1u) << err;
        EXPECT_EQ(occurrences(err, c.line), 1u) << err;
        EXPECT_EQ(occurrences(err, "the default directives 'tavro_packet_helper=info,warn' apply"),
                  1u)
            << err;
    }
}

}  // namespace

// An agent that takes the connection but is slow to answer the call (a
// busy agent, or an HTTP/2 server that allows no streams yet) is there:
// the WARN says it has not answered and that rows wait, never that it is
// out of reach or that rows are counted lost while none is. One that
// answers at last delivers everything and stops cleanly; one that never
// answers stops as unanswered, its rows lost only then. The capture is of a
// veth end of the test's own, so that no other test's traffic on loopback
// makes a backlog the agent cannot take within the stop.
TEST(AgentWarnings, AnAgentSlowToAnswerIsNotCalledUnreachable) {
    VethNamespace net("slw", 234);
    ASSERT_TRUE(net.ok());
    const struct {
        std::string name;
        std::vector<std::string> agent_args;
        std::string reason;
    } cases[] = {
        {"answers after 3s", {"--mode", "late", "--pause", "3"}, "signal"},
        {"never answers", {"--mode", "silent"}, "agent_unanswered"},
        // The HTTP/2 connection allows no stream: every call waits for one.
        {"allows no stream", {"--max-streams", "0"}, "agent_unanswered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0);
        std::vector<std::string> args = args_for("slowanswer", agent.url());
        args[2] = net.host_if();
        HelperProcess helper(args);
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        send_udp_for(4000ms, net.peer_ip());
        helper.signal(SIGTERM);
        auto stopped = helper.wait_for("stopped", 15s);
        ASSERT_TRUE(stopped) << helper.stderr_text();
        helper.wait_exit(10s);
        const std::string err = helper.stderr_text();
        EXPECT_EQ((*stopped)["reason"], c.reason) << stopped->dump() << err;
        EXPECT_EQ(occurrences(err,
                              "took the connection but has not answered the publish call "
                              "for 2s; packet rows wait for its answer"),
                  1u)
            << err;
        EXPECT_EQ(err.find("has not been reachable"), std::string::npos) << err;
        EXPECT_EQ(err.find("counted lost"), std::string::npos) << err;
        const auto emitted = (*stopped)["packets_emitted"].get<std::uint64_t>();
        EXPECT_GT(emitted, 0u);
        if (c.reason == "signal") {
            EXPECT_EQ((*stopped)["packets_dropped_agent"], 0) << stopped->dump();
            EXPECT_EQ(occurrences(err, "the agent at '" + agent.url() + "' answers"), 1u) << err;
        } else {
            // All of them reached no consumer, as the stop says.
            EXPECT_EQ((*stopped)["packets_dropped_agent"], emitted) << stopped->dump();
            const std::string detail = stopped->value("detail", "");
            EXPECT_NE(detail.find("the agent at '" + agent.url() +
                                  "' took the connection but answered no publish call"),
                      std::string::npos)
                << detail;
            EXPECT_EQ(detail.find("never reachable"), std::string::npos) << detail;
            EXPECT_EQ((*stopped)["tail_abandoned"], 1);
        }
    }
}
