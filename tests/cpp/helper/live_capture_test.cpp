// The built helper capturing for real: on lo with the stand-in agent, on a
// veth pair into a namespace of the test's own, and failing to open.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "helper/veth_namespace.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::StandinAgent;

// Upper bound on the wait for the started line in each test in this file.
constexpr auto kStartTimeout = 30s;

std::vector<std::string> capture_args(const std::string& iface, const std::string& name,
                                      const StandinAgent& agent, bool exclude,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"capture", "--interface", iface,       "--name",
                                  name,      "--agent-url", agent.url(), "--stats-interval",
                                  "0.2"};
    if (exclude) {
        args.insert(args.end(), {"--exclude-agent-addr", "127.0.0.1", "--exclude-agent-port",
                                 std::to_string(agent.port())});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Runs the loopback traffic script under the configured Python with --count 5 and parses what it
// prints. Output that cannot be parsed becomes an empty object, which the callers' contains checks
// then reject.
Json send_loopback_traffic() {
    const std::string out = shell(std::string("'") + TAVRO_PYTHON + "' '" + TAVRO_SOURCE_DIR +
                                  "/tools/traffic/loopback_traffic.py' --count 5");
    auto parsed = Json::parse(out, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
}

bool has_ports(const std::vector<Json>& rows, int a, int b) {
    return std::any_of(rows.begin(), rows.end(), [&](const Json& r) {
        return r["src_port"] == a && r["dst_port"] == b && r["src_ip"] == "127.0.0.1" &&
               r["dst_ip"] == "127.0.0.1";
    });
}

// Matches a row whose source or destination port is port, in either direction.
bool uses_port(const Json& r, int port) {
    return r["src_port"] == port || r["dst_port"] == port;
}

TEST(LiveCapture, LoopbackTrafficArrivesAsRowsAndEveryRowReachesTheAgent) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(capture_args("lo", "lo1", agent, true));
    auto started = helper.wait_for("started", kStartTimeout);
    ASSERT_TRUE(started) << helper.stderr_text();
    EXPECT_EQ((*started)["interface"], "lo");
    EXPECT_EQ((*started)["link_type"], 1);
    EXPECT_EQ((*started)["snaplen"], 262144);
    // For lo the started line gives link type 1 and snaplen 262144, and its kernel_agent_filter
    // field is null here even though an exclusion was passed.
    EXPECT_TRUE((*started)["kernel_agent_filter"].is_null());

    const Json sent = send_loopback_traffic();
    ASSERT_TRUE(sent.contains("udp") && sent.contains("tcp") && sent.contains("icmp"))
        << sent.dump();
    // The script's JSON holds one list of pairs per protocol; the first pair gives the UDP source
    // and destination ports and the TCP client and server ports, and for ICMP its first element is
    // the echo id.
    const int udp_src = sent["udp"][0][0], udp_dst = sent["udp"][0][1];
    const int tcp_client = sent["tcp"][0][0], tcp_server = sent["tcp"][0][1];
    const int icmp_id = sent["icmp"][0][0];
    // Two status lines at least: the first tick is due at once.
    ASSERT_TRUE(helper.wait_for("status", 10s));
    ASSERT_TRUE(helper.wait_for("status", 10s));
    // Polls the agent's records for up to 30 s until both the UDP row and the client-to-server TCP
    // row sent under the name lo1 have arrived.
    ASSERT_TRUE(agent.wait_for(
        [&](const Records& r) {
            const auto v = view_of(r, "lo1");
            return has_ports(v.packet_rows, udp_src, udp_dst) &&
                   has_ports(v.packet_rows, tcp_client, tcp_server);
        },
        30s));

    // SIGTERM is a clean stop: reason signal, no category or detail, no abandoned tail, and exit
    // code 0.
    helper.signal(SIGTERM);
    auto stopped = helper.wait_for("stopped", 10s);
    ASSERT_TRUE(stopped) << helper.stderr_text();
    EXPECT_EQ((*stopped)["reason"], "signal") << stopped->dump();
    EXPECT_FALSE(stopped->contains("category"));
    EXPECT_FALSE(stopped->contains("detail"));
    EXPECT_EQ((*stopped)["tail_abandoned"], 0);
    EXPECT_EQ(helper.wait_exit(10s), 0);

    const AgentView v = view_of(agent.records(), "lo1");
    // Every row the helper emitted, the last stats row included, reached the
    // agent, and the stats row went before the segment end.
    EXPECT_EQ(v.packet_rows.size(), (*stopped)["packets_emitted"].get<std::size_t>())
        << stopped->dump();
    EXPECT_EQ(v.stats_rows.size(), (*stopped)["stats_rows_emitted"].get<std::size_t>())
        << stopped->dump() << "\n"
        << fmt::format("arrived: {}", fmt::join(v.order, ", "));
    EXPECT_GE(v.stats_rows.size(), 2u);
    // Nothing of kind stats or packets may arrive after the first segment_end.
    const auto end = std::find(v.order.begin(), v.order.end(), "segment_end");
    ASSERT_NE(end, v.order.end());
    EXPECT_EQ(std::find(end, v.order.end(), "stats"), v.order.end());
    EXPECT_EQ(std::find(end, v.order.end(), "packets"), v.order.end());

    // UDP and TCP with their addresses and ports, ICMP echo both ways.
    EXPECT_TRUE(has_ports(v.packet_rows, udp_src, udp_dst));
    EXPECT_TRUE(has_ports(v.packet_rows, tcp_client, tcp_server));
    EXPECT_TRUE(has_ports(v.packet_rows, tcp_server, tcp_client));
    std::set<int> icmp_types;
    for (const auto& r : v.packet_rows) {
        if (r["ip_proto"] == 1 && r["src_ip"] == "127.0.0.1" &&
            r.value("info", "").find(fmt::format("id={:#06x}", icmp_id)) != std::string::npos) {
            icmp_types.insert(r["icmp_type"].get<int>());
        }
    }
    EXPECT_EQ(icmp_types, (std::set<int>{0, 8}));
    for (const auto& r : v.stats_rows) EXPECT_EQ(r["iface"], "lo");
    // The helper's own stream to the agent is kept out.
    for (const auto& r : v.packet_rows) ASSERT_FALSE(uses_port(r, agent.port())) << r.dump();
}

// Without the exclusion, the helper's own traffic to the agent's port must show up among the lo2
// rows.
TEST(LiveCapture, HelperOwnAgentTrafficIsCapturedWithoutTheExclusion) {
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(capture_args("lo", "lo2", agent, false));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    ASSERT_TRUE(agent.wait_for(
        [&](const Records& r) {
            const auto v = view_of(r, "lo2");
            return std::any_of(v.packet_rows.begin(), v.packet_rows.end(),
                               [&](const Json& row) { return uses_port(row, agent.port()); });
        },
        30s));
    helper.signal(SIGTERM);
    EXPECT_TRUE(helper.wait_for("stopped", 10s));
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

// The agent listens on 127.0.0.1 only and the URL names `localhost`, which
// gRPC's resolver maps to ::1 as well. Whatever the exclusion holds, the
// helper dials only its addresses, so not one packet of its own (not the
// SYN/RST of a refused ::1 attempt either) reaches the agent.
TEST(LiveCapture, LocalhostUrlDialsOnlyExcludedAddresses) {
    const std::vector<std::vector<std::string>> exclusions = {
        {"127.0.0.1"},
        {"::1", "127.0.0.1"},
    };
    for (const auto& excluded : exclusions) {
        SCOPED_TRACE(fmt::format("exclusion {}", fmt::join(excluded, ", ")));
        StandinAgent agent;
        ASSERT_NE(agent.port(), 0);
        std::vector<std::string> args{"capture",
                                      "--interface",
                                      "lo",
                                      "--name",
                                      "lo3",
                                      "--agent-url",
                                      fmt::format("http://localhost:{}", agent.port()),
                                      "--stats-interval",
                                      "0.2",
                                      "--exclude-agent-port",
                                      std::to_string(agent.port())};
        // Each excluded address becomes its own --exclude-agent-addr pair, after the single port
        // flag.
        for (const auto& a : excluded) args.insert(args.end(), {"--exclude-agent-addr", a});
        HelperProcess helper(args);
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        const Json sent = send_loopback_traffic();
        ASSERT_TRUE(sent.contains("udp")) << sent.dump();
        const int udp_src = sent["udp"][0][0], udp_dst = sent["udp"][0][1];
        ASSERT_TRUE(agent.wait_for(
            [&](const Records& r) {
                return has_ports(view_of(r, "lo3").packet_rows, udp_src, udp_dst);
            },
            30s))
            << helper.stderr_text();
        helper.signal(SIGTERM);
        auto stopped = helper.wait_for("stopped", 10s);
        ASSERT_TRUE(stopped) << helper.stderr_text();
        EXPECT_EQ((*stopped)["reason"], "signal") << stopped->dump();
        EXPECT_EQ(helper.wait_exit(10s), 0);
        // After the clean stop, no lo3 row may touch the agent's port in either direction.
        for (const auto& r : view_of(agent.records(), "lo3").packet_rows) {
            ASSERT_FALSE(uses_port(r, agent.port())) << r.dump();
        }
    }
}

// One open-failure case: the interface, a command prefix to run the helper under, the category
// expected in the stopped line and at the head of stderr, and a phrase stderr must contain.
struct OpenFailure {
    std::string name;
    std::string iface;
    std::vector<std::string> prefix;
    std::string category;
    std::string stderr_holds;
};

TEST(LiveCapture, OpenFailuresWriteOneStoppedLineAndExitOne) {
    // The second case runs the helper through setpriv as nobody, with no groups and no inheritable
    // capabilities, so opening a capture on lo is refused.
    const std::vector<OpenFailure> cases = {
        {"missing interface",
         "tavro-nosuch0",
         {},
         "interface_not_found",
         "does not exist on this host"},
        {"unprivileged user",
         "lo",
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
          "--inh-caps=-all"},
         "permission_denied",
         "socket: Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperLaunch launch;
        launch.prefix = c.prefix;
        HelperProcess helper(
            {"capture", "--interface", c.iface, "--name", "x", "--agent-url", "http://127.0.0.1:1"},
            launch);
        // lines(20s) reads until end of file, so the size is every line the helper wrote; exactly
        // one, the stopped line, is allowed.
        const auto& lines = helper.lines(20s);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["type"], "stopped");
        EXPECT_EQ(lines[0]["reason"], "open_error");
        EXPECT_EQ(lines[0]["category"], c.category);
        EXPECT_EQ(lines[0]["packets_read"], 0);
        EXPECT_EQ(helper.wait_exit(10s), 1);
        const std::string err = helper.stderr_text();
        EXPECT_NE(err.find(c.stderr_holds), std::string::npos) << err;
        // stderr must begin with the program prefix followed directly by the category name.
        EXPECT_EQ(err.find("tavro-packet-helper: " + c.category), 0u) << err;
        // Only the permission case must carry errno in its stopped line.
        if (c.category == "permission_denied") {
            EXPECT_TRUE(lines[0].contains("errno"));
            // Supervised: the remediation is the supervisor's to show.
            EXPECT_EQ(err.find("install-helper"), std::string::npos);
        }
    }
}

// Ethernet frames with one tag (0x8100, VLAN 100) and two (0x88a8 VLAN 200
// over 0x8100 VLAN 300), each carrying IPv4/UDP 10.9.0.1:4000 -> 10.9.0.2:4001
// or :4002, written with raw AF_PACKET on the namespace's end.
constexpr const char* kVlanSender = R"PY(
import socket, struct, sys
def ipv4_udp(dport):
    payload = b"vlan-test"
    udp = struct.pack("!HHHH", 4000, dport, 8 + len(payload), 0) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                      socket.inet_aton("10.9.0.1"), socket.inet_aton("10.9.0.2"))
    s = sum(struct.unpack("!10H", hdr)); s = (s >> 16) + (s & 0xffff); s += s >> 16
    return hdr[:10] + struct.pack("!H", ~s & 0xffff) + hdr[12:] + udp
macs = bytes.fromhex("020000000002020000000001")
one = macs + struct.pack("!HH", 0x8100, 100) + struct.pack("!H", 0x0800) + ipv4_udp(4001)
two = macs + struct.pack("!HHHH", 0x88a8, 200, 0x8100, 300) + struct.pack("!H", 0x0800) + ipv4_udp(4002)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for _ in range(3):
    s.send(one); s.send(two)
print("sent")
)PY";

// Captures the host end of a veth pair while a script inside the namespace writes tagged frames on
// the peer end.
TEST(LiveCapture, VlanTaggedFramesOnAVethPairAreDissected) {
    VethNamespace veth("thc", 232);
    ASSERT_TRUE(veth.ok()) << "could not make the namespace and veth pair";
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper(capture_args(veth.host_if(), "veth", agent, false));
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();

    tavro::test_support::TempDir dir;
    const auto script = dir.write("send_vlan.py", kVlanSender);
    int code = -1;
    // in_ns runs the shell command inside the namespace and stores its exit status in code; the
    // script binds to the interface named by its one argument.
    const std::string out = veth.in_ns(
        "'" + std::string(TAVRO_PYTHON) + "' '" + script.string() + "' " + veth.peer_if(), &code);
    ASSERT_EQ(code, 0) << out;

    // Counts veth rows by destination port: 4001 for the single-tagged frames and 4002 for the
    // double-tagged ones.
    const auto tagged = [](const Records& r, int port) {
        const auto v = view_of(r, "veth");
        return std::count_if(v.packet_rows.begin(), v.packet_rows.end(),
                             [&](const Json& row) { return row["dst_port"] == port; });
    };
    // Three frames of each kind were sent, so at least three rows per port must arrive.
    ASSERT_TRUE(agent.wait_for(
        [&](const Records& r) { return tagged(r, 4001) >= 3 && tagged(r, 4002) >= 3; }, 30s));
    helper.signal(SIGTERM);
    ASSERT_TRUE(helper.wait_for("stopped", 10s));
    EXPECT_EQ(helper.wait_exit(10s), 0);

    // Other traffic on the link is skipped. Tagged rows must keep the inner IPv4 and UDP fields
    // and eth_type 0x0800 past the tags. vlan_id is the outermost tag: 100 for the single tag, 200
    // for the 0x88a8 tag over 300.
    for (const auto& row : view_of(agent.records(), "veth").packet_rows) {
        if (row["dst_port"] != 4001 && row["dst_port"] != 4002) continue;
        EXPECT_EQ(row["src_ip"], "10.9.0.1");
        EXPECT_EQ(row["dst_ip"], "10.9.0.2");
        EXPECT_EQ(row["src_port"], 4000);
        EXPECT_EQ(row["ip_proto"], 17);
        EXPECT_EQ(row["eth_type"], 0x0800);
        EXPECT_EQ(row["iface"], veth.host_if());
        EXPECT_EQ(row["vlan_id"], row["dst_port"] == 4001 ? 100 : 200);
    }
}

}  // namespace
