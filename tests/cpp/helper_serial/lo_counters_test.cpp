// The kernel's counters on lo under a forced overflow. Every datagram
// crosses lo twice, leaving and arriving; the capture keeps the arriving
// copy, and the leaving one must not reach the ring at all: there it would
// take room, and count in the kernel's totals, for a frame nobody reads.
// Runs alone (RUN_SERIAL): the burst reaches every other capture on lo.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::StandinAgent;

TEST(LoCounters, EachDatagramCountsOnceAndEveryCountedFrameIsReadOrDropped) {
    // Packet rows are not recorded, stats rows are: written out as JSON,
    // the burst's rows kept the agent busy past the stop's handoff
    // deadline on a loaded machine, which then ended the stream without
    // the last stats row.
    StandinAgent agent({"--row-ports", "1"});
    ASSERT_NE(agent.port(), 0);
    // The smallest buffer: a burst overflows it.
    HelperProcess helper({"capture", "--interface", "lo", "--name", "locount", "--agent-url",
                          agent.url(), "--stats-interval", "0.2", "--buffer-bytes", "4096",
                          "--exclude-agent-addr", "127.0.0.1", "--exclude-agent-port",
                          std::to_string(agent.port())});
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();

    int code = -1;
    const std::string out = shell(
        std::string(TAVRO_LO_FLOOD_PATH) + " --count 50000 --size 64 --port 9999 --dst 127.0.0.1",
        &code);
    ASSERT_EQ(code, 0) << out;
    const Json flood = Json::parse(out, nullptr, false);
    ASSERT_TRUE(flood.is_object()) << out;
    const auto sent = flood.value("sent", std::uint64_t{0});
    ASSERT_GT(sent, 40000u) << out;

    // Lets the capture read what the ring still holds before the stop.
    std::this_thread::sleep_for(500ms);
    helper.signal(SIGTERM);
    const auto stopped = helper.wait_for("stopped", 30s);
    ASSERT_TRUE(stopped) << helper.stderr_text();
    const auto counter = [&](const char* key) { return (*stopped)[key].get<std::uint64_t>(); };
    const std::uint64_t read = counter("packets_read");
    const std::uint64_t drops = counter("kernel_drops");
    const std::uint64_t kernel = counter("kernel_packets");
    SCOPED_TRACE(testing::Message() << "sent " << sent << ", read " << read << ", drops " << drops
                                    << ", kernel " << kernel);
    EXPECT_GT(drops, 0u) << "the burst did not overflow the ring";
    // Each datagram once (the port's ICMP replies and other lo traffic come
    // on top), not twice.
    EXPECT_GE(kernel, sent);
    EXPECT_LT(kernel, sent + sent / 2);
    // Every frame the kernel counted was read or dropped: only frames that
    // came in at the very end of the stop may be neither.
    EXPECT_LE(read + drops, kernel);
    EXPECT_LE(kernel - (read + drops), 20u + kernel / 1000);
    EXPECT_EQ(stopped->value("reason", ""), "signal") << stopped->dump();

    // The last stats row, written after the final drain, carries the same
    // drops.
    const auto last_drops = [&](const Records& r) -> std::optional<std::uint64_t> {
        const auto rows = view_of(r, "locount").stats_rows;
        if (rows.empty()) return std::nullopt;
        return rows.back()["packets_dropped_kernel"].get<std::uint64_t>();
    };
    EXPECT_TRUE(agent.wait_for([&](const Records& r) { return last_drops(r) == drops; }, 10s))
        << "last stats row: " << last_drops(agent.records()).value_or(0);
}

}  // namespace
