// The read loop over a scripted libpcap, a trace source whose channel the
// test holds, and a descriptor (a pipe) the test makes readable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "helper/fake_pcap.hpp"
#include "helper/loop.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"

namespace {

using namespace tavro;
using namespace tavro::helper;
using namespace tavro::helper::run;
using tavro::helper::test_support::FakePcap;
using tavro::helper::test_support::FakeRead;
using tavro::helper::test_support::frame_of;
using tavro::helper::test_support::read_error;
using tavro::test_support::run_until_done;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        auto [tx, r] = async::make_channel<trace::IpcMessageWithId>(capacity_);
        rx_.emplace(std::move(r));
        source_ = trace_pipeline::TraceSource::build("Packet", std::move(tx)).value();
        pcap_.selectable_fd = fds_[0];
        config_.interface = "eth0";
        config_.name = "t";
        config_.agent_url = "http://127.0.0.1:1";
        auto opened = capture::open_capture(config_, pcap_);
        ASSERT_TRUE(opened);
        opened->holds_open_block = block_ring_;
        auto adopted =
            capture::HelperCapture::adopt(std::move(*opened), config_, ctx_.get_executor());
        ASSERT_TRUE(adopted);
        decode::DecoderOptions options;
        options.prefix = "t";
        Loop::Decoder decoder(std::move(options), HelperSink(source_, stop_));
        decoder.set_iface("eth0");
        ASSERT_TRUE(run_until_done(ctx_, decoder.register_schemas()));
        loop_.emplace(std::move(decoder), "eth0", source_, agent_rows_, std::move(*adopted),
                      dissect::LinkType::from_number(1), stop_);
    }
    void TearDown() override {
        loop_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // Runs the read loop as a task until it ends, into `outcome`; `ticker`
    // and `outcome` must outlive it.
    void spawn_read_loop(async::Interval& ticker, std::optional<Outcome>& outcome) {
        tavro::test_support::spawn(
            ctx_,
            [this, t = &ticker, o = &outcome]() -> asio::awaitable<void> {
                *o = co_await loop_->read_loop(*t, cell_);
            },
            [](std::exception_ptr) {});
        ctx_.restart();
    }

    Outcome read_until_end() {
        async::Interval ticker(ctx_.get_executor(), std::chrono::hours(1),
                               async::MissedTicks::Burst);
        return run_until_done(ctx_, loop_->read_loop(ticker, cell_));
    }

    std::size_t capacity_ = 4096;
    // Linux's block ring, where frames can wait in a block still open;
    // false: immediate mode, every frame handed over at once.
    bool block_ring_ = true;
    int fds_[2] = {-1, -1};
    asio::io_context ctx_;
    FakePcap pcap_;
    CaptureConfig config_;
    std::optional<async::Receiver<trace::IpcMessageWithId>> rx_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
    async::CancellationToken stop_;
    std::shared_ptr<trace_pipeline::RowLedger::Counts> agent_rows_ =
        std::make_shared<trace_pipeline::RowLedger::Counts>();
    StopTriggerCell cell_;
    std::optional<Loop> loop_;
};

TEST_F(ReadLoop, AReadErrorAfterFourFramesEndsTheLoopAfterTheFrames) {
    pcap_.reads = {udp_frame(1700000000), udp_frame(1700000000), udp_frame(0),
                   udp_frame(1700000000), read_error()};
    pcap_.stat_answers = {pcap_stat{10, 1, 0}};
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    const Outcome outcome = read_until_end();
    EXPECT_EQ(outcome.reason, helper_protocol::StopReason::ReadError);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->detail,
              "pcap_dispatch on 'libpcap handle': libpcap error: generic failure");
    const helper_protocol::Counters c = loop_->counters();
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

// A frame libpcap hands over that the batch cannot keep (a captured length
// past the read arena, which the snap length rules out) is read, lost and
// reported as an emit failure, with one WARN for its batch; the frames
// around it become rows. Without one, nothing is counted or said.
TEST_F(ReadLoop, AFrameTheBatchCannotKeepCountsAsAnEmitFailure) {
    for (const bool unkeepable : {true, false}) {
        SCOPED_TRACE(unkeepable);
        if (!unkeepable) {
            TearDown();
            SetUp();
        }
        tavro::test_support::LogCapture logs("warn");
        auto huge = udp_frame(1700000000);
        huge.frame.bytes.resize(8388608 + capture::kMaxSnaplen + 1);
        pcap_.reads = {udp_frame(1700000000)};
        if (unkeepable) pcap_.reads.push_back(huge);
        pcap_.reads.push_back(udp_frame(1700000000));
        pcap_.reads.push_back(read_error());
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);
        EXPECT_EQ(read_until_end().reason, helper_protocol::StopReason::ReadError);
        const helper_protocol::Counters c = loop_->counters();
        EXPECT_EQ(c.packets_read, unkeepable ? 3u : 2u);
        EXPECT_EQ(c.packets_emitted, 2u);
        EXPECT_EQ(c.emit_errors, unkeepable ? 1u : 0u);
        const auto warned = logs.with_message(
            "packet emit failed: frames longer than the read batch holds were "
            "not kept");
        ASSERT_EQ(warned.size(), unkeepable ? 1u : 0u);
        if (unkeepable) {
            EXPECT_EQ(warned[0].field("frames"), "1");
        }
    }
}

// A read error is the handle's last word: the final drain does not read
// it again (a second read would only repeat the error and count it twice),
// whether the loop took the error or the stop came while it still waited
// behind frames.
TEST_F(ReadLoop, TheFinalDrainDoesNotReadAFailedHandleAgain) {
    for (const bool taken_by_the_loop : {true, false}) {
        SCOPED_TRACE(taken_by_the_loop ? "taken by the loop" : "pending at the stop");
        TearDown();
        pcap_ = FakePcap{};
        SetUp();
        pcap_.drain_fd = fds_[0];
        pcap_.reads = {udp_frame(1700000000), read_error(), udp_frame(1700000000), read_error()};
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);
        if (taken_by_the_loop) {
            const Outcome outcome = read_until_end();
            EXPECT_EQ(outcome.reason, helper_protocol::StopReason::ReadError);
        } else {
            ASSERT_TRUE(loop_->capture().read_batch());
            run_until_done(ctx_, loop_->decode_batch());
        }
        run_until_done(ctx_, loop_->drain_capture());
        const helper_protocol::Counters c = loop_->counters();
        EXPECT_EQ(c.read_errors, 1u);
        EXPECT_EQ(c.packets_read, 1u);
        EXPECT_EQ(pcap_.reads.size(), 2u) << "the handle was read after its error";
        EXPECT_FALSE(loop_->capture().has_pending_error());
    }
}

// An interface that vanishes: libpcap takes the socket's ENETDOWN in a read
// that finds nothing, and the descriptor then stays quiet for good; only
// the read again that libpcap asked for finds the interface gone.
TEST_F(ReadLoop, TheReadAgainLibpcapAsksForFindsAVanishedInterface) {
    pcap_.drain_fd = fds_[0];
    pcap_.reads = {udp_frame(1700000000), FakeRead{tavro::helper::test_support::kNetDownStatus, {}},
                   read_error()};
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    async::Interval ticker(ctx_.get_executor(), std::chrono::hours(1), async::MissedTicks::Burst);
    std::optional<Outcome> outcome;
    spawn_read_loop(ticker, outcome);
    const auto started = Clock::now();
    while (!outcome && Clock::now() - started < 5s) ctx_.run_for(5ms);
    EXPECT_TRUE(outcome) << "the loop waited on a descriptor that will never speak";
    // Ends the loop either way: the ticker it waits on lives in this scope.
    stop_.cancel();
    while (!outcome && Clock::now() - started < 10s) ctx_.run_for(5ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reason, helper_protocol::StopReason::ReadError);
    const helper_protocol::Counters c = loop_->counters();
    EXPECT_EQ(c.packets_read, 1u);
    EXPECT_EQ(c.read_errors, 1u);
}

TEST_F(ReadLoop, AStopEndsTheLoopWithTheTriggerOfTheCell) {
    stop_.cancel();
    cell_.store(StopTrigger::PipeClosed);
    const Outcome outcome = read_until_end();
    EXPECT_EQ(outcome.reason, helper_protocol::StopReason::SupervisorGone);
    EXPECT_FALSE(outcome.error);
}

// The router's channel is full and nobody takes from it: the agent pushes
// back. The loop blocks in a batch's send; a stop then ends the wait
// without losing the batch, the rest of the frames still become rows, and
// a later flush delivers every one of them.
class ReadLoopUnderBackPressure : public ReadLoop {
  protected:
    void SetUp() override {
        capacity_ = 64;
        ReadLoop::SetUp();
        // The schemas went out; now fill the channel.
        while (rx_->try_receive()) {
        }
        for (std::size_t i = 0; i < capacity_; ++i) {
            trace::IpcMessage filler = trace::TraceSegmentEnd{1};
            ASSERT_TRUE(run_until_done(ctx_, source_->send_message(std::move(filler))));
        }
    }

    // Packet rows of every batch queued in the channel now.
    std::uint64_t packet_rows_received() {
        std::uint64_t rows = 0;
        while (auto message = rx_->try_receive()) {
            const auto* batch = std::get_if<trace::TraceEventBatch>(&message->msg);
            if (batch != nullptr && batch->event_name == "t/packets") rows += batch->num_rows;
        }
        return rows;
    }
};

TEST_F(ReadLoopUnderBackPressure, AStopKeepsTheBatchItCutAndEveryFrameBecomesARow) {
    constexpr std::uint64_t kFrames = 300;  // one full batch of 256 and 44 more
    for (std::uint64_t i = 0; i < kFrames; ++i) pcap_.reads.push_back(udp_frame(1700000000));
    pcap_.stat_answers = {pcap_stat{20, 7, 0}};
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);

    async::Interval ticker(ctx_.get_executor(), std::chrono::hours(1), async::MissedTicks::Burst);
    // The first tick is spent: the loop goes straight to the frames.
    ASSERT_TRUE(ticker.poll_tick());
    std::optional<Outcome> outcome;
    spawn_read_loop(ticker, outcome);
    for (int i = 0; i < 20; ++i) ctx_.run_for(5ms);
    ASSERT_FALSE(outcome) << "the loop should wait for room";

    // Blocked: the stall shows while it lasts, and the keeper writes the
    // status line the loop cannot, with fresh kernel statistics.
    const helper_protocol::Counters blocked = loop_->counters();
    EXPECT_EQ(blocked.packets_read, 256u);
    EXPECT_GT(blocked.decode_stall_ns, 50'000'000u);
    EXPECT_GT(blocked.emit_stall_ns, 50'000'000u);
    EXPECT_FALSE(loop_->keep_status_cadence(std::chrono::hours(1))) << "not a whole period yet";
    EXPECT_TRUE(loop_->keep_status_cadence(std::chrono::milliseconds(10)));
    EXPECT_EQ(loop_->counters().kernel_drops, 7u);
    EXPECT_EQ(loop_->counters().kernel_stats_errors, 0u);

    stop_.cancel();
    const auto asked = Clock::now();
    while (!outcome && Clock::now() - asked < 5s) ctx_.run_for(5ms);
    ASSERT_TRUE(outcome);
    EXPECT_LT(Clock::now() - asked, 1s) << "the stop is prompt";
    EXPECT_EQ(outcome->reason, helper_protocol::StopReason::Signal);
    // The loop is no longer in its work: no keeper line.
    EXPECT_FALSE(loop_->keep_status_cadence(std::chrono::milliseconds(0)));

    const helper_protocol::Counters c = loop_->counters();
    EXPECT_EQ(c.packets_read, kFrames);
    EXPECT_EQ(c.packets_emitted, kFrames);
    EXPECT_EQ(c.emit_errors, 0u);
    EXPECT_EQ(c.flush_errors, 0u);

    // The final flush, with room again: the kept batch first, then the rest.
    EXPECT_EQ(packet_rows_received(), 0u);
    ASSERT_TRUE(run_until_done(ctx_, source_->flush()));
    EXPECT_EQ(packet_rows_received(), kFrames);
}

}  // namespace

namespace {

// Packet batches queued in the router's channel now, as their row counts.
std::vector<std::uint32_t> packet_batches(async::Receiver<trace::IpcMessageWithId>& rx) {
    std::vector<std::uint32_t> rows;
    while (auto message = rx.try_receive()) {
        const auto* batch = std::get_if<trace::TraceEventBatch>(&message->msg);
        if (batch != nullptr && batch->event_name == "t/packets") rows.push_back(batch->num_rows);
    }
    return rows;
}

// Frames that come one at a time, `gap` apart, as immediate mode hands
// them over: each is its own read batch.
class ReadLoopPaced : public ReadLoop {
  protected:
    ReadLoopPaced() { block_ring_ = false; }

    void start(int frames, std::chrono::milliseconds gap) {
        while (rx_->try_receive()) {
        }
        // Readable for good: every turn reads, most find nothing.
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);
        ticker_.emplace(ctx_.get_executor(), std::chrono::hours(1), async::MissedTicks::Burst);
        ASSERT_TRUE(ticker_->poll_tick());
        spawn_read_loop(*ticker_, outcome_);
        for (int i = 0; i < frames; ++i) {
            auto timer = std::make_shared<asio::steady_timer>(ctx_, gap * i);
            timer->async_wait(
                [this, timer](std::error_code) { pcap_.reads.push_back(udp_frame(1700000000)); });
        }
    }
    // Runs the loop one handler at a time until `frames` frames are read.
    void run_until_read(std::uint64_t frames) {
        const auto until = Clock::now() + 10s;
        while (loop_->counters().packets_read < frames && Clock::now() < until)
            ctx_.run_one_for(10ms);
        ASSERT_EQ(loop_->counters().packets_read, frames);
    }
    void finish() {
        stop_.cancel();
        const auto until = Clock::now() + 5s;
        while (!outcome_ && Clock::now() < until) ctx_.run_for(5ms);
        ASSERT_TRUE(outcome_);
    }

    std::optional<async::Interval> ticker_;
    std::optional<Outcome> outcome_;
};

// Rows of reads close together leave as one batch once the first of them
// has waited the loop's gathering time, not one batch per read.
TEST_F(ReadLoopPaced, RowsOfSeveralReadsLeaveAsOneBatch) {
    start(4, 1ms);
    run_until_read(4);
    EXPECT_TRUE(packet_batches(*rx_).empty()) << "no flush before the rows have waited";
    for (int i = 0; i < 40; ++i) ctx_.run_for(5ms);
    EXPECT_EQ(packet_batches(*rx_), std::vector<std::uint32_t>{4});
    finish();
}

// A link that never falls quiet still gets its rows out once they have
// waited, in batches of that wait's worth.
TEST_F(ReadLoopPaced, RowsOfALinkThatNeverFallsQuietLeaveWithinTheirWait) {
    constexpr int kFrames = 100;
    start(kFrames, 1ms);
    run_until_read(kFrames);
    for (int i = 0; i < 20; ++i) ctx_.run_for(5ms);
    const auto batches = packet_batches(*rx_);
    ASSERT_GE(batches.size(), 2u);
    // Every batch left within the wait (40 frames at this pace, with slack
    // for a loaded machine), not at a buffer's fill (256).
    const auto most = static_cast<std::uint32_t>((Loop::kRowsWait + 15ms) / 1ms);
    for (const std::uint32_t n : batches) EXPECT_LE(n, most);
    std::uint32_t rows = 0;
    for (auto n : batches) rows += n;
    EXPECT_EQ(rows, static_cast<std::uint32_t>(kFrames));
    finish();
}

}  // namespace

namespace {

// The block ring hands frames over a block at a time, each block its own
// read that leaves the capture quiet; the rows of blocks read within the
// wait still leave as one batch, once the first of them has waited.
class ReadLoopBlocks : public ReadLoopPaced {
  protected:
    ReadLoopBlocks() { block_ring_ = true; }
};

TEST_F(ReadLoopBlocks, BlocksReadWithinTheWaitLeaveAsOneBatch) {
    const auto began = Clock::now();
    start(3, 10ms);
    run_until_read(3);
    std::vector<std::uint32_t> batches;
    const auto until = Clock::now() + 5s;
    while (batches.empty() && Clock::now() < until) {
        ctx_.run_one_for(5ms);
        batches = packet_batches(*rx_);
    }
    const auto waited = Clock::now() - began;
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{3}));
    EXPECT_GE(waited, Loop::kRowsWait);
    // Promised within the wait; a loaded machine may add as much again.
    EXPECT_LT(waited, Loop::kRowsWait + 20ms + 200ms);
    finish();
}

// Frames that come `gap` apart, each readable only until it is read, as
// the ring hands over a block once its timeout runs out.
class ReadLoopQuiet : public ReadLoopBlocks {
  protected:
    void start_quiet(int frames, std::chrono::milliseconds gap) {
        pcap_.drain_fd = fds_[0];
        ticker_.emplace(ctx_.get_executor(), std::chrono::hours(1), async::MissedTicks::Burst);
        ASSERT_TRUE(ticker_->poll_tick());
        spawn_read_loop(*ticker_, outcome_);
        for (int i = 0; i < frames; ++i) {
            auto timer = std::make_shared<asio::steady_timer>(ctx_, gap * i);
            timer->async_wait([this, timer](std::error_code) {
                pcap_.reads.push_back(udp_frame(1700000000));
                ASSERT_EQ(::write(fds_[1], "x", 1), 1);
            });
        }
    }
    // Packet batches as they come, until `count` or 5 s; with whether every
    // one was marked flushed.
    std::vector<std::uint32_t> batches_until(std::size_t count, bool& all_flushed) {
        std::vector<std::uint32_t> batches;
        all_flushed = true;
        const auto until = Clock::now() + 5s;
        while (batches.size() < count && Clock::now() < until) {
            ctx_.run_one_for(5ms);
            while (auto message = rx_->try_receive()) {
                const auto* batch = std::get_if<trace::TraceEventBatch>(&message->msg);
                if (batch == nullptr || batch->event_name != "t/packets") continue;
                batches.push_back(batch->num_rows);
                all_flushed = all_flushed && message->flushed;
            }
        }
        return batches;
    }
};

// Rows leave with the first read that finds them due, that read's frames
// included, so the ring's next block joins them without a wake-up of the
// loop's own.
TEST_F(ReadLoopQuiet, DueRowsLeaveWithTheReadThatFindsThem) {
    start_quiet(2, std::chrono::duration_cast<std::chrono::milliseconds>(Loop::kRowsWait + 5ms));
    run_until_read(2);
    bool all_flushed = false;
    EXPECT_EQ(batches_until(1, all_flushed), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(all_flushed) << "a batch the loop flushed is marked so";
    finish();
}

// Rows that no wake-up of the capture follows leave by the flush timer,
// kFlushFallback after they were due.
TEST_F(ReadLoopQuiet, RowsNoReadFollowsLeaveByTheTimer) {
    start_quiet(1, 0ms);
    run_until_read(1);
    const auto read_at = Clock::now();
    bool all_flushed = false;
    const auto batches = batches_until(1, all_flushed);
    const auto waited = Clock::now() - read_at;
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{1}));
    EXPECT_GE(waited, Loop::kRowsWait + Loop::kFlushFallback - 5ms);
    // A loaded machine may add to the promise, not take from it.
    EXPECT_LT(waited, Loop::kRowsWait + Loop::kFlushFallback + 200ms);
    finish();
}

// The final drain's capture part over a descriptor that is readable only
// while frames wait. `at_stop` frames are ready when it begins; `later`
// frames come 20 ms into it, as a block the kernel hands over once its
// timeout runs out.
struct DrainCase {
    std::string name;
    bool block_ring;
    int at_stop;
    int later;
    // Frames the drain must read: in the block ring the later ones are the
    // block still open at the stop, and are owed; in immediate mode they
    // came after the stop.
    std::uint64_t read;
};

class FinalDrain : public ReadLoop, public ::testing::WithParamInterface<DrainCase> {
  protected:
    FinalDrain() { block_ring_ = GetParam().block_ring; }
};

TEST_P(FinalDrain, ReadsEveryFrameTheKernelHeldAtTheStop) {
    const DrainCase& c = GetParam();
    pcap_.drain_fd = fds_[0];
    for (int i = 0; i < c.at_stop; ++i) pcap_.reads.push_back(udp_frame(1700000000));
    if (c.at_stop > 0) {
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    }
    asio::steady_timer later(ctx_, 20ms);
    later.async_wait([&](std::error_code) {
        for (int i = 0; i < c.later; ++i) pcap_.reads.push_back(udp_frame(1700000000));
        if (c.later > 0) {
            ASSERT_EQ(::write(fds_[1], "x", 1), 1);
        }
    });
    const auto began = Clock::now();
    run_until_done(ctx_, loop_->drain_capture());
    const auto took = Clock::now() - began;
    const helper_protocol::Counters counters = loop_->counters();
    EXPECT_EQ(counters.packets_read, c.read);
    EXPECT_EQ(counters.packets_emitted, c.read);
    EXPECT_EQ(counters.read_errors, 0u);
    EXPECT_EQ(counters.drain_abandoned, 0u);
    // It ends on a quiet descriptor, well within the drain's deadline.
    EXPECT_LT(took, Loop::kCaptureDrainDeadline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalDrain,
    ::testing::Values(DrainCase{"BlockRingWaitsForTheBlockOpenAtTheStop", true, 2, 1, 3},
                      DrainCase{"BlockRingTakesABlockHandedOverDuringTheDrain", true, 0, 2, 2},
                      DrainCase{"BlockRingWithNothingWaiting", true, 0, 0, 0},
                      DrainCase{"BlockRingWithNothingOpen", true, 2, 0, 2},
                      DrainCase{"ImmediateModeEndsOnceTheReadyFramesAreRead", false, 2, 1, 2}),
    [](const ::testing::TestParamInfo<DrainCase>& param) { return param.param.name; });

// The keeper writes the lines of a loop blocked in its work once a whole
// stats period has passed without one, each with fresh kernel statistics,
// and nothing once the loop has ended.
TEST_F(ReadLoopUnderBackPressure, TheKeeperWritesTheLinesOfABlockedLoopOnlyWhileItIsBlocked) {
    struct Case {
        std::chrono::milliseconds period;
        bool lines_while_blocked;
    };
    for (const Case c : {Case{40ms, true}, Case{std::chrono::hours(1), false}}) {
        SCOPED_TRACE(c.period.count());
        TearDown();
        pcap_ = FakePcap{};
        stop_ = async::CancellationToken{};
        SetUp();
        for (int i = 0; i < 300; ++i) pcap_.reads.push_back(udp_frame(1700000000));
        for (int i = 0; i < 100; ++i) pcap_.stat_answers.push_back(pcap_stat{20, 7, 0});
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);

        async::Interval ticker(ctx_.get_executor(), c.period, async::MissedTicks::Burst);
        ASSERT_TRUE(ticker.poll_tick());
        std::optional<Outcome> outcome;
        spawn_read_loop(ticker, outcome);
        const int stats_before = pcap_.stats_calls;
        for (int i = 0; i < 40; ++i) ctx_.run_for(5ms);
        ASSERT_FALSE(outcome) << "the loop should wait for room";
        const int while_blocked = pcap_.stats_calls - stats_before;
        if (c.lines_while_blocked) {
            // 200 ms blocked: about five lines; a loaded machine may run late.
            EXPECT_GE(while_blocked, 2);
            EXPECT_EQ(loop_->counters().kernel_drops, 7u);
        } else {
            EXPECT_EQ(while_blocked, 0);
        }

        stop_.cancel();
        const auto asked = Clock::now();
        while (!outcome && Clock::now() - asked < 5s) ctx_.run_for(5ms);
        ASSERT_TRUE(outcome);
        const int at_end = pcap_.stats_calls;
        for (int i = 0; i < 30; ++i) ctx_.run_for(5ms);
        EXPECT_EQ(pcap_.stats_calls, at_end) << "a line after the loop ended";
    }
}

}  // namespace
