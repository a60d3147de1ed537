// Stops of the built helper under back-pressure and broken streams, on a
// veth pair into a network namespace the test makes, with sequence-numbered
// UDP sent from inside it. Every case asks the same of the rows: every row
// counted as emitted reaches the agent or is counted lost
// (packets_dropped_agent), and a stop whose tail was not delivered does not
// say `signal`. Runs alone: it sends thousands of packets a second.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::StandinAgent;

// A namespace holding one end of a veth pair; the other end, on the host,
// is what the helper captures. Removed on destruction (the pair goes with
// the namespace), whatever the test did.
class VethNamespace {
  public:
    VethNamespace() {
        const std::string id = std::to_string(::getpid() % 100000);
        ns = "h24ns" + id;
        host_if = "h24a" + id;
        const std::string peer = "h24b" + id;
        const int octet = static_cast<int>(::getpid() % 250) + 1;
        host_ip = "10.224." + std::to_string(octet) + ".1";
        const std::string ns_ip = "10.224." + std::to_string(octet) + ".2";
        remove();
        int code = -1;
        shell("ip netns add " + ns + " && ip link add " + host_if + " type veth peer name " + peer +
                  " && ip link set " + peer + " netns " + ns + " && ip addr add " + host_ip +
                  "/30 dev " + host_if + " && ip link set " + host_if + " up && ip netns exec " +
                  ns + " ip addr add " + ns_ip + "/30 dev " + peer + " && ip netns exec " + ns +
                  " ip link set " + peer + " up && ip netns exec " + ns + " ip link set lo up 2>&1",
              &code);
        ok = code == 0;
    }
    ~VethNamespace() { remove(); }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    // Sends `count` datagrams numbered 0.. to host_ip:port at `rate` a second,
    // from inside the namespace, in the background.
    std::thread send(int count, int rate, int port) const {
        const std::string command =
            "ip netns exec " + ns + " " + TAVRO_PYTHON +
            " -c 'import socket,struct,sys,time\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "n,r,h,p=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3],int(sys.argv[4])\n"
            "t0=time.monotonic()\n"
            "for i in range(n):\n"
            "  d=t0+i/r-time.monotonic()\n"
            "  if d>0: time.sleep(d)\n"
            "  s.sendto(struct.pack(\"!Q\",i)+bytes(24),(h,p))' " +
            std::to_string(count) + " " + std::to_string(rate) + " " + host_ip + " " +
            std::to_string(port);
        return std::thread([command] { shell(command + " 2>&1"); });
    }

    std::string ns, host_if, host_ip;
    bool ok = false;

  private:
    void remove() const { shell("ip netns del " + ns + " 2>/dev/null; true"); }
};

struct Tally {
    std::uint64_t emitted = 0, at_agent = 0, lost = 0;
    std::string reason;
};

// The helper's own figures against what the agent recorded.
Tally tally(const Json& stopped, const Records& records, const std::string& name) {
    Tally t;
    t.emitted = stopped.value("packets_emitted", std::uint64_t{0});
    t.lost = stopped.value("packets_dropped_agent", std::uint64_t{0});
    t.reason = stopped.value("reason", "");
    t.at_agent = view_of(records, name).packet_rows.size();
    return t;
}

void check_rows(const std::string& label, const Json& stopped, const Tally& t) {
    std::cout << "stop table | " << label << " | emitted " << t.emitted << " | at agent "
              << t.at_agent << " | counted lost " << t.lost << " | reason " << t.reason
              << " | tail_abandoned " << stopped.value("tail_abandoned", 0) << "\n";
    // No row is both missing and uncounted.
    EXPECT_GE(t.at_agent + t.lost, t.emitted) << stopped.dump();
    if (t.reason == "signal") {
        EXPECT_EQ(stopped.value("tail_abandoned", 1), 0);
    }
    // A row the agent got is never counted lost beyond what was emitted.
    EXPECT_LE(t.lost, t.emitted);
}

constexpr int kPort = 40000;

struct StopCase {
    std::string label;
    std::vector<std::string> agent_args;
    std::string interval;
    int count;
    int rate;
    // Runs while the traffic flows, then returns when the helper is to be
    // stopped. May restart the agent (it gets the agent slot), keeping what
    // the first one recorded in `earlier`.
    std::function<void(std::optional<StandinAgent>& agent, HelperProcess& helper, Records& earlier)>
        before_stop;
    // Something to do right after the SIGTERM.
    std::function<void(std::optional<StandinAgent>& agent)> after_stop;
};

TEST(StopTable, RowsReachTheAgentOrAreCountedLost) {
    VethNamespace net;
    ASSERT_TRUE(net.ok) << "veth pair in a namespace";

    const std::vector<StopCase> cases = {
        {"agent stalled, resumed just after SIGTERM",
         {"--mode", "pause", "--after", "2", "--pause", "2.5"},
         "0.5",
         20000,
         3000,
         [](std::optional<StandinAgent>& agent, HelperProcess&, Records&) {
             ASSERT_TRUE(agent->wait_for(
                 [](const Records& r) { return !of_event(r, "pause").empty(); }, 20s));
             std::this_thread::sleep_for(2300ms);
         },
         {}},
        {"busy agent",
         {"--mode", "slow", "--pause", "0.05"},
         "0.5",
         30000,
         10000,
         [](std::optional<StandinAgent>&, HelperProcess&, Records&) {
             std::this_thread::sleep_for(2s);
         },
         {}},
        {"agent killed and restarted",
         {},
         "0.5",
         30000,
         5000,
         [](std::optional<StandinAgent>& agent, HelperProcess&, Records& earlier) {
             std::this_thread::sleep_for(1s);
             const std::uint16_t port = agent->port();
             agent->kill();
             earlier = agent->records();
             agent.reset();
             std::this_thread::sleep_for(2s);
             agent.emplace(std::vector<std::string>{}, port);
             ASSERT_NE(agent->port(), 0);
             std::this_thread::sleep_for(2s);
         },
         {}},
        {"agent stalled, status lines through the stall",
         {"--mode", "pause", "--after", "2", "--pause", "3"},
         "0.5",
         60000,
         20000,
         [](std::optional<StandinAgent>& agent, HelperProcess& helper, Records&) {
             ASSERT_TRUE(agent->wait_for(
                 [](const Records& r) { return !of_event(r, "pause").empty(); }, 20s));
             // Two seconds of the stall: at a 0.5 s interval, lines keep
             // coming with moving counters.
             const auto until = Clock::now() + 2s;
             int lines = 0;
             std::uint64_t first_uptime = 0, last_uptime = 0;
             while (Clock::now() < until) {
                 auto line = helper.wait_for("status", until - Clock::now());
                 if (!line) break;
                 const auto uptime = (*line)["uptime_ns"].get<std::uint64_t>();
                 if (lines++ == 0) first_uptime = uptime;
                 last_uptime = uptime;
             }
             EXPECT_GE(lines, 3) << "status lines during 2 s of stall";
             EXPECT_GT(last_uptime, first_uptime);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<StandinAgent> agent(std::in_place, c.agent_args);
        ASSERT_NE(agent->port(), 0);
        const std::string name = "table";
        HelperProcess helper({"capture", "--interface", net.host_if, "--name", name, "--agent-url",
                              agent->url(), "--stats-interval", c.interval});
        ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
        std::thread sender = net.send(c.count, c.rate, kPort);
        Records earlier;
        c.before_stop(agent, helper, earlier);
        const auto asked = Clock::now();
        helper.signal(SIGTERM);
        if (c.after_stop) c.after_stop(agent);
        const Json stopped = stopped_within(helper, asked, kStopBound);
        sender.join();
        // Let the agent write down what it took.
        std::this_thread::sleep_for(300ms);
        Records records = std::move(earlier);
        for (auto& r : agent->records()) records.push_back(std::move(r));
        check_rows(c.label, stopped, tally(stopped, records, name));
    }
}

}  // namespace
