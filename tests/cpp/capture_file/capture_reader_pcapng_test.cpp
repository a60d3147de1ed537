// pcapng: sections with their own byte order, interface descriptions and
// their options, enhanced and simple packet blocks, interface statistics and
// blocks the reader skips.

#include <gtest/gtest.h>

#include <limits>

#include "capture_builder.hpp"
#include "capture_reader_harness.hpp"

namespace tavro::capture_file::test_support {
namespace {

using namespace std::string_view_literals;

constexpr std::int64_t kSec = 1'000'000'000;

TEST(CaptureReaderPcapng, SectionsInterfacesAndPackets) {
    const Bytes f0 = frame(60, 1), f1 = frame(90, 2), f2 = frame(40, 3), f3 = frame(70, 4),
                f4 = frame(33, 5);
    PcapngBuilder b;
    // The little-endian first section has three interfaces: eth0 without if_tsresol, so
    // microseconds; any with if_tsresol 9, nanoseconds; and link 228 with 0x80 | 10, 1/1024 s. The
    // big-endian second section numbers its interfaces from 0 again.
    b.section(false)
        .interface(1, 65535, {opt_name("eth0")})
        .interface(113, 262144, {opt_name("any"), opt_tsresol(9)})
        .interface(228, 0, {opt_tsresol(0x80 | 10)})
        .enhanced(Epb(1, 1'500'000'000'123'456'789, f0))
        .enhanced(Epb(0, 1'600'000'000'000'001, f1).wire(1514))
        .enhanced(Epb(2, 2048, f2))
        .section(true)
        .interface(229, 128, {opt_name("wlan0"), opt_tsoffset(10)})
        .interface(1, 0)
        .interface(108, 0, {opt_name("lo0")})
        .enhanced(Epb(0, 3'000'000, f3))
        .enhanced(Epb(2, 1, f4));
    const ReadOutcome out = read_capture(b.bytes());
    // f0's raw value on the nanosecond interface stands as it is; f1's 1,600,000,000,000,001 µs is
    // 1,600,000,000 s plus 1000 ns; f2's 2048 units of 1/1024 s are 2 s; f4's 1 µs on lo0 is 1000
    // ns.
    const std::vector<FrameCopy> want = {
        {1'500'000'000'123'456'789, f0, "any", dissect::LinkType::linux_sll(), 60},
        {1'600'000'000 * kSec + 1000, f1, "eth0", dissect::LinkType::ethernet(), 1514},
        {2 * kSec, f2, std::nullopt, dissect::LinkType::ipv4(), 40},
        // The second section's interface 0 is wlan0, 10 s later by if_tsoffset.
        {13 * kSec, f3, "wlan0", dissect::LinkType::ipv6(), 70},
        {1000, f4, "lo0", dissect::LinkType::loop(), 33},
    };
    EXPECT_EQ(out.frames, want);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_FALSE(out.truncated_tail);
    // Interfaces of both sections are listed in the order read. ts_units is 1,000,000 without
    // if_tsresol, 10^9 for if_tsresol 9 and 1024 for 0x80 | 10. No statistics block was read, so
    // no drop counts.
    const std::vector<InterfaceCopy> ifaces = {
        {std::nullopt, "eth0", 1'000'000, 0, dissect::LinkType::ethernet(), 65535},
        {std::nullopt, "any", 1'000'000'000, 0, dissect::LinkType::linux_sll(), 262144},
        {std::nullopt, std::nullopt, 1024, 0, dissect::LinkType::ipv4(), 0},
        {std::nullopt, "wlan0", 1'000'000, 10, dissect::LinkType::ipv6(), 128},
        {std::nullopt, std::nullopt, 1'000'000, 0, dissect::LinkType::ethernet(), 0},
        {std::nullopt, "lo0", 1'000'000, 0, dissect::LinkType::loop(), 0},
    };
    EXPECT_EQ(out.interfaces, ifaces);
}

TEST(CaptureReaderPcapng, InterfacesSoFarFollowTheSections) {
    PcapngBuilder b;
    b.section(false).interface(1, 0, {opt_name("a")}).enhanced(Epb(0, 0, frame(10)));
    b.section(true)
        .interface(113, 0, {opt_name("b")})
        .interface(1, 0, {opt_name("c")})
        .enhanced(Epb(1, 0, frame(10)));
    auto reader = CaptureReader::from_bytes(262144, b.bytes());
    ASSERT_TRUE(reader);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& i : reader->interfaces()) out.push_back(i.name.value_or("?"));
        return out;
    };
    // After the first frame only the first section's interface is known, so the reader has not
    // parsed ahead.
    ASSERT_TRUE(reader->next_frame().value());
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
    auto second = reader->next_frame().value();
    ASSERT_TRUE(second);
    // The block names interface 1 of the second section, c, where b is 0; the first section's a
    // does not count.
    EXPECT_EQ(second->interface_name, "c");
    // The earlier section's interfaces stay in the list after a new section begins.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(reader->next_frame().value());
    // After the end every call reports the end again.
    EXPECT_FALSE(reader->next_frame().value());
}

TEST(CaptureReaderPcapng, Timestamps) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::vector<Option> options;
        std::uint64_t raw;
        // The time after if_tsoffset seconds are added and the result is clamped to int64.
        // 1,000,001 µs plus 10 s is 11 s plus 1000 ns, and 5 s minus 10 s is -5 s. A four-byte
        // if_tsoffset leaves 1,000,000 µs as 1 s. 2^64 - 1 seconds, an offset of kMax seconds, and
        // kMin seconds plus 999,999 µs each end at a limit.
        std::int64_t want;
        // The interface's ticks per second. A uint64 holds 10^19 and 2^63 but not 10^25 or 2^64,
        // and those two resolutions read as microseconds. 1025 units of 1/1024 s give 1 s plus
        // 976,562.5 ns, kept as 976,562. With 10^19 units, 2^64 - 1 of them is about 1.8447 s: 1 s
        // plus 844,674,407 ns.
        std::uint64_t units;
    };
    const Case cases[] = {
        {"microseconds without if_tsresol",
         {},
         1'500'000'000'123'456,
         1'500'000'000'123'456'000,
         1'000'000},
        {"nanoseconds",
         {opt_tsresol(9)},
         1'500'000'000'123'456'789,
         1'500'000'000'123'456'789,
         1'000'000'000},
        {"1/1024 s", {opt_tsresol(0x80 | 10)}, 2048, 2 * kSec, 1024},
        {"1/1024 s with a fraction", {opt_tsresol(0x80 | 10)}, 1025, kSec + 976'562, 1024},
        {"seconds", {opt_tsresol(0)}, 5, 5 * kSec, 1},
        {"if_tsresol 19",
         {opt_tsresol(19)},
         ~std::uint64_t{0},
         kSec + 844'674'407,
         10'000'000'000'000'000'000u},
        {"if_tsresol 25 reads as microseconds",
         {opt_tsresol(25)},
         2'000'001,
         2 * kSec + 1000,
         1'000'000},
        {"2^-63 s", {opt_tsresol(0x80 | 63)}, std::uint64_t{1} << 63, kSec, std::uint64_t{1} << 63},
        {"2^-64 s reads as microseconds", {opt_tsresol(0x80 | 64)}, 3'000'000, 3 * kSec, 1'000'000},
        {"empty if_tsresol is absent", {Option(9, {})}, 7'000'000, 7 * kSec, 1'000'000},
        {"if_tsoffset adds seconds", {opt_tsoffset(10)}, 1'000'001, 11 * kSec + 1000, 1'000'000},
        {"negative if_tsoffset", {opt_tsoffset(-10), opt_tsresol(0)}, 5, -5 * kSec, 1},
        {"short if_tsoffset is ignored", {Option(14, {10, 0, 0, 0})}, 1'000'000, kSec, 1'000'000},
        {"clamped to the largest time", {opt_tsresol(0)}, ~std::uint64_t{0}, kMax, 1},
        {"clamped by a huge offset", {opt_tsoffset(kMax)}, 0, kMax, 1'000'000},
        {"clamped to the smallest time", {opt_tsoffset(kMin)}, 999'999, kMin, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is built in both byte orders, and both must give the same time and units.
        for (bool big_endian : {false, true}) {
            PcapngBuilder b;
            b.section(big_endian).interface(1, 0, c.options).enhanced(Epb(0, c.raw, frame(8)));
            const ReadOutcome out = read_capture(b.bytes());
            ASSERT_EQ(out.frames.size(), 1u) << out;
            EXPECT_EQ(out.frames[0].time_ns, c.want);
            EXPECT_EQ(out.interfaces.at(0).ts_units, c.units);
        }
    }
}

TEST(CaptureReaderPcapng, SimplePacketBlocks) {
    struct Case {
        const char* name;
        std::uint32_t snaplen;
        std::uint32_t wire_len;
        std::size_t data_len;
        std::size_t want_bytes;
        std::uint32_t want_orig;
    };
    // A simple block carries no interface number, so its frame belongs to the first interface,
    // can0, despite the second. In these cases the bytes are the smallest of the wire length, the
    // padded body and a nonzero snaplen: 64 of 1500, 41 of a 44-byte body, all 52 bytes of a
    // padded 50-byte body under a wire length of 100, and 60 under a snaplen of 9000.
    const Case cases[] = {
        {"cut to the interface's snaplen", 64, 1500, 1500, 64, 1500},
        {"padding is not data", 0, 41, 41, 41, 41},
        // Without a snaplen the block's body bounds the frame, padding included.
        {"data shorter than the wire length", 0, 100, 50, 52, 100},
        {"snaplen above the data", 9000, 60, 60, 60, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = frame(c.data_len);
        PcapngBuilder b;
        b.section(false)
            .interface(276, c.snaplen, {opt_name("can0")})
            .interface(1, 0)
            .simple(c.wire_len, data);
        const ReadOutcome out = read_capture(b.bytes());
        ASSERT_EQ(out.frames.size(), 1u) << out;
        Bytes padded = data;
        // Rounds up to a multiple of four with zero bytes, as the block body is padded: 41 becomes
        // 44 and 50 becomes 52.
        padded.resize((data.size() + 3) / 4 * 4);
        const FrameCopy want{std::nullopt, Bytes(padded.begin(), padded.begin() + c.want_bytes),
                             "can0", dissect::LinkType::linux_sll2(), c.want_orig};
        EXPECT_EQ(out.frames[0], want);
    }
}

TEST(CaptureReaderPcapng, InterfaceStatisticsKeepTheLastDropCount) {
    for (bool big_endian : {false, true}) {
        PcapngBuilder b;
        b.section(big_endian).interface(1, 0).interface(1, 0);
        b.enhanced(Epb(0, 0, frame(4))).statistics(0, {opt_ifdrop(17)});
        b.enhanced(Epb(0, 0, frame(4))).statistics(0, {Option(3, text_bytes("comment"))});
        b.enhanced(Epb(0, 0, frame(4))).statistics(0, {Option(5, {1, 2, 3, 4})});  // too short
        b.enhanced(Epb(0, 0, frame(4))).statistics(7, {opt_ifdrop(99)});  // no such interface
        b.enhanced(Epb(0, 0, frame(4)))
            .statistics(0, {opt_ifdrop(20)})
            .statistics(1, {opt_ifdrop(0x0102030405060708)});
        b.enhanced(Epb(0, 0, frame(4)));
        auto reader = CaptureReader::from_bytes(262144, b.bytes());
        ASSERT_TRUE(reader);
        std::vector<std::optional<std::uint64_t>> seen;
        while (auto f = reader->next_frame().value())
            seen.push_back(reader->interfaces()[0].dropped_iface);
        // One entry per frame, reflecting the statistics blocks before it: none before the first,
        // 17 after opt_ifdrop(17), still 17 after a statistics block holding only a comment, after
        // a four-byte option 5, and after one naming interface 7, then 20.
        const std::vector<std::optional<std::uint64_t>> want = {std::nullopt, 17, 17, 17, 17, 20};
        EXPECT_EQ(seen, want);
        // All eight bytes of 0x0102030405060708 differ, so reading it in the wrong byte order
        // would give another number.
        EXPECT_EQ(reader->interfaces()[1].dropped_iface, 0x0102030405060708u);
    }
}

TEST(CaptureReaderPcapng, InterfaceNames) {
    struct Case {
        const char* name;
        std::vector<Option> options;
        std::optional<std::string> want;
    };
    // In these cases a name is kept byte for byte, embedded NUL included, when it is valid UTF-8.
    // Invalid, overlong, surrogate and cut-off encodings, and an option whose declared length runs
    // past the block, leave no name. Only the first if_name counts, earlier options are passed
    // over, and an empty name is kept as an empty string rather than absent.
    const Case cases[] = {
        {"kept byte for byte", {opt_name(" en0\0"sv)}, std::string(" en0\0", 5)},
        {"multi-byte UTF-8",
         {opt_name("ethernet-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
         "ethernet-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"invalid UTF-8", {opt_name("eth\xFF")}, std::nullopt},
        {"overlong UTF-8", {opt_name("\xC0\xAF")}, std::nullopt},
        {"UTF-16 surrogate", {opt_name("\xED\xA0\x80")}, std::nullopt},
        {"cut-off sequence", {opt_name("eth\xE2\x82")}, std::nullopt},
        {"first of two names", {opt_name("one"), opt_name("two")}, "one"},
        {"option cut short by the block's end",
         {Option(2, text_bytes("eth0")).declared_as(12)},
         std::nullopt},
        {"after another option", {Option(1, text_bytes("a comment")), opt_name("eth1")}, "eth1"},
        {"empty name", {opt_name("")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcapngBuilder b;
        b.section(false).interface(1, 0, c.options).enhanced(Epb(0, 0, frame(8)));
        const ReadOutcome out = read_capture(b.bytes());
        ASSERT_EQ(out.frames.size(), 1u) << out;
        EXPECT_EQ(out.interfaces.at(0).name, c.want);
        // The frame must carry the same name as its interface.
        EXPECT_EQ(out.frames[0].iface, c.want);
    }
}

TEST(CaptureReaderPcapng, OtherBlocksAreSkipped) {
    PcapngBuilder b;
    // The section's option and every block other than the interface and the enhanced packet are
    // passed over without an error.
    b.section(false, {Option(4, text_bytes("tester"))})
        .block(4, Bytes(16, 0))  // name resolution
        .interface(1, 0)
        .block(2, Bytes(28, 0xAA))     // obsolete packet block
        .block(0x00000BAD, frame(13))  // custom
        .block(0x40000BAD, {})         // custom, no body
        .enhanced(Epb(0, 0, frame(20)).wire(10))
        .block(10, Bytes(8, 1));  // decryption secrets
    const ReadOutcome out = read_capture(b.bytes());
    ASSERT_EQ(out.frames.size(), 1u) << out;
    EXPECT_EQ(out.frames[0].bytes, frame(20));
    EXPECT_EQ(out.frames[0].orig_len, 20u);  // never below the captured length
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.truncated_tail);
}

TEST(CaptureReaderPcapng, EnhancedPacketDataStopsAtTheCapturedLength) {
    // Options after the data, and a captured length shorter than the padded
    // body, stay out of the frame.
    ByteWriter body(false);
    // Hand-built enhanced packet body: interface 0, timestamp high word 0 and low word 1, captured
    // length 5, original length 60, then the 5 data bytes padded to a four-byte boundary.
    body.u32(0);
    body.u32(0);
    body.u32(1);
    body.u32(5);
    body.u32(60);
    body.bytes(frame(5));
    body.pad4();
    // An option with code 1 and length 4 holding "note", then a zero word ending the options; none
    // of it may reach the frame.
    body.u16(1);
    body.u16(4);
    body.bytes(text_bytes("note"));
    body.u32(0);
    PcapngBuilder b;
    b.section(false).interface(1, 0).block(6, body.out());
    const ReadOutcome out = read_capture(b.bytes());
    ASSERT_EQ(out.frames.size(), 1u) << out;
    EXPECT_EQ(out.frames[0].bytes, frame(5));
    EXPECT_EQ(out.frames[0].orig_len, 60u);
    // The timestamp of 1 on a microsecond interface is 1000 ns.
    EXPECT_EQ(out.frames[0].time_ns, 1000);
}

}  // namespace
}  // namespace tavro::capture_file::test_support
