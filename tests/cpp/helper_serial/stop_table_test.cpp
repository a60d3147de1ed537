// Stops of the helper under back-pressure, broken streams and agents that
// count in every way the protocol allows, on a veth pair into a network
// namespace the test makes, with sequence-numbered UDP sent from inside it.
// Every case asks the same of the rows: no sequence number reaches the agent
// twice, every row counted as emitted reaches the agent or is counted lost
// (packets_dropped_agent) -- none hidden --, rows counted lost although at
// the agent (the over-count) come only from calls that did not end
// normally, the stop comes within its bound, and a stop whose tail was not
// delivered does not say `signal`. Cases whose agent can take the tail in
// within the drain bound must end with `signal`, no loss and every row at
// the agent. Runs alone: it sends thousands of packets a second.
//
// TAVRO_STOP_TABLE_HELPER names another helper binary to run the table
// against (an older build, say); the built one is the default.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "helper/veth_namespace.hpp"
#include "helper_serial/counting_agent.hpp"
#include "support/child_process.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::of_event;
using tavro::trace_grpc::test_support::StandinAgent;

constexpr int kPort = 40000;
const std::string kName = "table";

// The helper under test: the built one, or the one TAVRO_STOP_TABLE_HELPER
// names, started through a shell that execs it in place of the built path.
HelperLaunch table_launch() {
    HelperLaunch launch;
    const char* other = std::getenv("TAVRO_STOP_TABLE_HELPER");
    if (other != nullptr && *other != '\0') {
        launch.prefix = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", other};
    }
    return launch;
}

// Datagrams numbered 0.. (the first 8 payload bytes, big-endian) sent at a
// fixed rate from inside the namespace to the host end, until `count` are
// sent or stop() asks it to end; it then says how many it sent. Killed on
// destruction, and by the kernel should the test die first.
class Sender {
  public:
    Sender(const VethNamespace& net, int count, int rate) {
        static const std::string script =
            "import signal,socket,struct,sys,time\n"
            "n,r,h,p=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3],int(sys.argv[4])\n"
            "stop=False\n"
            "def ask(*_):\n"
            "  global stop\n"
            "  stop=True\n"
            "signal.signal(signal.SIGTERM,ask)\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "sent=0\n"
            "t0=time.monotonic()\n"
            "while sent<n and not stop:\n"
            "  d=t0+sent/r-time.monotonic()\n"
            "  if d>0: time.sleep(d)\n"
            "  if stop: break\n"
            "  s.sendto(struct.pack('!Q',sent)+bytes(24),(h,p))\n"
            "  sent+=1\n"
            "print(sent,flush=True)\n";
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      net.ns(),
                                      TAVRO_PYTHON,
                                      "-c",
                                      script,
                                      std::to_string(count),
                                      std::to_string(rate),
                                      net.host_ip(),
                                      std::to_string(kPort)};
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        child_ = tavro::test_support::ChildProcess(std::move(argv),
                                                   {.out = out[1], .search_path = true});
        ::close(out[1]);
        out_ = out[0];
    }
    ~Sender() {
        child_.stop();
        if (out_ >= 0) ::close(out_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Stops sending (a sender that already finished just reports) and
    // returns how many datagrams were sent; -1 when it never said.
    long stop() {
        if (!child_.running()) return sent_;
        child_.signal(SIGTERM);
        std::string text;
        const auto deadline = Clock::now() + 10s;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        (void)child_.wait();
        if (text.find('\n') != std::string::npos) sent_ = std::strtol(text.c_str(), nullptr, 10);
        return sent_;
    }

  private:
    tavro::test_support::ChildProcess child_;
    int out_ = -1;
    long sent_ = -1;
};

// What the agent took of the capture's packet rows.
struct AgentRows {
    std::uint64_t rows = 0;        // every packet row, the test's or not
    std::set<std::uint64_t> seq;   // the test's datagrams, each once
    std::uint64_t duplicates = 0;  // sequence numbers seen again
    std::uint64_t unreadable = 0;  // the test's rows without a number
    // Rows on calls that did not end normally: the most that may be
    // counted lost although they arrived.
    std::uint64_t on_broken_calls = 0;
};

// One agent's records (call numbers are its own).
void add_agent_rows(const Records& records, AgentRows& a) {
    std::map<std::uint64_t, std::uint64_t> rows_of_call;
    std::set<std::uint64_t> normal_ends;
    for (const auto& r : records) {
        const std::string event = r.value("event", "");
        if (event == "end") {
            const std::string how = r.value("how", "");
            if (how == "half-closed" || how == "dropped")
                normal_ends.insert(r.value("call", std::uint64_t{0}));
        }
        if (event != "request") continue;
        for (const auto& m : r["messages"]) {
            if (m.value("kind", "") != "event_batch" ||
                m.value("event_name", "") != kName + "/packets") {
                continue;
            }
            a.rows += m.value("num_rows", std::uint64_t{0});
            rows_of_call[r.value("call", std::uint64_t{0})] +=
                m.value("num_rows", std::uint64_t{0});
            for (const auto& s : m.value("seq", Json::array())) {
                if (!s.is_number_unsigned()) {
                    ++a.unreadable;
                } else if (!a.seq.insert(s.get<std::uint64_t>()).second) {
                    ++a.duplicates;
                }
            }
        }
    }
    for (const auto& [call, rows] : rows_of_call) {
        if (!normal_ends.contains(call)) a.on_broken_calls += rows;
    }
}

// How a case must end.
enum class Expect {
    // The agent can take the tail in within the bound: `signal`, no row
    // lost, every emitted row and every datagram sent at the agent.
    Delivered,
    // The tail cannot be delivered: the stop says so (not `signal`,
    // tail_abandoned) and the rows the agent lacks are counted lost.
    Counted,
    // Either, as long as the rows add up (rows may be lost mid-capture and
    // counted while the tail still arrives).
    RowsAddUp,
    // Either, and every row is at the agent or counted lost, not both: the
    // agent's word on what it took is exact.
    Exact,
    // No agent listens: `agent_unreachable`, every row counted lost.
    NoAgent,
    // The counting agent in place of the stand-in: it tells rows, not
    // sequence numbers or calls; the rows must add up.
    CountingAgentRowsAddUp,
};

struct CaseRun {
    const VethNamespace& net;
    std::optional<StandinAgent>& agent;
    HelperProcess& helper;
    std::optional<Sender>& sender;
    std::optional<CountingAgent>& counting;
    // What an agent that was replaced recorded.
    Records earlier;

    void send(int count, int rate) { sender.emplace(net, count, rate); }
};

struct StopCase {
    std::string label;
    std::vector<std::string> agent_args;
    std::string interval;
    Expect expect;
    // Runs once the helper is live: starts the traffic and returns when the
    // helper is to be stopped.
    std::function<void(CaseRun&)> before_stop;
    // Right after the SIGTERM.
    std::function<void(CaseRun&)> after_stop = {};
    // From the SIGTERM to the `stopped` line.
    Clock::duration stop_bound = kStopBound + kSlack;
};

// A stop with nothing to wait for: an idle drain and no agent.
constexpr auto kNoAgentStopBound = 500ms;

void wait_for_calls(CaseRun& run, std::size_t calls) {
    ASSERT_TRUE(run.agent->wait_for(
        [calls](const Records& r) { return of_event(r, "call").size() >= calls; }, 30s))
        << "the helper made " << calls << " calls";
}

// Traffic through calls that fail and come back: the stop comes once the
// agent took `calls` calls and the last has run a while.
StopCase failing_calls(std::string label, std::vector<std::string> agent_args, std::size_t calls,
                       Expect expect) {
    return {std::move(label), std::move(agent_args), "0.5", expect, [calls](CaseRun& run) {
                run.send(40000, 3000);
                wait_for_calls(run, calls);
                std::this_thread::sleep_for(700ms);
            }};
}

void wait_for_pause(CaseRun& run) {
    ASSERT_TRUE(
        run.agent->wait_for([](const Records& r) { return !of_event(r, "pause").empty(); }, 20s));
}

const std::vector<StopCase>& stop_cases() {
    static const std::vector<StopCase> cases = {
        {"agent stalled, resumed just after SIGTERM",
         {"--mode", "pause", "--after", "2", "--pause", "2.2"},
         "0.5",
         Expect::Delivered,
         [](CaseRun& run) {
             wait_for_pause(run);
             // 750 datagrams pile up behind the stalled stream; the stop
             // comes 0.2-0.3 s before the agent reads again.
             run.send(750, 500);
             std::this_thread::sleep_for(1950ms);
         }},
        {"agent stalled, resumed just after SIGTERM, backlog up to the read loop",
         {"--mode", "pause", "--after", "2", "--pause", "2.5"},
         "0.5",
         // The stall backs up into the read loop (the kernel drops what it
         // cannot hold meanwhile), and the backlog is thousands of small
         // batches: the agent, recording sequence numbers only, takes them
         // in well within the bound.
         Expect::Delivered,
         [](CaseRun& run) {
             run.send(30000, 3000);
             wait_for_pause(run);
             std::this_thread::sleep_for(2300ms);
         }},
        {"agent stalled through the stop",
         {"--mode", "pause", "--after", "2", "--pause", "8"},
         "0.5",
         Expect::Counted,
         [](CaseRun& run) {
             wait_for_pause(run);
             run.send(3000, 2000);
             std::this_thread::sleep_for(2s);
         }},
        {"busy agent",
         {"--mode", "slow", "--pause", "0.05"},
         "0.5",
         Expect::RowsAddUp,
         [](CaseRun& run) {
             run.send(30000, 10000);
             std::this_thread::sleep_for(2s);
         }},
        {"agent killed and restarted",
         {},
         "0.5",
         Expect::RowsAddUp,
         [](CaseRun& run) {
             run.send(30000, 3000);
             std::this_thread::sleep_for(1s);
             const std::uint16_t port = run.agent->port();
             run.agent->kill();
             run.earlier = run.agent->records();
             run.agent.reset();
             std::this_thread::sleep_for(1500ms);
             run.agent.emplace(std::vector<std::string>{"--seq-port", std::to_string(kPort)}, port);
             ASSERT_NE(run.agent->port(), 0);
             // Connected again once a new call arrives.
             ASSERT_TRUE(run.agent->wait_for(
                 [](const Records& r) { return !of_event(r, "call").empty(); }, 20s));
             std::this_thread::sleep_for(500ms);
         }},
        // Paused well past the stop: 4 s left a sanitized helper on busy
        // cores, slow to stop, to find the agent reading again in its drain.
        {"agent stalled, status lines through the stall",
         {"--mode", "pause", "--after", "2", "--pause", "8"},
         "0.5",
         Expect::Counted,
         [](CaseRun& run) {
             wait_for_pause(run);
             run.send(60000, 20000);
             // Two seconds of the stall: at a 0.5 s interval, lines keep
             // coming with moving counters.
             const auto until = Clock::now() + 2s;
             int lines = 0;
             std::uint64_t first_uptime = 0, last_uptime = 0;
             while (Clock::now() < until) {
                 auto line = run.helper.wait_for("status", until - Clock::now());
                 if (!line) break;
                 const auto uptime = (*line)["uptime_ns"].get<std::uint64_t>();
                 if (lines++ == 0) first_uptime = uptime;
                 last_uptime = uptime;
             }
             EXPECT_GE(lines, 3) << "status lines during 2 s of stall";
             EXPECT_GT(last_uptime, first_uptime);
         }},
        {"stats interval 1e10 s",
         {},
         "1e10",
         Expect::Delivered,
         [](CaseRun& run) {
             // No tick ever comes: rows leave by their own batching and the
             // namespace's flush, the last ones by the final drain.
             run.send(1500, 1000);
             std::this_thread::sleep_for(1700ms);
         }},
        // Agents that count in the ways the protocol allows. A failing call
        // is read slowly first, so that the client runs ahead of it.
        failing_calls("per-call totals, a call failing between", {"--mode", "fail:15,accept"}, 2,
                      Expect::RowsAddUp),
        failing_calls("process-wide total over calls, the second slow then failing",
                      {"--totals", "process", "--mode", "fail:15,slowfail:25,accept", "--pause",
                       "0.05", "--code", "UNAVAILABLE"},
                      3, Expect::RowsAddUp),
        failing_calls("total inflated by 1000, the second call slow then failing",
                      {"--totals", "inflate", "--mode", "fail:15,slowfail:25,accept", "--pause",
                       "0.05", "--code", "UNAVAILABLE"},
                      3, Expect::RowsAddUp),
        failing_calls("decreasing totals, a call failing between",
                      {"--totals", "decrease", "--after", "5", "--mode", "fail:15,accept"}, 2,
                      Expect::RowsAddUp),
        failing_calls("no statuses, a call failing between",
                      {"--totals", "none", "--mode", "fail:15,accept"}, 2, Expect::RowsAddUp),
        {"last status short of what was written, OK end after the half-close",
         {"--mode", "drop:20"},
         "0.5",
         Expect::Exact,
         [](CaseRun& run) {
             run.send(40000, 3000);
             ASSERT_TRUE(run.agent->wait_for(
                 [](const Records& r) { return of_event(r, "request").size() >= 20; }, 30s));
             std::this_thread::sleep_for(700ms);
         }},
        {"counting agent, its connection reset twice, once while it was paused",
         {},
         "0.5",
         Expect::CountingAgentRowsAddUp,
         [](CaseRun& run) {
             run.send(150000, 20000);
             std::this_thread::sleep_for(1500ms);
             run.counting->reset_connections();
             std::this_thread::sleep_for(2s);
             // Paused, the agent lets the client run ahead of what it read.
             ::kill(run.counting->pid(), SIGSTOP);
             std::this_thread::sleep_for(300ms);
             run.counting->reset_connections();
             ::kill(run.counting->pid(), SIGCONT);
             std::this_thread::sleep_for(2500ms);
         }},
        {"no agent at all",
         {},
         "0.5",
         Expect::NoAgent,
         [](CaseRun& run) {
             run.send(6000, 2000);
             // Long enough for the helper to say that the agent is out of
             // reach (after about 2 s).
             std::this_thread::sleep_for(2500ms);
         },
         {},
         kNoAgentStopBound + 500ms},
    };
    return cases;
}

class StopTable : public testing::TestWithParam<std::size_t> {
  protected:
    static void SetUpTestSuite() { net_ = new VethNamespace("t32", 232); }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }
    static VethNamespace* net_;
};

VethNamespace* StopTable::net_ = nullptr;

TEST_P(StopTable, RowsReachTheAgentOrAreCountedLost) {
    const StopCase& c = stop_cases()[GetParam()];
    ASSERT_TRUE(net_ != nullptr && net_->ok()) << "veth pair in a namespace";
    const VethNamespace& net = *net_;

    std::vector<std::string> agent_args{"--seq-port", std::to_string(kPort)};
    agent_args.insert(agent_args.end(), c.agent_args.begin(), c.agent_args.end());
    const bool no_agent = c.expect == Expect::NoAgent;
    const bool counting_agent = c.expect == Expect::CountingAgentRowsAddUp;
    std::optional<StandinAgent> agent;
    std::optional<CountingAgent> counting;
    std::string url;
    if (no_agent) {
        // Nothing listens on port 1: every connection is refused at once.
        url = "grpc://127.0.0.1:1";
    } else if (counting_agent) {
        counting.emplace();
        ASSERT_NE(counting->port(), 0);
        url = "grpc://127.0.0.1:" + std::to_string(counting->port());
    } else {
        agent.emplace(agent_args);
        ASSERT_NE(agent->port(), 0);
        url = agent->url();
    }
    HelperProcess helper({"capture", "--interface", net.host_if(), "--name", kName, "--agent-url",
                          url, "--stats-interval", c.interval},
                         table_launch());
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    if (agent) {
        ASSERT_TRUE(
            agent->wait_for([](const Records& r) { return !of_event(r, "call").empty(); }, 20s))
            << "the helper reached the agent";
    }

    std::optional<Sender> sender;
    CaseRun run{net, agent, helper, sender, counting, {}};
    c.before_stop(run);
    ASSERT_FALSE(HasFatalFailure());
    // The traffic ends first, so that every datagram counted as sent was on
    // the wire before the stop.
    const long sent = sender ? sender->stop() : 0;
    ASSERT_GE(sent, 0) << "the sender said how many it sent";
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    if (c.after_stop) c.after_stop(run);
    const Json stopped = stopped_within(helper, asked, kStopBound);
    const auto took = Clock::now() - asked;
    ASSERT_FALSE(stopped.empty());
    const auto code = helper.wait_exit(10s);
    const auto exited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    // Let the agent write down what it took.
    std::this_thread::sleep_for(300ms);
    AgentRows at;
    add_agent_rows(run.earlier, at);
    if (agent) add_agent_rows(agent->records(), at);
    if (counting) {
        const Json totals = counting->stop();
        ASSERT_TRUE(totals.is_object()) << "the counting agent's totals";
        at.rows = totals["events"][kName + "/packets"].value("rows", std::uint64_t{0});
        // It does not say which calls ended how.
        at.on_broken_calls = at.rows;
    }

    const auto emitted = stopped.value("packets_emitted", std::uint64_t{0});
    const auto lost = stopped.value("packets_dropped_agent", std::uint64_t{0});
    const auto kernel_drops = stopped.value("kernel_drops", std::uint64_t{0});
    const auto abandoned = stopped.value("tail_abandoned", std::uint64_t{0});
    const std::string reason = stopped.value("reason", "");
    // Rows neither at the agent nor counted lost, and rows counted lost
    // although at the agent; with both the second hides the first, so the
    // over-count is held to the rows of calls that did not end normally.
    const std::uint64_t accounted = at.rows + lost;
    const std::uint64_t hidden = emitted > accounted ? emitted - accounted : 0;
    const std::uint64_t over = accounted > emitted ? accounted - emitted : 0;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "stop table | " << c.label << " | sent " << sent << " | emitted " << emitted
              << " | at agent " << at.rows << " (datagrams " << at.seq.size() << ", duplicates "
              << at.duplicates << ") | counted lost " << lost << " | over-count " << over
              << " | hidden " << hidden << " | kernel drops " << kernel_drops << " | reason "
              << reason << " | tail_abandoned " << abandoned << " | stop " << took_ms
              << " ms | exit " << exited_ms << " ms\n";
    const std::string shown = stopped.dump() + "\n" + helper.stderr_text();

    // Every datagram at most once, each one the sender sent.
    EXPECT_EQ(at.duplicates, 0u) << shown;
    EXPECT_EQ(at.unreadable, 0u) << shown;
    if (!at.seq.empty()) {
        EXPECT_LT(*at.seq.rbegin(), static_cast<std::uint64_t>(sent));
    }
    // No row is both missing and uncounted, nor counted lost beyond what
    // was emitted, and the agent has no row the helper did not emit.
    EXPECT_EQ(hidden, 0u) << shown;
    EXPECT_LE(over, at.on_broken_calls) << shown;
    EXPECT_LE(lost, emitted) << shown;
    EXPECT_LE(at.rows, emitted) << shown;
    EXPECT_LT(took, c.stop_bound) << "stopped after " << took_ms << " ms";
    if (reason == "signal") {
        EXPECT_EQ(abandoned, 0u) << shown;
        EXPECT_EQ(code, 0);
    }
    switch (c.expect) {
        case Expect::Delivered:
            EXPECT_EQ(reason, "signal") << shown;
            EXPECT_EQ(lost, 0u) << shown;
            EXPECT_EQ(at.rows, emitted) << shown;
            // Nothing was dropped on the way in, so every datagram sent is
            // a row at the agent.
            if (kernel_drops == 0) {
                EXPECT_EQ(at.seq.size(), static_cast<std::size_t>(sent));
            }
            break;
        case Expect::Counted:
            EXPECT_NE(reason, "signal") << shown;
            EXPECT_EQ(abandoned, 1u) << shown;
            EXPECT_GT(lost, 0u) << shown;
            EXPECT_EQ(code, 1);
            break;
        case Expect::RowsAddUp:
            break;
        case Expect::Exact:
            EXPECT_EQ(over, 0u) << shown;
            break;
        case Expect::CountingAgentRowsAddUp:
            break;
        case Expect::NoAgent:
            EXPECT_EQ(reason, "agent_unreachable") << shown;
            EXPECT_NE(helper.stderr_text().find(
                          "WARN tavro_packet_helper::output: the agent at 'grpc://127.0.0.1:1' has "
                          "not been reachable for 2s; packet rows are counted lost"),
                      std::string::npos)
                << shown;
            EXPECT_EQ(lost, emitted) << shown;
            EXPECT_GT(emitted, 0u) << shown;
            EXPECT_EQ(code, 1);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTable, testing::Range<std::size_t>(0, stop_cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                             std::string name;
                             for (char ch : stop_cases()[param.param].label) {
                                 if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
                             }
                             return name;
                         });

}  // namespace
