// The read loop over a scripted libpcap, a trace source whose channel the
// test holds, and a descriptor (a pipe) the test makes readable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <optional>

#include "helper/fake_pcap.hpp"
#include "helper/loop.hpp"
#include "support/run_loop.hpp"

namespace {

using namespace tavro;
using namespace tavro::helper;
using namespace tavro::helper::run;
using tavro::helper::test_support::FakePcap;
using tavro::helper::test_support::frame_of;
using tavro::helper::test_support::read_error;
using tavro::test_support::run_until_done;
using namespace std::chrono_literals;

// A minimal IPv4/UDP frame on Ethernet.
tavro::helper::test_support::FakeRead udp_frame(long sec) {
    auto r = frame_of(60, 60, sec, 0);
    auto& b = r.frame.bytes;
    b[12] = 0x08;
    b[13] = 0x00;
    b[14] = 0x45;
    b[23] = 17;
    return r;
}

class ReadLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        auto [tx, r] = async::make_channel<trace::IpcMessageWithId>(4096);
        rx_.emplace(std::move(r));
        source_ = trace::TraceSource::build("Packet", std::move(tx)).value();
        pcap_.selectable_fd = fds_[0];
        config_.interface = "eth0";
        config_.name = "t";
        config_.agent_url = "http://127.0.0.1:1";
        auto opened = capture::open_capture(config_, pcap_);
        ASSERT_TRUE(opened);
        auto adopted =
            capture::HelperCapture::adopt(std::move(*opened), config_, ctx_.get_executor());
        ASSERT_TRUE(adopted);
        decode::DecoderOptions options;
        options.prefix = "t";
        Loop::Decoder decoder(std::move(options), HelperSink(source_, stop_));
        decoder.set_iface("eth0");
        ASSERT_TRUE(run_until_done(ctx_, decoder.register_schemas()));
        loop_.emplace(std::move(decoder), "eth0", source_, agent_rows_, std::move(*adopted),
                      decode::LinkType::from_number(1), stop_);
    }
    void TearDown() override {
        loop_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    Outcome read_until_end() {
        async::Interval ticker(ctx_.get_executor(), std::chrono::hours(1),
                               async::MissedTicks::Burst);
        return run_until_done(ctx_, loop_->read_loop(ticker, cell_));
    }

    int fds_[2] = {-1, -1};
    asio::io_context ctx_;
    FakePcap pcap_;
    CaptureConfig config_;
    std::optional<async::Receiver<trace::IpcMessageWithId>> rx_;
    std::shared_ptr<trace::TraceSource> source_;
    async::CancellationToken stop_;
    std::shared_ptr<trace::RowLedger::Counts> agent_rows_ =
        std::make_shared<trace::RowLedger::Counts>();
    StopTriggerCell cell_;
    std::optional<Loop> loop_;
};

TEST_F(ReadLoop, AReadErrorAfterFourFramesEndsTheLoopAfterTheFrames) {
    pcap_.reads = {udp_frame(1700000000), udp_frame(1700000000), udp_frame(0),
                   udp_frame(1700000000), read_error()};
    pcap_.stat_answers = {pcap_stat{10, 1, 0}};
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    const Outcome outcome = read_until_end();
    EXPECT_EQ(outcome.reason, StopReason::ReadError);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->detail,
              "pcap_next_ex on 'libpcap handle': libpcap error: generic failure");
    const Counters c = loop_->counters();
    EXPECT_EQ(c.packets_read, 4u);
    EXPECT_EQ(c.bytes_read, 240u);
    EXPECT_EQ(c.packets_emitted, 4u);
    EXPECT_EQ(c.kernel_timestamps, 3u);
    EXPECT_EQ(c.fallback_timestamps, 1u);
    EXPECT_EQ(c.read_errors, 1u);
    // Nothing in the pipeline said a row was lost.
    EXPECT_EQ(c.packets_dropped_agent, 0u);
    // The first tick was due at once: one stats row and the kernel counters.
    EXPECT_EQ(c.stats_rows_emitted, 1u);
    EXPECT_EQ(c.kernel_packets, 10u);
    EXPECT_EQ(c.kernel_drops, 1u);
}

TEST_F(ReadLoop, AStopEndsTheLoopWithTheTriggerOfTheCell) {
    stop_.cancel();
    cell_.store(StopTrigger::PipeClosed);
    const Outcome outcome = read_until_end();
    EXPECT_EQ(outcome.reason, StopReason::SupervisorGone);
    EXPECT_FALSE(outcome.error);
}

}  // namespace
