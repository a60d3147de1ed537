// Classic pcap: both byte orders, microsecond and nanosecond magics, the
// 24-byte-record variant, and the file header's link type.

#include <gtest/gtest.h>

#include "capture_builder.hpp"
#include "capture_reader_harness.hpp"

namespace tavro::capture_file::test_support {
namespace {

// Expected times are seconds * kSec plus the fraction scaled to nanoseconds.
constexpr std::int64_t kSec = 1'000'000'000;

TEST(CaptureReaderPcap, RecordsInEveryVariant) {
    const Bytes a = frame(60, 1), b = frame(1514, 2);
    struct Case {
        const char* name;
        PcapVariant variant;
        bool big_endian;
        std::int64_t frac_scale;  // ns per fraction unit
    };
    // Only the Nanos variant reads the fraction as nanoseconds; the 24-byte-record variant is
    // checked with microseconds, as Micros is.
    const Case cases[] = {
        {"little-endian microseconds", PcapVariant::Micros, false, 1000},
        {"little-endian nanoseconds", PcapVariant::Nanos, false, 1},
        {"big-endian microseconds", PcapVariant::Micros, true, 1000},
        {"big-endian nanoseconds", PcapVariant::Nanos, true, 1},
        {"24-byte records", PcapVariant::Modified, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second record's wire(9000) makes its original length exceed its 1514 captured bytes,
        // so orig_len must be 9000 while the bytes stay 1514. In a microsecond file the first
        // record's 1,700,000,000 s and 123,456 µs give 1,700,000,000,123,456,000 ns.
        PcapFile f({PcapRecord(1'700'000'000, 123'456, a),
                    PcapRecord(1'700'000'001, 999'999, b).wire(9000)},
                   c.variant, c.big_endian);
        const ReadOutcome out = read_capture(f.bytes());
        const std::vector<FrameCopy> want = {
            {1'700'000'000 * kSec + 123'456 * c.frac_scale, a, std::nullopt,
             dissect::LinkType::ethernet(), 60},
            {1'700'000'001 * kSec + 999'999 * c.frac_scale, b, std::nullopt,
             dissect::LinkType::ethernet(), 9000},
        };
        EXPECT_EQ(out.frames, want);
        EXPECT_FALSE(out.error) << *out.error;
        EXPECT_FALSE(out.truncated_tail);
        // Classic pcap has no interface description blocks, so the reader lists no interfaces.
        EXPECT_TRUE(out.interfaces.empty());
    }
}

TEST(CaptureReaderPcap, FieldEdges) {
    struct Case {
        const char* name;
        PcapRecord record;
        PcapVariant variant;
        std::int64_t time_ns;
        std::size_t bytes;
        std::uint32_t orig_len;
    };
    // In the largest microsecond case, 4,294,967,295 s plus 4,294,967,295 µs is
    // 4,294,971,589,967,295,000 ns, which still fits in int64. A wire length below the captured
    // length reports the captured 100, a snapped frame keeps its 64 bytes with orig_len 1500, and
    // an empty record still yields one frame.
    const Case cases[] = {
        // The fraction is taken as it stands, even past one second.
        {"largest fields", PcapRecord(0xFFFFFFFF, 0xFFFFFFFF, frame(4)), PcapVariant::Micros,
         std::int64_t{0xFFFFFFFF} * kSec + std::int64_t{0xFFFFFFFF} * 1000, 4, 4},
        {"largest nanosecond fields", PcapRecord(0xFFFFFFFF, 0xFFFFFFFF, frame(4)),
         PcapVariant::Nanos, std::int64_t{0xFFFFFFFF} * kSec + std::int64_t{0xFFFFFFFF}, 4, 4},
        {"wire length below captured length", PcapRecord(1, 0, frame(100)).wire(60),
         PcapVariant::Micros, kSec, 100, 100},
        {"snapped frame", PcapRecord(1, 0, frame(64)).wire(1500), PcapVariant::Micros, kSec, 64,
         1500},
        {"empty record", PcapRecord(2, 0, {}).wire(0), PcapVariant::Micros, 2 * kSec, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcapFile f({c.record}, c.variant);
        const ReadOutcome out = read_capture(f.bytes());
        ASSERT_EQ(out.frames.size(), 1u) << out;
        EXPECT_EQ(out.frames[0].time_ns, c.time_ns);
        // The expected bytes are the first c.bytes of the record's data, which in every case here
        // is all of it.
        EXPECT_EQ(out.frames[0].bytes,
                  Bytes(c.record.data.begin(), c.record.data.begin() + c.bytes));
        EXPECT_EQ(out.frames[0].orig_len, c.orig_len);
        EXPECT_FALSE(out.error);
    }
}

TEST(CaptureReaderPcap, LinkTypeOfTheFileHeader) {
    struct Case {
        std::uint32_t field;
        dissect::LinkType link;
    };
    // Values above 65535 come back as other(65535). With the top six bits cleared, 0x30000065
    // leaves 0x65, read as raw, 0x04000001 leaves 1, Ethernet, and 0xFFFFFFFF leaves 0x03FFFFFF,
    // still above 65535.
    const Case cases[] = {
        {1, dissect::LinkType::ethernet()},
        {113, dissect::LinkType::linux_sll()},
        {276, dissect::LinkType::linux_sll2()},
        {0, dissect::LinkType::null()},
        {12, dissect::LinkType::other(12)},
        {70000, dissect::LinkType::other(65535)},
        // The top six bits carry the FCS length and are no part of the link type.
        {0x30000065, dissect::LinkType::raw()},
        {0x04000001, dissect::LinkType::ethernet()},
        {0xFFFFFFFF, dissect::LinkType::other(65535)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Each field is written in both byte orders and must give the same link type.
        for (bool big_endian : {false, true}) {
            PcapFile f({PcapRecord(0, 0, frame(20))}, PcapVariant::Micros, big_endian, c.field);
            const ReadOutcome out = read_capture(f.bytes());
            ASSERT_EQ(out.frames.size(), 1u) << out;
            EXPECT_EQ(out.frames[0].link, c.link) << out.frames[0].link.number();
        }
    }
}

TEST(CaptureReaderPcap, StartPositionSkipsLeadingBytes) {
    PcapFile f({PcapRecord(5, 0, frame(30))});
    // text_bytes("junk!") puts five bytes before the file, which the start position of 5 passed
    // below skips.
    const Bytes bytes = concat(text_bytes("junk!"), f.bytes());
    // Only the two memory constructors take a start position here.
    for (bool owned : {true, false}) {
        auto r = owned ? CaptureReader::from_bytes(262144, bytes, 5)
                       : CaptureReader::from_borrowed_bytes(262144, bytes, 5);
        const ReadOutcome out = drain(std::move(r));
        ASSERT_EQ(out.frames.size(), 1u) << out;
        EXPECT_EQ(out.frames[0].time_ns, 5 * kSec);
    }
    // A start past the end leaves nothing to read.
    EXPECT_EQ(drain(CaptureReader::from_bytes(262144, bytes, bytes.size() + 3)).open_error,
              "stream ended after 0 bytes — not a pcap or pcapng capture");
}

TEST(CaptureReaderPcap, ManyRecordsAcrossRefills) {
    // Far more bytes than the buffer holds: every record survives the
    // buffer moving on, and the frame view stays valid after the parser moves.
    PcapFile f;
    // Frames of 40 to 239 bytes, cycling every 200 records, make 418,500 bytes of frame data
    // across the 3000 records.
    for (std::uint32_t i = 0; i < 3000; ++i)
        f.records.emplace_back(i, i, frame(40 + i % 200, static_cast<std::uint8_t>(i)));
    // A minimum capacity of 4096 instead of the default 262144 forces many refills.
    const ReadOutcome out = read_capture(f.bytes(), 4096);
    ASSERT_EQ(out.frames.size(), f.records.size());
    for (std::uint32_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(out.frames[i].bytes, f.records[i].data) << i;
        // Record i carries i seconds and i microseconds, so record 2999 must read as
        // 2,999,002,999,000 ns.
        ASSERT_EQ(out.frames[i].time_ns, std::int64_t{i} * kSec + std::int64_t{i} * 1000) << i;
    }
    EXPECT_FALSE(out.truncated_tail);
}

}  // namespace
}  // namespace tavro::capture_file::test_support
