// Rows too large for the SDK's roads: a batch column holds at most
// 2^31 - 2 bytes, a row cell at most 2^32 - 1. Such a row is refused with
// its own text; the rows before it are never lost, and it is not counted
// as emitted.

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "native/decoder_core.hpp"
#include "support/fake_sdk.hpp"
#include "support/frame_bytes.hpp"

namespace tavro::native {
namespace {

using sdk_sink::test_support::FakeSdk;
using ::testing::HasSubstr;

// Read-only zero pages that are never touched beyond the headers the
// dissector reads, so gigabytes cost no memory.
class HugeFrame {
  public:
    explicit HugeFrame(std::size_t size) : size_(size) {
        void* p =
            ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    HugeFrame(const HugeFrame&) = delete;
    HugeFrame& operator=(const HugeFrame&) = delete;
    ~HugeFrame() {
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    bool ok() const { return data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    std::size_t size_;
    const std::uint8_t* data_ = nullptr;
};

class OversizedRowTest : public ::testing::Test {
  protected:
    void SetUp() override { FakeSdk::get().reset(); }
    void TearDown() override { FakeSdk::get().reset(); }

    static std::unique_ptr<DecoderCore> core(std::optional<std::uint32_t> stored_frame_bytes) {
        decode::DecoderOptions options{"capture", stored_frame_bytes, true};
        auto sink = sdk_sink::SdkAbiSink::acquire_source(sdk_sink::test_support::locate_fake,
                                                         sdk_sink::test_support::fake_py_source());
        return std::make_unique<DecoderCore>(SdkPacketDecoder(options, std::move(sink.value())),
                                             std::nullopt);
    }

    static std::vector<std::uint8_t> udp_frame() {
        test_support::FrameBytes frame;
        frame.ethernet(0x0800).ipv4(17, test_support::kHostA, test_support::kHostB, 8).udp(1, 2, 8);
        return frame.bytes();
    }

    static Status push(DecoderCore& c, std::span<const std::uint8_t> bytes, std::int64_t t) {
        return c.push_frame(dissect::LinkType::ethernet(),
                            dissect::CapturedFrame{bytes, t, std::nullopt,
                                                   static_cast<std::uint32_t>(std::min<std::size_t>(
                                                       bytes.size(), 0xffffffffu))});
    }
};

TEST_F(OversizedRowTest, AFrameColumnPastItsLimitSendsTheRowsBeforeAndRefusesTheRow) {
    HugeFrame huge(std::size_t{1} << 31);  // 2^31 bytes, one past 2^31 - 1
    ASSERT_TRUE(huge.ok());
    auto c = core(std::nullopt);
    const auto frame = udp_frame();
    for (std::int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(push(*c, frame, t));

    // Exactly 2^31 - 1 bytes: one more than a column holds.
    Status refused = push(*c, huge.bytes().first((std::size_t{1} << 31) - 1), 4);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("emit('capture/packets'): row too large for one Arrow batch: a text or "
                          "bytes column holds at most 2147483646 bytes"));
    EXPECT_THAT(refused.error().to_string(), HasSubstr("frame 2147483647 bytes"));
    // The three rows before went out in a batch of their own.
    ASSERT_EQ(FakeSdk::get().batches.size(), 2u);  // the probe, then them
    EXPECT_EQ(FakeSdk::get().batches[1]->num_rows(), 3);
    const auto m = c->metrics()->snapshot();
    EXPECT_EQ(m.packets_received, 4u);
    EXPECT_EQ(m.packets_emitted, 3u);
    EXPECT_EQ(m.emit_errors, 1u);

    // The decoder goes on; the refused row is nowhere.
    ASSERT_TRUE(push(*c, frame, 5));
    ASSERT_TRUE(c->flush());
    ASSERT_EQ(FakeSdk::get().batches.size(), 3u);
    const auto& times =
        static_cast<const arrow::TimestampArray&>(*FakeSdk::get().batches[2]->column(0));
    ASSERT_EQ(times.length(), 1);
    EXPECT_EQ(times.Value(0), 5);
}

TEST_F(OversizedRowTest, RowsUpToTheLimitFillABatchAndTheNextStartsAnother) {
    // A decoder whose batch has a 1000-byte limit shows the boundary
    // without gigabytes of frames.
    decode::DecoderOptions options{"capture", std::nullopt, true};
    auto sink = sdk_sink::SdkAbiSink::acquire_source(sdk_sink::test_support::locate_fake,
                                                     sdk_sink::test_support::fake_py_source());
    SdkPacketDecoder decoder(options, std::move(sink.value()));
    ASSERT_TRUE(decoder.register_schemas_now());
    sdk_sink::PacketBatch* batch = decoder.pkt_event()->batch();
    ASSERT_NE(batch, nullptr);
    batch->set_byte_limit(1000);

    const auto push_now = [&](std::size_t n, std::int64_t t) {
        const std::vector<std::uint8_t> bytes(n, 0);
        return decoder.push_frame_now(
            dissect::LinkType::ethernet(),
            dissect::CapturedFrame{bytes, t, std::nullopt, static_cast<std::uint32_t>(n)});
    };
    ASSERT_TRUE(push_now(300, 1));
    ASSERT_TRUE(push_now(300, 2));
    ASSERT_TRUE(push_now(300, 3));
    ASSERT_TRUE(push_now(100, 4));  // exactly 1000 bytes: still fits
    EXPECT_EQ(batch->pending(), 4u);
    EXPECT_EQ(FakeSdk::get().batches.size(), 1u);
    ASSERT_TRUE(push_now(1, 5));  // one byte over: the four go first
    ASSERT_EQ(FakeSdk::get().batches.size(), 2u);
    EXPECT_EQ(FakeSdk::get().batches[1]->num_rows(), 4);
    EXPECT_EQ(batch->pending(), 1u);
    Status refused = push_now(1001, 6);  // fits no batch: the one before goes, then refusal
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("at most 1000 bytes"));
    ASSERT_EQ(FakeSdk::get().batches.size(), 3u);
    EXPECT_EQ(FakeSdk::get().batches[2]->num_rows(), 1);
    EXPECT_EQ(batch->pending(), 0u);
    EXPECT_EQ(decoder.metrics()->packets_emitted.load(), 5u);
}

TEST_F(OversizedRowTest, AFrameOver4GiBIsRefusedOnTheRowRoad) {
    sdk_sink::test_support::set_fake_optional_slots(true, false);  // no batch slot: row by row
    const std::size_t size = (std::size_t{1} << 32) + 10;
    HugeFrame huge(size);
    ASSERT_TRUE(huge.ok());
    auto c = core(std::nullopt);
    ASSERT_TRUE(push(*c, udp_frame(), 1));
    ASSERT_EQ(FakeSdk::get().rows.size(), 1u);

    Status refused = push(*c, huge.bytes(), 2);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("emit('capture/packets'): column 30 holds 4294967306 bytes, more than "
                          "the 4294967295 one row cell carries"));
    EXPECT_EQ(FakeSdk::get().rows.size(), 1u);  // nothing cut to 10 bytes went out
    EXPECT_EQ(c->metrics()->packets_emitted.load(), 1u);

    // With a cap on the stored bytes the same frame is a usual row.
    auto capped = core(64);
    ASSERT_TRUE(push(*capped, huge.bytes(), 3));
    ASSERT_EQ(FakeSdk::get().rows.size(), 2u);
}

}  // namespace
}  // namespace tavro::native
