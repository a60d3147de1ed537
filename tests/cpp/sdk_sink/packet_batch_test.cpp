/*
 * Tests the batched packet path of SdkAbiSink against the fake SDK. Registering a packet event
 * sends one empty probe batch. Rows then collect in the event's PacketBatch and go out as a
 * RecordBatch every 256 rows, and flush sends the remainder before calling evt_flush. The tests
 * also cover the batch schema, the row-by-row fallback when evt_log_batch is absent, what a failed
 * send does to pending rows, and the order in which a decoder releases its source and events.
 * FakeSdk is one shared object that records every call, so each test depends on the reset in
 * SetUp.
 */
#include "sdk_sink/packet_batch.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/packet_decoder.hpp"
#include "decode/packet_schema.hpp"
#include "sdk_sink/sdk_abi_sink.hpp"
#include "support/fake_sdk.hpp"
#include "support/frame_bytes.hpp"
#include "support/log_capture.hpp"
#include "trace/event_metadata.hpp"

namespace tavro::sdk_sink {
namespace {

using test_support::FakeSdk;
using ::testing::ElementsAre;

class PacketBatchTest : public ::testing::Test {
  protected:
    // Resetting on both sides keeps batches, rows, calls and failures recorded by one test out of
    // the next.
    void SetUp() override { FakeSdk::get().reset(); }
    void TearDown() override { FakeSdk::get().reset(); }
    static FakeSdk& sdk() { return FakeSdk::get(); }

    // Acquires a sink wired to the fake ABI table through the fake locator and Python source;
    // callers assume this succeeds.
    static SdkAbiSink sink() {
        return std::move(
            SdkAbiSink::acquire_source(test_support::locate_fake, test_support::fake_py_source())
                .value());
    }
};

// Odd frame numbers leave iface, src_port and info unset, so those cells are null; even ones fill
// them. For example, n = 4 gives iface "eth1", src_port 4 and info "row 4". Every packet is marked
// truncated with orig_len 100 and cap_len 64.
dissect::DissectedPacket packet(std::uint64_t n) {
    dissect::DissectedPacket p;
    p.frame_no = n;
    p.link_type = 1;
    p.orig_len = 100;
    p.cap_len = 64;
    p.truncated = true;
    p.proto = "UDP";
    if (n % 2 == 0) {
        p.iface = "eth" + std::to_string(n % 3);
        p.src_port = static_cast<std::uint16_t>(n);
        p.info = dissect::InfoText("row " + std::to_string(n));
    }
    return p;
}

// Rows are sent in groups of 256: after 255 rows only the probe exists, and the 256th row triggers
// the send. Rows 257 to 300 make 44 pending rows, which flush sends as a third batch.
TEST_F(PacketBatchTest, BatchesOf256AndTheRestOnFlush) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    ASSERT_NE(e->batch(), nullptr);
    // Registering a packet event sends a zero-row probe batch first, so real batches start at
    // index 1.
    ASSERT_EQ(sdk().batches.size(), 1u);  // the probe
    EXPECT_EQ(sdk().batches[0]->num_rows(), 0);

    const std::vector<std::uint8_t> frame(64, 0xab);
    for (std::uint64_t n = 1; n <= 255; ++n) {
        // Only odd rows carry a stored frame: 64 bytes of 0xab.
        ASSERT_TRUE(s.emit_pkt_row_now(*e, static_cast<std::int64_t>(n), packet(n),
                                       n % 2 ? decode::StoredFrame(frame) : std::nullopt));
    }
    EXPECT_EQ(sdk().batches.size(), 1u);
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 256, packet(256), std::nullopt));
    ASSERT_EQ(sdk().batches.size(), 2u);
    EXPECT_EQ(sdk().batches[1]->num_rows(), 256);
    for (std::uint64_t n = 257; n <= 300; ++n)
        ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(n), std::nullopt));
    // Clearing the call log leaves only the calls made by flush to compare.
    sdk().calls.clear();
    ASSERT_TRUE(s.flush_now(*e));
    EXPECT_THAT(sdk().calls, ElementsAre("evt_log_batch", "evt_flush"));
    ASSERT_EQ(sdk().batches.size(), 3u);
    EXPECT_EQ(sdk().batches[2]->num_rows(), 44);
    // Nothing pending: only the flush call.
    sdk().calls.clear();
    // With nothing pending, flush skips evt_log_batch entirely.
    ASSERT_TRUE(s.flush_now(*e));
    EXPECT_THAT(sdk().calls, ElementsAre("evt_flush"));

    // The first batch, row by row, in arrival order.
    const arrow::RecordBatch& b = *sdk().batches[1];
    const auto frame_no =
        std::static_pointer_cast<arrow::UInt64Array>(b.GetColumnByName("frame_no"));
    const auto iface = std::static_pointer_cast<arrow::StringArray>(b.GetColumnByName("iface"));
    const auto port = std::static_pointer_cast<arrow::UInt16Array>(b.GetColumnByName("src_port"));
    const auto info = std::static_pointer_cast<arrow::StringArray>(b.GetColumnByName("info"));
    const auto frames = std::static_pointer_cast<arrow::BinaryArray>(b.GetColumnByName("frame"));
    const auto time = std::static_pointer_cast<arrow::TimestampArray>(b.GetColumnByName("time_ns"));
    // Row i must hold frame_no i + 1 and time i + 1, which shows that rows keep their arrival
    // order inside a batch.
    for (std::int64_t i = 0; i < 256; ++i) {
        const std::uint64_t n = static_cast<std::uint64_t>(i) + 1;
        SCOPED_TRACE(n);
        EXPECT_EQ(frame_no->Value(i), n);
        EXPECT_EQ(time->Value(i), static_cast<std::int64_t>(n));
        if (n % 2 == 0) {
            EXPECT_EQ(iface->GetString(i), "eth" + std::to_string(n % 3));
            EXPECT_EQ(port->Value(i), n);
            EXPECT_EQ(info->GetString(i), "row " + std::to_string(n));
        } else {
            EXPECT_TRUE(iface->IsNull(i));
            EXPECT_TRUE(port->IsNull(i));
            EXPECT_TRUE(info->IsNull(i));
        }
        // The frame cell is null exactly for even rows, because those were emitted with
        // std::nullopt.
        EXPECT_EQ(frames->IsNull(i), n % 2 == 0);
        if (n % 2) {
            EXPECT_EQ(frames->GetString(i), std::string(64, '\xab'));
        }
    }
}

// The batch schema keeps the packet schema's 32 names, types and units. It drops the schema
// metadata, so the event type is absent, and it makes every field except time_ns nullable.
TEST_F(PacketBatchTest, BatchSchemaIsThePacketSchemaNullableWithoutEventType) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(1), std::nullopt));
    ASSERT_TRUE(s.flush_now(*e));
    const arrow::Schema& got = *sdk().batches.back()->schema();
    const auto event = decode::build_packet_schema();
    ASSERT_EQ(got.num_fields(), 32);
    EXPECT_EQ(got.metadata(), nullptr);
    EXPECT_TRUE(got.field(0)->type()->Equals(arrow::timestamp(arrow::TimeUnit::NANO, "UTC")));
    EXPECT_FALSE(got.field(0)->nullable());
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(event->field(i)->name());
        EXPECT_EQ(got.field(i)->name(), event->field(i)->name());
        EXPECT_TRUE(got.field(i)->type()->Equals(event->field(i)->type()));
        if (i > 0) {
            EXPECT_TRUE(got.field(i)->nullable());
        }
        EXPECT_EQ(trace::unit_of_field(*got.field(i)), trace::unit_of_field(*event->field(i)));
    }
    EXPECT_EQ(trace::unit_of_field(*got.GetFieldByName("orig_len")), "B");
}

// When the fake lacks evt_log_batch, the event gets no batch, one info line names the missing
// slot, and each row goes straight to the fake's row list.
TEST_F(PacketBatchTest, WithoutABatchSlotRowsGoOneByOne) {
    tavro::test_support::LogCapture logs("tavro_packet=info");
    test_support::set_fake_optional_slots(true, false);
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->batch(), nullptr);
    EXPECT_EQ(logs.count("emitting packets row-by-row: tavro-sdk ABI slot 'evt_log_batch' is not "
                         "available — the "
                         "installed tavro-sdk predates it; upgrade tavro-sdk"),
              1u);
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(1), std::nullopt));
    EXPECT_EQ(sdk().rows.size(), 1u);
}

// The batch send fails on the 256th row. The error names the event and the 256 rows, and the
// pending rows are dropped rather than kept for a retry. Once the failure is cleared, the same
// event accepts a row and flushes a batch of one.
TEST_F(PacketBatchTest, SendFailuresLoseThePendingRowsAndKeepTheEventUsable) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    sdk().failures["evt_log_batch"] = {1, "store full", false};
    for (std::uint64_t n = 1; n < 256; ++n)
        ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(n), std::nullopt));
    Status failed = s.emit_pkt_row_now(*e, 1, packet(256), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "evt.log_batch('capture/packets', 256 rows): tavro-sdk ABI call failed: store full");
    EXPECT_EQ(e->batch()->pending(), 0u);
    sdk().failures.clear();
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(1), std::nullopt));
    ASSERT_TRUE(s.flush_now(*e));
    EXPECT_EQ(sdk().batches.back()->num_rows(), 1);
}

// An event carrying the packet event type but only two columns registers, gets a batch and accepts
// a row. Building the RecordBatch then fails at flush, so nothing beyond the probe is sent.
TEST_F(PacketBatchTest, AnEventTypedAsPacketsWithOtherColumnsFailsEachSend) {
    arrow::FieldVector fields{
        arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), false),
        arrow::field("frame_no", arrow::uint64())};
    auto schema =
        arrow::schema(fields, trace::schema_metadata_with_event_type(decode::kPacketEventType));
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", schema);
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_NE(e->batch(), nullptr);
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, packet(1), std::nullopt));
    Status failed = s.flush_now(*e);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("build pkt RecordBatch: "));
    EXPECT_EQ(sdk().batches.size(), 1u);  // the probe only
}

// A sink that does nothing at all, to test the decoder's release order.
TEST_F(PacketBatchTest, DecoderReleasesTheSourceBeforeItsEvents) {
    {
        decode::DecoderOptions options{"capture", std::nullopt, true};
        // A decoder that owns the sink registers its schemas, pushes one UDP frame and flushes it
        // as a one-row batch.
        decode::PacketDecoder<SdkAbiSink> decoder(options, sink());
        ASSERT_TRUE(decoder.register_schemas_now());
        tavro::test_support::FrameBytes frame;
        frame.ethernet(0x0800)
            .ipv4(17, tavro::test_support::kHostA, tavro::test_support::kHostB, 8)
            .udp(1, 2, 8);
        dissect::CapturedFrame f{frame.bytes(), 5, std::nullopt,
                                 static_cast<std::uint32_t>(frame.bytes().size())};
        ASSERT_TRUE(decoder.push_frame_now(dissect::LinkType::ethernet(), f));
        ASSERT_TRUE(decoder.flush_now());
        EXPECT_EQ(sdk().batches.back()->num_rows(), 1);
        // Clearing the call log here leaves only the releases made when the decoder is destroyed
        // at the end of the scope: the source first, then its two events.
        sdk().calls.clear();
    }
    // Pending rows are dropped unsent with their event.
    EXPECT_THAT(sdk().calls, ElementsAre("src_release", "evt_release", "evt_release"));
}

}  // namespace
}  // namespace tavro::sdk_sink
