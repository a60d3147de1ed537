// Every way a capture read fails, with its text, and the buffer growth rule.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "capture_builder.hpp"
#include "capture_file/capture_buffer_growth.hpp"
#include "capture_reader_harness.hpp"

namespace tavro::capture_file::test_support {
namespace {

// Builds a one-record classic capture whose 8-byte frame declares captured length cap_len, to
// drive the reader's size checks.
Bytes pcap_with_cap_len(std::uint32_t cap_len, PcapVariant variant = PcapVariant::Micros) {
    PcapFile f({PcapRecord(0, 0, frame(8)).cap(cap_len)}, variant);
    return f.bytes();
}

// Overwrites the section header's leading length with declared, byte by byte in little-endian
// order to match section(false). It then appends 80 zero bytes so data lies past any small
// declared size.
Bytes section_declaring(std::uint32_t declared) {
    PcapngBuilder b;
    b.section(false);
    Bytes bytes = b.bytes();
    bytes[4] = static_cast<std::uint8_t>(declared);
    bytes[5] = static_cast<std::uint8_t>(declared >> 8);
    bytes[6] = static_cast<std::uint8_t>(declared >> 16);
    bytes[7] = static_cast<std::uint8_t>(declared >> 24);
    return concat(bytes, Bytes(80, 0));
}

// Spreads interface blocks over sections, and closing_section adds one more empty section at the
// end. For example, {2049, 2048} gives 4097 in total while each section stays at or below 4096.
Bytes interfaces_in_sections(std::initializer_list<int> counts, bool closing_section) {
    PcapngBuilder b;
    for (int n : counts) {
        b.section(false);
        for (int i = 0; i < n; ++i) b.interface(1, 0);
    }
    if (closing_section) b.section(false);
    return b.bytes();
}

Bytes one_interface_then(const std::function<void(PcapngBuilder&)>& more) {
    PcapngBuilder b;
    b.section(false).interface(1, 0);
    more(b);
    return b.bytes();
}

// Where a case expects its error: from opening, from the first next_frame, or from a second
// next_frame after the first one failed.
enum class Where { Open, Next, SecondNext };

TEST(CaptureReaderErrors, EveryText) {
    struct Case {
        const char* name;
        Bytes bytes;
        Where where;
        std::string text;
        std::size_t min_capacity = 262144;
    };
    const Bytes pcap_header = PcapFile{}.bytes();
    Bytes bad_bom = PcapngBuilder().section(false).bytes();
    // Offset 8 follows the 4-byte type and 4-byte length, so it is the first byte of the
    // byte-order magic.
    bad_bom[8] = 0x11;
    Bytes second_section_bad_bom =
        PcapngBuilder().section(false).interface(1, 0).section(false).bytes();
    // The second section starts after the 28-byte first section and a 20-byte interface block, so
    // its magic is at 28 + 20 + 8.
    second_section_bad_bom[28 + 20 + 8] = 0x11;
    // Declared sizes are record header plus captured length. 16 + (67108865 - 16) = 67108865. 16 +
    // 0xFFFFFFF8 and 24 + 0xFFFFFFF0 both give 4294967304. In the last case a 60 MiB record starts
    // from 48 MiB, and doubling that would pass 64 MiB.
    const Case cases[] = {
        {"empty", {}, Where::Open, "stream ended after 0 bytes — not a pcap or pcapng capture"},
        {"11 bytes", Bytes(pcap_header.begin(), pcap_header.begin() + 11), Where::Open,
         "stream ended after 11 bytes — not a pcap or pcapng capture"},
        {"unknown magic",
         {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         Where::Open,
         "not a pcap or pcapng capture: unrecognized magic 0xde 0xad 0xbe 0xef"},
        {"pcapng block type with a bad byte-order magic", bad_bom, Where::Open,
         "not a pcap or pcapng capture: unrecognized magic 0x0a 0x0d 0x0d 0x0a"},
        {"big-endian 24-byte-record magic",
         {0xA1, 0xB2, 0xCD, 0x34, 0, 2, 0, 4, 0, 0, 0, 0},
         Where::Open,
         "not a pcap or pcapng capture: unrecognized magic 0xa1 0xb2 0xcd 0x34"},
        {"section header of 27 bytes", section_declaring(27), Where::Next,
         "section header block declares 27 bytes, outside the 28..=65536 a capture can have"},
        {"section header of 65537 bytes", section_declaring(65537), Where::Next,
         "section header block declares 65537 bytes, outside the 28..=65536 a capture can have"},
        {"pcap header cut short", Bytes(pcap_header.begin(), pcap_header.begin() + 20), Where::Next,
         "not a pcap or pcapng capture: Unexpected end of file"},
        {"section header cut short",
         cut(PcapngBuilder().section(false, {opt_name("x")}).bytes(), 4), Where::Next,
         "not a pcap or pcapng capture: Unexpected end of file"},
        {"asked again after the header was refused",
         Bytes(pcap_header.begin(), pcap_header.begin() + 20), Where::SecondNext,
         "the capture header could not be read"},
        // "pcap record appeared before the file header" cannot be produced from
        // bytes: the parser always yields the file header first.
        {"4097 interfaces in one section", interfaces_in_sections({4097}, false), Where::Next,
         "capture declares more than 4096 interfaces in one section"},
        {"4097 interfaces across sections", interfaces_in_sections({2049, 2048}, true), Where::Next,
         "capture declares more than 4096 interfaces across its sections"},
        {"undeclared interface",
         one_interface_then([](auto& b) { b.interface(1, 0).enhanced(Epb(2, 0, {})); }),
         Where::Next, "packet block references undeclared interface 2"},
        {"simple packet before any interface",
         PcapngBuilder().section(false).simple(4, frame(4)).bytes(), Where::Next,
         "simple packet block before any interface"},
        {"simple packet in a section without interfaces",
         one_interface_then([](auto& b) { b.section(true).simple(4, frame(4)); }), Where::Next,
         "simple packet block before any interface"},
        {"block length not a multiple of 4",
         one_interface_then([](auto& b) { b.block(99, Bytes(8, 0), 22); }), Where::Next,
         "pcap parse error: Internal parser error block length 22 is not a multiple of 4 of at "
         "least 12, input "
         "[63, 00, 00, 00, 16, 00, 00, 00]"},
        {"block length below 12", one_interface_then([](auto& b) { b.block(99, Bytes(8, 0), 8); }),
         Where::Next,
         "pcap parse error: Internal parser error block length 8 is not a multiple of 4 of at "
         "least 12, input "
         "[63, 00, 00, 00, 08, 00, 00, 00]"},
        {"trailing length differs",
         one_interface_then([](auto& b) { b.block(99, Bytes(4, 0), 12); }), Where::Next,
         "pcap parse error: Internal parser error block length 12 differs from its trailing copy "
         "0, input "
         "[63, 00, 00, 00, 0c, 00, 00, 00, 00, 00, 00, 00]"},
        {"captured length past the block",
         one_interface_then([](auto& b) { b.enhanced(Epb(0, 0, frame(8)).cap(13)); }), Where::Next,
         "pcap parse error: Internal parser error enhanced packet block of 40 bytes cannot hold 13 "
         "captured bytes, "
         "input [06, 00, 00, 00, 28, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, ...]"},
        {"interface description too short",
         one_interface_then([](auto& b) { b.block(1, Bytes(4, 0)); }), Where::Next,
         "pcap parse error: Internal parser error interface description block of 16 bytes is "
         "shorter than its fixed "
         "fields, input [01, 00, 00, 00, 10, 00, 00, 00, 00, 00, 00, 00, 10, 00, 00, 00]"},
        {"later section with a bad byte-order magic", second_section_bad_bom, Where::Next,
         "pcap parse error: Header not recognized as PCAP or PCAPNG"},
        {"pcap record past the limit", pcap_with_cap_len(67108865 - 16), Where::Next,
         "capture declares a 67108865 byte block, past the 67108864 byte reader limit"},
        {"pcapng block past the limit",
         one_interface_then([](auto& b) { b.block(6, Bytes(40, 0), 67108865); }), Where::Next,
         "capture declares a 67108865 byte block, past the 67108864 byte reader limit"},
        // 16 + (2^32 - 8) must not wrap to an 8-byte record.
        {"captured length near 2^32", pcap_with_cap_len(0xFFFFFFF8), Where::Next,
         "capture declares a 4294967304 byte block, past the 67108864 byte reader limit"},
        {"24-byte record with captured length near 2^32",
         pcap_with_cap_len(0xFFFFFFF0, PcapVariant::Modified), Where::Next,
         "capture declares a 4294967304 byte block, past the 67108864 byte reader limit"},
        {"doubling would pass the limit", pcap_with_cap_len(60 << 20), Where::Next,
         "capture contains a block larger than the 67108864 byte reader limit", 48 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SecondNext keeps one reader across calls. The first next_frame must fail, and the second
        // must report that the header could not be read.
        if (c.where == Where::SecondNext) {
            auto reader = CaptureReader::from_bytes(c.min_capacity, c.bytes);
            ASSERT_TRUE(reader);
            ASSERT_FALSE(reader->next_frame());
            auto again = reader->next_frame();
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().to_string(), c.text);
            continue;
        }
        // read_capture separates an error at open from one during reading, so each case checks the
        // matching field.
        const ReadOutcome out = read_capture(c.bytes, c.min_capacity);
        if (c.where == Where::Open) {
            EXPECT_EQ(out.open_error, c.text);
        } else {
            EXPECT_FALSE(out.open_error) << *out.open_error;
            EXPECT_EQ(out.error, c.text);
        }
    }
}

// Twenty 100-byte enhanced blocks follow a section header with a 28-character name option. Each
// failure offset is tried with reads of 1, 64 and unlimited bytes, and the read size must not
// change the outcome.
TEST(CaptureReaderErrors, SourceFailures) {
    PcapngBuilder b;
    b.section(false, {opt_name("a long enough section header")}).interface(1, 0);
    for (int i = 0; i < 20; ++i) b.enhanced(Epb(0, 0, frame(100)));
    struct Case {
        const char* name;
        std::size_t fail_at;
        Where where;
        std::string text;
        std::size_t frames;
    };
    // Offsets follow the layout: a 28-byte section header plus 36 bytes of options, a 20-byte
    // interface block, and 132 bytes per packet block. Failing at 28 + 36 + 20 + 3 * 132 + 50
    // lands inside the fourth packet, after three frames. Offset 20 is still inside the section
    // header.
    const Case cases[] = {
        {"while sniffing", 0, Where::Open, "reading the capture file header: Input/output error",
         0},
        {"inside the sniffed bytes", 5, Where::Open,
         "reading the capture file header: Input/output error", 0},
        {"while reading the first block", 20, Where::Next,
         "reading the capture file header: Input/output error", 0},
        {"after some frames", 28 + 36 + 20 + 3 * 132 + 50, Where::Next,
         "refilling the pcap reader: Read error", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{64}, SIZE_MAX}) {
            const ReadOutcome out = drain(CaptureReader::open(
                262144, std::make_unique<ChunkedSource>(b.bytes(), chunk, c.fail_at)));
            EXPECT_EQ(c.where == Where::Open ? out.open_error : out.error, c.text) << out;
            EXPECT_EQ(out.frames.size(), c.frames);
        }
    }
}

// Section headers at both ends of 28..=65536 must read. A bare section is 28 bytes, and one option
// of 65536 - 28 - 8 bytes adds its 4-byte option header and the 4-byte end marker to reach exactly
// 65536.
TEST(CaptureReaderErrors, SectionHeaderBounds) {
    PcapngBuilder smallest;
    smallest.section(false).interface(1, 0).enhanced(Epb(0, 0, frame(10)));
    ASSERT_EQ(smallest.bytes()[4], 28);
    PcapngBuilder largest;
    largest.section(true, {Option(1, Bytes(65536 - 28 - 8, 'x'))})
        .interface(1, 0)
        .enhanced(Epb(0, 0, frame(10)));
    // In a big-endian section, the length 65536 puts 1 at offset 5 and 0 at offsets 4, 6 and 7.
    ASSERT_EQ(largest.bytes()[5], 1);  // 65536, big-endian
    ASSERT_EQ(largest.bytes()[6], 0);
    for (const auto* b : {&smallest, &largest}) {
        const ReadOutcome out = read_capture(b->bytes(), 0);
        EXPECT_EQ(out.frames.size(), 1u) << out;
        EXPECT_FALSE(out.error);
    }
}

// 4096 interfaces in one section, or 2048 in each of two, must pass: one below the 4097 totals
// that fail in EveryText.
TEST(CaptureReaderErrors, InterfaceLimitsAreInclusive) {
    const ReadOutcome one_section = read_capture(interfaces_in_sections({4096}, true));
    EXPECT_FALSE(one_section.error) << *one_section.error;
    EXPECT_EQ(one_section.interfaces.size(), 4096u);
    const ReadOutcome two_sections = read_capture(interfaces_in_sections({2048, 2048}, true));
    EXPECT_FALSE(two_sections.error) << *two_sections.error;
    EXPECT_EQ(two_sections.interfaces.size(), 4096u);
}

// The table shows the rule. With no declared size, or a declared size at least the current
// capacity, the capacity doubles. A declared size above 67108864 fails with that number. A
// declared size below the capacity is malformed. A doubling past 67108864 fails, as from 33554433
// or from 67108864.
TEST(CaptureBufferGrowth, NextCapacity) {
    struct Case {
        std::optional<std::uint64_t> declared;
        std::size_t capacity;
        Result<std::size_t> want;
    };
    const Case cases[] = {
        {std::nullopt, 262144, 524288},
        {300000, 262144, 524288},
        {262144, 262144, 524288},
        {67108864, 33554432, 67108864},
        {std::nullopt, 33554432, 67108864},
        {67108865, 262144,
         fail("capture declares a 67108865 byte block, past the 67108864 byte reader limit")},
        {4294967304, 262144,
         fail("capture declares a 4294967304 byte block, past the 67108864 byte reader limit")},
        {100, 262144,
         fail("malformed capture: a block declares 100 bytes but needs more than that to parse")},
        {std::nullopt, 67108864,
         fail("capture contains a block larger than the 67108864 byte reader limit")},
        {std::nullopt, 33554433,
         fail("capture contains a block larger than the 67108864 byte reader limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.declared.value_or(0) << " in " << c.capacity);
        EXPECT_EQ(next_block_capacity(c.declared, c.capacity), c.want);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Set when the build uses AddressSanitizer, detected through the GCC macro or through Clang's
// __has_feature.
#define TAVRO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_UNDER_ASAN 1
#endif
#endif

#if defined(__linux__) && !defined(TAVRO_UNDER_ASAN)
// A process with little address space left cannot grow the buffer; the read
// ends with the growth text instead of aborting.
TEST(CaptureReaderErrorsDeathTest, GrowthWithoutMemory) {
    // The threadsafe style re-executes the test binary for the death test instead of forking the
    // current process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto starve_and_read = [] {
        const Bytes bytes = pcap_with_cap_len(60 << 20);
        std::size_t pages = 0;
        // The first field of statm is the current program size in pages. The limit allows 24 MiB
        // beyond it, counting 4096-byte pages, which is too little for a buffer that holds the 60
        // MiB record.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = pages * 4096 + (24 << 20);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        auto reader = CaptureReader::open(262144, std::make_unique<ChunkedSource>(bytes, SIZE_MAX));
        auto next = reader->next_frame();
        // Prints either outcome and exits 0, so the test passes only when stderr holds the growth
        // failure text.
        std::fprintf(stderr, "%s\n", next ? "read" : next.error().to_string().c_str());
        // _Exit ends the starved child at once, without running destructors or atexit handlers.
        std::_Exit(0);
    };
    EXPECT_EXIT(starve_and_read(), ::testing::ExitedWithCode(0),
                "failed to grow the pcap reader buffer to [0-9]+ bytes");
}
#endif

}  // namespace
}  // namespace tavro::capture_file::test_support
