#include "native/decoder_core.hpp"

#include <arrow/record_batch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_sdk.hpp"
#include "support/frame_bytes.hpp"

namespace tavro::native {
namespace {

using sdk_sink::test_support::FakeSdk;

class DecoderCoreTest : public ::testing::Test {
  protected:
    void SetUp() override { FakeSdk::get().reset(); }
    void TearDown() override { FakeSdk::get().reset(); }

    static std::shared_ptr<DecoderCore> core(std::optional<std::string> iface = std::nullopt) {
        decode::DecoderOptions options{"capture", std::nullopt, true};
        auto sink = sdk_sink::SdkAbiSink::acquire_source(sdk_sink::test_support::locate_fake,
                                                         sdk_sink::test_support::fake_py_source());
        return std::make_shared<DecoderCore>(SdkPacketDecoder(options, std::move(sink.value())),
                                             std::move(iface));
    }

    // A little-endian microsecond pcap of `n` UDP frames.
    static std::vector<std::uint8_t> capture(std::size_t n) {
        test_support::FrameBytes b;
        b.le32(0xa1b2c3d4).le16(2).le16(4).le32(0).le32(0).le32(65535).le32(1);
        test_support::FrameBytes frame;
        frame.ethernet(0x0800).ipv4(17, test_support::kHostA, test_support::kHostB, 8).udp(1, 2, 8);
        const auto& f = frame.bytes();
        for (std::size_t i = 0; i < n; ++i) {
            b.le32(1'700'000'000)
                .le32(static_cast<std::uint32_t>(i))
                .le32(static_cast<std::uint32_t>(f.size()));
            b.le32(static_cast<std::uint32_t>(f.size())).raw(f);
        }
        return b.bytes();
    }
};

TEST_F(DecoderCoreTest, ACaptureEndsWithOneStatsRowAndAFlush) {
    auto c = core("en0");
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(300));
    ASSERT_TRUE(reader);
    int checks = 0;
    Result<ContainerCount> count =
        c->decode_container(*reader, false, [&] { return ++checks, false; });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(count->packets, 300u);
    EXPECT_FALSE(count->interrupted);
    EXPECT_EQ(checks, 0);  // fewer than 1024 frames
    EXPECT_EQ(FakeSdk::get().count("evt_flush"), 1u);
    ASSERT_EQ(FakeSdk::get().rows.size(), 1u);  // the stats row; packets went as batches
    EXPECT_EQ(FakeSdk::get().rows[0].cells[0].bytes, "en0");
    std::int64_t rows = 0;
    for (const auto& b : FakeSdk::get().batches) rows += b->num_rows();
    EXPECT_EQ(rows, 300);
}

TEST_F(DecoderCoreTest, SignalsAreCheckedEvery1024FramesAndStopTheLoop) {
    auto c = core();
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(5000));
    ASSERT_TRUE(reader);
    int checks = 0;
    Result<ContainerCount> count =
        c->decode_container(*reader, false, [&] { return ++checks == 2; });
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->interrupted);
    EXPECT_EQ(count->packets, 2048u);
}

// Rows already decoded reach the SDK on every way out before the end of
// input, and the counters agree with what it received; no stats row is
// written for a call that did not finish.
TEST_F(DecoderCoreTest, AnEndedEarlyLoopStillHandsItsRowsToTheSdk) {
    std::vector<std::uint8_t> broken = capture(10);
    // A record header that claims more bytes than a record may hold.
    test_support::FrameBytes tail;
    tail.le32(1'700'000'000).le32(0).le32(0x7fffffff).le32(0x7fffffff);
    broken.insert(broken.end(), tail.bytes().begin(), tail.bytes().end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int interrupt_at;  // signal checks until one raises; 0: never
        bool realtime;
        std::int64_t rows;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"reader error", broken, 0, false, 10, true},
        {"reader error, paced", broken, 0, true, 10, true},
        {"interrupted", capture(3000), 2, false, 2048, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeSdk::get().reset();
        auto c = core();
        auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, k.bytes);
        ASSERT_TRUE(reader);
        int checks = 0;
        Result<ContainerCount> count =
            c->decode_container(*reader, k.realtime, [&] { return ++checks == k.interrupt_at; });
        EXPECT_EQ(count.has_value(), !k.fails);
        std::int64_t rows = 0;
        for (const auto& b : FakeSdk::get().batches) rows += b->num_rows();
        rows += static_cast<std::int64_t>(FakeSdk::get().rows.size());
        EXPECT_EQ(rows, k.rows);
        EXPECT_EQ(c->metrics()->packets_emitted.load(), static_cast<std::uint64_t>(k.rows));
        EXPECT_EQ(c->metrics()->stats_rows_emitted.load(), 0u);
        EXPECT_GE(FakeSdk::get().count("evt_flush"), 1u);
    }
}

TEST_F(DecoderCoreTest, AFailedStatsRowStillLetsThePacketRowsOut) {
    auto c = core();
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(3));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(c->register_schemas());
    FakeSdk::get().failures["evt_log_at"] = {1, "stats refused", false};
    Result<ContainerCount> count = c->decode_container(*reader, false, [] { return false; });
    ASSERT_FALSE(count);
    std::int64_t rows = 0;
    for (const auto& b : FakeSdk::get().batches) rows += b->num_rows();
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(FakeSdk::get().count("evt_flush"), 1u);
}

TEST_F(DecoderCoreTest, TheSignalCheckRunsWithoutTheDecoderLock) {
    auto c = core();
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(2100));
    ASSERT_TRUE(reader);
    // Another thread's call during the check gets the lock at once; were it
    // still held by the loop, it would wait until after the check.
    std::vector<bool> got_lock;
    std::vector<std::future<Status>> others;  // waited for after the loop, never inside it
    Result<ContainerCount> count = c->decode_container(*reader, false, [&] {
        others.push_back(std::async(std::launch::async, [&] { return c->flush(); }));
        got_lock.push_back(others.back().wait_for(std::chrono::seconds(5)) ==
                           std::future_status::ready);
        return false;
    });
    for (auto& other : others) EXPECT_TRUE(other.get());
    ASSERT_TRUE(count);
    EXPECT_EQ(count->packets, 2100u);
    EXPECT_EQ(got_lock, (std::vector<bool>{true, true}));
}

// What another thread's flush found at each read of the byte source after
// the first: the decoder lock free, or not within 5 s.
struct ReadWatch {
    std::vector<bool> got_lock;
    std::vector<std::future<Status>> others;  // waited for after the loop
};

// Serves a capture a few bytes per read, trying a flush at each read.
class WatchedSource final : public capture_file::ByteSource {
  public:
    WatchedSource(std::vector<std::uint8_t> bytes, DecoderCore& core, ReadWatch& watch)
        : bytes_(std::move(bytes)), core_(core), watch_(watch) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (reads_++ > 0) {
            watch_.others.push_back(
                std::async(std::launch::async, [this] { return core_.flush(); }));
            watch_.got_lock.push_back(watch_.others.back().wait_for(std::chrono::seconds(5)) ==
                                      std::future_status::ready);
        }
        const std::size_t n = std::min({out.size(), bytes_.size() - offset_, kChunk});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
        offset_ += n;
        return n;
    }

  private:
    static constexpr std::size_t kChunk = 1000;
    std::vector<std::uint8_t> bytes_;
    DecoderCore& core_;
    ReadWatch& watch_;
    std::size_t offset_ = 0;
    int reads_ = 0;
};

TEST_F(DecoderCoreTest, ReadsOfTheByteSourceRunWithoutTheDecoderLock) {
    auto c = core();
    ReadWatch watch;
    Result<ContainerCount> count = c->decode_source(
        std::make_unique<WatchedSource>(capture(200), *c, watch), false, [] { return false; });
    for (auto& other : watch.others) EXPECT_TRUE(other.get());
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(count->packets, 200u);
    ASSERT_GT(watch.got_lock.size(), 3u);
    EXPECT_EQ(std::count(watch.got_lock.begin(), watch.got_lock.end(), false), 0);
}

// An evt_log_batch that keeps the decoder waiting.
extern "C" std::int32_t slow_log_batch(void*, const std::uint8_t*, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
}

TEST_F(DecoderCoreTest, StallsAreTheSdkCallsOfFullBatches) {
    auto c = core();
    ASSERT_TRUE(c->register_schemas());  // the probe goes to the quick slot
    sdk_sink::test_support::fake_table().evt_log_batch = slow_log_batch;
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(255));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(c->decode_container(*reader, false, [] { return false; }));
    // 255 rows only fill the batch: the one send is the end of input's flush,
    // which is no emit.
    EXPECT_LT(c->metrics()->emit_stall_ns.load(), 20'000'000u);

    auto more = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(300));
    ASSERT_TRUE(more);
    ASSERT_TRUE(c->decode_container(*more, false, [] { return false; }));
    // The 256th row's emit sent the batch and waited for the SDK.
    EXPECT_GE(c->metrics()->emit_stall_ns.load(), 30'000'000u);
    EXPECT_LT(c->metrics()->emit_stall_ns.load(), 2'000'000'000u);
}

TEST_F(DecoderCoreTest, AFailedEndOfInputFlushIsCounted) {
    auto c = core();
    auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, capture(3));
    FakeSdk::get().failures["evt_flush"] = {1, "no", false};
    Result<ContainerCount> count = c->decode_container(*reader, false, [] { return false; });
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().to_string(),
              "evt.flush('capture/packets'): tavro-sdk ABI call failed: no");
    EXPECT_EQ(c->metrics()->flush_errors.load(), 1u);
}

TEST(DecoderLockTest, AnExceptionWhileHeldPoisonsIt) {
    DecoderLock lock;
    ASSERT_TRUE(lock.lock());
    try {
        auto guard = lock.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.poisoned());
    auto again = lock.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "decoder mutex poisoned");
}

// The thread that holds the lock and asks again (an SDK slot calling its
// decoder back) is refused at once rather than waiting on itself; another
// thread waits for it as before.
TEST(DecoderLockTest, TheHolderAskingAgainIsRefusedWhileOthersWait) {
    DecoderLock lock;
    std::optional<DecoderLock::Guard> held;
    {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        held.emplace(std::move(*guard));
    }
    auto again = lock.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), DecoderLock::kReentered);
    EXPECT_FALSE(lock.poisoned());
    std::atomic<bool> taken{false};
    std::thread other([&] {
        auto guard = lock.lock();
        taken.store(static_cast<bool>(guard));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    held.reset();
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(lock.lock());
}

// A fork copies the decoder lock as another thread holds it: the child
// refuses it at once with the reason, never waits for a thread it lacks; a
// lock that was free at the fork works in the child.
TEST(DecoderLockTest, ALockHeldByAnotherThreadAtAForkIsRefusedInTheChild) {
    DecoderLock held;
    DecoderLock free;
    std::promise<void> taken;
    std::promise<void> done;
    std::thread holder([&] {
        auto guard = held.lock();
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a hang ends the child by SIGALRM
        auto refused = held.lock();
        if (refused) ::_exit(1);
        if (refused.error().to_string() != DecoderLock::kInUseAtFork) ::_exit(2);
        if (!free.lock()) ::_exit(3);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    done.set_value();
    holder.join();
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's lock is untouched.
    EXPECT_TRUE(held.lock());
}

}  // namespace
}  // namespace tavro::native
