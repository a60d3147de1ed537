// The Arrow IPC streams the SDK receives from the packet batch road, on
// every corpus capture, are byte for byte those of Arrow's builders for the
// same rows (builder_packet_batch, the reference).

#include <arrow/record_batch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture_file/capture_reader.hpp"
#include "decode/packet_schema.hpp"
#include "dissect/dissect.hpp"
#include "native/builder_packet_batch.hpp"
#include "native/decoder_core.hpp"
#include "support/corpus.hpp"
#include "support/fake_sdk.hpp"

namespace tavro::native {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A function-local static, so the C callback (which gets no test object) and the fixture share one
// list; it is cleared in SetUp, in TearDown and before each capture file, so it only ever holds
// the current file's streams.
std::vector<Bytes>& recorded() {
    static std::vector<Bytes> streams;
    return streams;
}

// Installed as the fake SDK's evt_log_batch slot: it copies each IPC stream it is handed, in call
// order, ignores the first argument and returns 0, so every send counts as accepted.
extern "C" std::int32_t record_stream(void*, const std::uint8_t* ipc, std::size_t len) {
    recorded().emplace_back(ipc, ipc + len);
    return 0;
}

using tavro::test_support::corpus_captures;
using tavro::test_support::file_bytes;

// One option set per instance; stored_frame_bytes caps the bytes kept of each frame (nullopt keeps
// whole frames), and log_frames decides whether a frame is stored at all.
struct Variant {
    const char* name;
    std::optional<std::uint32_t> stored_frame_bytes;
    bool log_frames;
    bool long_iface;  // a long interface name on every frame, past the reservation
};

// Where two streams first differ, for the failure message.
std::string first_difference(const Bytes& a, const Bytes& b) {
    // Both ranges carry their ends, so the scan stops at the shorter stream; for streams of 10 and
    // 12 bytes equal through 10, the reported byte is 10.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at byte " + std::to_string(ia - a.begin());
}

class BatchStreamCorpus : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override {
        sdk_sink::test_support::FakeSdk::get().reset();
        sdk_sink::test_support::fake_table().evt_log_batch = record_stream;
        recorded().clear();
    }
    void TearDown() override {
        sdk_sink::test_support::FakeSdk::get().reset();
        recorded().clear();
    }
};

// For each corpus file, the same frames go through DecoderCore into the fake SDK and through
// BuilderPacketBatch, and the two lists of streams must match one for one.
TEST_P(BatchStreamCorpus, StreamsMatchTheBuilders) {
    const Variant v = GetParam();
    TAVRO_REQUIRE_CORPUS();
    const auto files = corpus_captures();
    ASSERT_FALSE(files.empty()) << "no captures in " << TAVRO_CORPUS_DIR;
    std::size_t total_frames = 0;
    std::size_t full_batches = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        recorded().clear();
        decode::DecoderOptions options{"capture", v.stored_frame_bytes, v.log_frames};
        auto sink = sdk_sink::SdkAbiSink::acquire_source(sdk_sink::test_support::locate_fake,
                                                         sdk_sink::test_support::fake_py_source());
        ASSERT_TRUE(sink);
        DecoderCore core(SdkPacketDecoder(options, std::move(*sink)), std::nullopt);
        ASSERT_TRUE(core.register_schemas());

        // The reference: the probe, then the builders' batches of the same rows.
        std::vector<Bytes> expected;
        // The reference's first stream is an empty batch of the batch schema, standing for the
        // probe the core sends when it registers its schemas.
        const auto schema = sdk_sink::packet_batch_schema(*decode::build_packet_schema());
        expected.push_back(
            test_support::builder_stream(*arrow::RecordBatch::MakeEmpty(schema).ValueOrDie())
                .value());
        test_support::BuilderPacketBatch reference(schema);
        const auto send_reference = [&] {
            if (reference.pending() == 0) return;
            auto batch = reference.take_batch();
            ASSERT_TRUE(batch) << batch.error().to_string();
            expected.push_back(test_support::builder_stream(**batch).value());
        };

        auto reader = capture_file::CaptureReader::from_bytes(kReaderCapacity, file_bytes(file));
        ASSERT_TRUE(reader) << reader.error().to_string();
        std::uint64_t n = 0;
        for (;;) {
            auto next = reader->next_frame();
            // A reader error or the end of input both stop here; frames already pushed are still
            // flushed and compared.
            if (!next || !*next) break;  // a broken tail ends the comparison there
            const capture_file::ReaderFrame& rf = **next;
            ++n;
            std::string long_name;
            std::optional<std::string_view> iface = rf.interface_name;
            if (v.long_iface) {
                // Lengths cycle from 300 to 306 bytes (frame 1 gets 301, frame 7 gets 300), so 256
                // rows hold about 77,000 bytes of names, far beyond the builder's 6144-byte text
                // reservation.
                long_name = std::string(300 + n % 7, 'i');
                iface = long_name;
            }
            // Frames without a timestamp get 42 on both paths, so the time column still matches.
            const dissect::CapturedFrame frame{rf.bytes, rf.time_ns.value_or(42), iface,
                                               rf.orig_len};
            ASSERT_TRUE(core.push_frame(rf.link, frame));

            dissect::DissectedPacket packet = dissect::dissect(rf.link, frame);
            packet.frame_no = n;
            decode::StoredFrame stored;
            if (v.log_frames) {
                // With a cap of 256, a 1514-byte frame keeps its first 256 bytes; ~0u stands for
                // no cap. When log_frames is false, stored stays empty and the frame column is
                // null.
                stored = rf.bytes.first(
                    std::min<std::size_t>(rf.bytes.size(), v.stored_frame_bytes.value_or(~0u)));
            }
            reference.append_packet(frame.time_ns, packet, stored);
            // The reference sends at kRows (256) rows, which mirrors a full batch on the core's
            // side.
            if (reference.pending() == test_support::BuilderPacketBatch::kRows) {
                send_reference();
                ++full_batches;
            }
        }
        ASSERT_TRUE(core.flush());
        // Sends the rows left after the last full batch; it returns at once when there are none.
        send_reference();
        total_frames += n;

        // The counts are compared first, so the loop below never indexes past the recorded
        // streams.
        ASSERT_EQ(recorded().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(recorded()[i] == expected[i])
                << "stream " << i << ": " << first_difference(recorded()[i], expected[i]);
        }
    }
    // The corpus holds some 650 frames, enough for full batches too.
    EXPECT_GT(total_frames, 600u);
    // This proves that at least one file reached 256 rows, so streams from full batches were
    // compared and not only those from flushes.
    EXPECT_GT(full_batches, 0u);
}

// The last argument names each instance after Variant::name.
INSTANTIATE_TEST_SUITE_P(
    Options, BatchStreamCorpus,
    ::testing::Values(Variant{"stored_256", 256, true, false},
                      Variant{"whole_frames", std::nullopt, true, false},
                      Variant{"no_frames", 256, false, false},
                      Variant{"long_iface_whole_frames", std::nullopt, true, true}),
    [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavro::native
