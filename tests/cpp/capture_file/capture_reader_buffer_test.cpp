// Buffer growth for large blocks and captures that end in the middle of one.

#include <gtest/gtest.h>

#include "capture_builder.hpp"
#include "capture_reader_harness.hpp"

namespace tavro::capture_file::test_support {
namespace {

// Record i, counting from 1, gets seconds i and a frame seeded with i, so each frame can be
// checked against frame(n, i).
PcapFile pcap_of(std::initializer_list<std::size_t> sizes) {
    PcapFile f;
    std::uint32_t i = 0;
    for (std::size_t n : sizes) {
        ++i;
        f.records.emplace_back(i, 0, frame(n, static_cast<std::uint8_t>(i)));
    }
    return f;
}

// Builds one section with a single interface of snaplen 0, then one enhanced packet block per
// size, all on interface 0, with timestamp i and seed i.
PcapngBuilder pcapng_of(std::initializer_list<std::size_t> sizes, bool big_endian = false) {
    PcapngBuilder b;
    b.section(big_endian).interface(1, 0);
    std::uint8_t i = 0;
    for (std::size_t n : sizes) {
        ++i;
        b.enhanced(Epb(0, i, frame(n, i)));
    }
    return b;
}

TEST(CaptureReaderBuffer, TruncatedTail) {
    const Bytes pcap = pcap_of({60, 70, 80}).bytes();
    const Bytes pcapng = pcapng_of({60, 70, 80}).bytes();
    const Bytes pcapng_be = pcapng_of({60, 70, 80}, true).bytes();
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t frames;
        bool truncated;
    };
    // Cut amounts follow the layout. A pcap record is 16 header bytes plus data, so cutting 80 + 6
    // leaves 10 bytes of the last header and 80 + 15 leaves one. An 80-byte enhanced block is 8 +
    // 20 + 80 + 4 = 112 bytes, so cutting 112 - 3 leaves 3 bytes of its header, and cutting 4
    // removes only the trailer.
    const Case cases[] = {
        {"pcap ending at a record boundary", pcap, 3, false},
        {"pcap cut inside the last record's data", cut(pcap, 10), 2, true},
        {"pcap cut inside the last record's header", cut(pcap, 80 + 6), 2, true},
        {"pcap cut to one byte of the last record", cut(pcap, 80 + 15), 2, true},
        {"pcap with only its file header", PcapFile{}.bytes(), 0, false},
        {"pcapng ending at a block boundary", pcapng, 3, false},
        {"pcapng cut inside the last block", cut(pcapng, 5), 2, true},
        {"pcapng cut to the last block's trailer", cut(pcapng, 4), 2, true},
        {"pcapng cut inside the last block's header", cut(pcapng, 112 - 3), 2, true},
        {"big-endian pcapng cut inside the last block", cut(pcapng_be, 30), 2, true},
        {"pcapng with only a section header", PcapngBuilder().section(false).bytes(), 0, false},
        {"pcapng with a stray byte after the last block", concat(pcapng, {0x06}), 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice, with a large minimum capacity and with zero. Both runs must give
        // the same frame count and truncation, and neither may give an error.
        for (std::size_t min_capacity : {std::size_t{262144}, std::size_t{0}}) {
            const ReadOutcome out = read_capture(c.bytes, min_capacity);
            EXPECT_EQ(out.frames.size(), c.frames) << out;
            EXPECT_FALSE(out.error) << *out.error;
            EXPECT_EQ(out.truncated_tail, c.truncated);
        }
    }
}

TEST(CaptureReaderBuffer, GrowsForBlocksLargerThanTheBuffer) {
    // From a 64-byte buffer every one of these frames needs growth, some
    // several doublings, and one block fills the grown buffer exactly.
    const std::initializer_list<std::size_t> sizes = {100,      5000, 10,         70000,
                                                      256 - 16, 40,   131072 - 32};
    // With 16-byte record headers, a 240-byte frame makes a 256-byte pcap record. With 32 bytes of
    // enhanced-block overhead, a 131040-byte frame makes a 131072-byte block. Each format thus
    // gets a block equal to a doubling of 64.
    const Bytes pcap = pcap_of(sizes).bytes();
    const Bytes pcapng = pcapng_of(sizes).bytes();
    for (const Bytes* bytes : {&pcap, &pcapng}) {
        const ReadOutcome out = read_capture(*bytes, 64);
        ASSERT_EQ(out.frames.size(), sizes.size()) << out;
        std::uint8_t i = 0;
        for (std::size_t n : sizes) {
            ++i;
            EXPECT_EQ(out.frames[i - 1].bytes, frame(n, i)) << n;
        }
        EXPECT_FALSE(out.error);
        EXPECT_FALSE(out.truncated_tail);
    }
}

TEST(CaptureReaderBuffer, LargeBlockCutShortIsATruncatedTail) {
    PcapFile pcap = pcap_of({60, 300000});
    // The 300000-byte record needs growth past 4096. Cutting 1000 bytes leaves it incomplete,
    // which must count as a truncated tail, not an error, keeping only the 60-byte frame.
    const ReadOutcome out = read_capture(cut(pcap.bytes(), 1000), 4096);
    EXPECT_EQ(out.frames.size(), 1u);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.truncated_tail);
}

TEST(CaptureReaderBuffer, BlockOfExactlyTheLimit) {
    // (64 << 20) - 16 bytes of data plus the 16-byte record header is exactly the 67108864-byte
    // limit named in the error texts, and a block of that size must still read.
    PcapFile pcap({PcapRecord(1, 0, Bytes((64 << 20) - 16, 0x5A))});
    const Bytes bytes = pcap.bytes();
    // Both the streamed reader, given one unbounded chunk, and the borrowed-bytes reader must
    // yield the frame and then report the end of the capture.
    for (bool stream : {false, true}) {
        auto opened =
            stream ? CaptureReader::open(262144, std::make_unique<ChunkedSource>(bytes, SIZE_MAX))
                   : CaptureReader::from_borrowed_bytes(262144, bytes);
        ASSERT_TRUE(opened);
        auto f = opened->next_frame();
        ASSERT_TRUE(f) << f.error().to_string();
        ASSERT_TRUE(*f);
        EXPECT_EQ((*f)->bytes.size(), (64u << 20) - 16);
        EXPECT_EQ((*f)->bytes.back(), 0x5A);
        EXPECT_FALSE(opened->next_frame().value());
    }
}

}  // namespace
}  // namespace tavro::capture_file::test_support
