// The built helper on the block ring, capturing the host end of a veth pair
// (offloads on) while numbered UDP comes from a namespace of the test's
// own: bursts at default settings lose nothing, a lone datagram on an idle
// link arrives promptly, the datagram sent just before a stop arrives, and
// an overflow forced with a tiny buffer is counted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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
using tavro::trace_grpc::test_support::StandinAgent;

constexpr int kPort = 40100;
const std::string kName = "ring";

// A socket on the datagrams' port, never read, so that they draw no ICMP
// port-unreachable replies.
class PortSink {
  public:
    explicit PortSink(const std::string& ip) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    ~PortSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortSink(const PortSink&) = delete;
    PortSink& operator=(const PortSink&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// The helper on the host end with the stand-in agent recording sequence
// numbers; `extra` options after the defaults.
struct Capture {
    explicit Capture(const VethNamespace& net, std::vector<std::string> extra = {})
        : agent({"--seq-port", std::to_string(kPort)}), helper([&] {
              std::vector<std::string> args{
                  "capture",     "--interface", net.host_if(),      "--name", kName,
                  "--agent-url", agent.url(),   "--stats-interval", "0.2"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {}

    // Started, and the agent has taken the stream.
    bool ready() {
        if (agent.port() == 0 || !helper.wait_for("started", kStartTimeout)) return false;
        return agent.wait_for([](const Records& r) { return !of_event(r, "call").empty(); },
                              std::chrono::milliseconds(20000));
    }
    SeqRows rows() const { return seq_rows(agent.records(), kName + "/packets"); }
    bool rows_hold(std::uint64_t count, std::chrono::milliseconds within) const {
        return agent.wait_for(
            [&](const Records& r) { return seq_rows(r, kName + "/packets").seq.size() >= count; },
            within);
    }

    StandinAgent agent;
    HelperProcess helper;
};

// lo_flood inside the namespace: `count` datagrams to the host end at once,
// numbered from `first`; how many it sent.
std::uint64_t burst(const VethNamespace& net, std::uint64_t count, std::uint64_t first) {
    int code = -1;
    const std::string out =
        shell(std::string(TAVRO_LO_FLOOD_PATH) + " --count " + std::to_string(count) + " --seq " +
                  std::to_string(first) + " --size 64 --dst " + net.host_ip() + " --port " +
                  std::to_string(kPort) + " --netns " + net.ns(),
              &code);
    const auto parsed = Json::parse(out, nullptr, false);
    if (code != 0 || parsed.is_discarded()) return 0;
    return parsed.value("sent", std::uint64_t{0});
}

Json stop(Capture& capture) {
    const auto asked = Clock::now();
    capture.helper.signal(SIGTERM);
    return stopped_within(capture.helper, asked, kStopBound);
}

class BlockRing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << "could not make the namespace and veth pair";
        ASSERT_TRUE(sink_.ok());
    }
    VethNamespace net_{"tbr", 231};
    PortSink sink_{net_.host_ip()};
};

// Three bursts of 2,000 datagrams, each sent within a few ms: in the ring
// of fixed 64 KiB slots that immediate mode gave, the kernel dropped most of
// them; the block ring keeps every one.
TEST_F(BlockRing, BurstsAtDefaultSettingsLoseNothing) {
    Capture capture(net_);
    ASSERT_TRUE(capture.ready()) << capture.helper.stderr_text();
    constexpr std::uint64_t kBurst = 2000;
    std::uint64_t sent = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(burst(net_, kBurst, sent), kBurst);
        sent += kBurst;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(capture.rows_hold(sent, 30000ms));
    const Json stopped = stop(capture);
    EXPECT_EQ(stopped["reason"], "signal") << stopped.dump();
    EXPECT_EQ(stopped["kernel_drops"], 0) << stopped.dump();
    const SeqRows rows = capture.rows();
    EXPECT_EQ(rows.seq.size(), sent);
    EXPECT_EQ(rows.duplicates, 0u);
    if (!rows.seq.empty()) {
        EXPECT_EQ(*rows.seq.rbegin(), sent - 1);
    }
}

// The read timeout bounds how long a partly filled block waits: a lone
// datagram leaves within it (plus the publisher's gathering), not when a
// block fills or the capture stops.
TEST_F(BlockRing, ALoneDatagramOnAnIdleLinkArrivesPromptly) {
    Capture capture(net_);
    ASSERT_TRUE(capture.ready()) << capture.helper.stderr_text();
    for (std::uint64_t i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        const auto sent_at = Clock::now();
        ASSERT_EQ(burst(net_, 1, i), 1u);
        ASSERT_TRUE(capture.rows_hold(i + 1, 10000ms));
        // Promised within 150 ms; the stand-in agent looks every 20 ms, and
        // a loaded machine gets as much again.
        EXPECT_LT(Clock::now() - sent_at, 150ms + 20ms + 150ms) << "datagram " << i;
    }
    EXPECT_EQ(stop(capture)["reason"], "signal");
}

// A burst, then one datagram right before SIGTERM: the tail of the burst and
// that datagram sit in a block the kernel has not handed over yet when the
// stop comes, and the final drain waits for it.
TEST_F(BlockRing, TheDatagramSentJustBeforeAStopArrives) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Capture capture(net_);
        ASSERT_TRUE(capture.ready()) << capture.helper.stderr_text();
        constexpr std::uint64_t kBurst = 2000;
        ASSERT_EQ(burst(net_, kBurst, 0), kBurst);
        ASSERT_EQ(burst(net_, 1, kBurst), 1u);
        const Json stopped = stop(capture);
        EXPECT_EQ(stopped["reason"], "signal") << stopped.dump();
        EXPECT_EQ(stopped["tail_abandoned"], 0);
        EXPECT_EQ(stopped["drain_abandoned"], 0);
        EXPECT_EQ(stopped["kernel_drops"], 0);
        const SeqRows rows = capture.rows();
        EXPECT_EQ(rows.seq.count(kBurst), 1u) << "the last datagram";
        EXPECT_EQ(rows.seq.size(), kBurst + 1);
    }
}

// One block of ring (the smallest buffer) and a burst far larger than it:
// the kernel drops, and the counters say so. Every frame the kernel took in
// was read or counted dropped.
TEST_F(BlockRing, AForcedOverflowIsCounted) {
    Capture capture(net_, {"--buffer-bytes", "4096"});
    ASSERT_TRUE(capture.ready()) << capture.helper.stderr_text();
    constexpr std::uint64_t kBurst = 20000;
    ASSERT_EQ(burst(net_, kBurst, 0), kBurst);
    std::this_thread::sleep_for(300ms);
    const Json stopped = stop(capture);
    EXPECT_EQ(stopped["reason"], "signal") << stopped.dump();
    const auto drops = stopped.value("kernel_drops", std::uint64_t{0});
    const auto packets = stopped.value("kernel_packets", std::uint64_t{0});
    const auto read = stopped.value("packets_read", std::uint64_t{0});
    EXPECT_GT(drops, 0u) << stopped.dump();
    EXPECT_GE(packets, kBurst) << stopped.dump();
    EXPECT_EQ(read + drops, packets) << stopped.dump();
    // Every frame read became a row at the agent.
    EXPECT_EQ(capture.rows().rows, read);
}

}  // namespace
