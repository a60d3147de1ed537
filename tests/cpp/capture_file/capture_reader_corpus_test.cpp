// The reader against real captures: every frame's timestamp, lengths, link
// type and interface name must equal what tshark reports for the same file.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture_reader_harness.hpp"
#include "support/corpus.hpp"

namespace tavro::capture_file::test_support {
namespace {

namespace fs = std::filesystem;

// One tshark output row: epoch time in nanoseconds, original and captured length, encapsulation
// number and interface name.
struct TsharkFrame {
    std::int64_t time_ns;
    std::uint32_t len;
    std::uint32_t cap_len;
    int encap;
    std::string iface;
};

// Wraps the string in single quotes and turns each embedded quote into '\'' so the path reaches
// tshark as one shell word. For example, a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Uses the shell's command -v exit status. Any non-zero result makes the test skip.
bool have_tshark() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// "1575842394.599412000" (or with a leading '-') to nanoseconds.
std::int64_t parse_epoch_ns(const std::string& text) {
    // The sign is removed before splitting, so it applies to the whole value. The fraction is
    // padded or cut to 9 digits: "1.5" gives 1 s + 500000000 ns = 1500000000, and "-1.5" gives
    // -1500000000.
    const bool negative = !text.empty() && text[0] == '-';
    const std::string s = negative ? text.substr(1) : text;
    const auto dot = s.find('.');
    const std::int64_t secs = std::stoll(s.substr(0, dot));
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    frac.resize(9, '0');
    const std::int64_t ns = secs * 1'000'000'000 + std::stoll(frac);
    return negative ? -ns : ns;
}

// tshark's field frame.encap_type is Wireshark's own encapsulation number;
// these are the ones it gives for the pcap link types this system knows
// (checked against tshark 4.0 with one-frame files of each link type).
int wireshark_encap(dissect::LinkType link) {
    // Other, and anything outside the switch, maps to -1.
    switch (link.kind()) {
        case dissect::LinkType::Kind::Null:
            return 15;
        case dissect::LinkType::Kind::Ethernet:
            return 1;
        case dissect::LinkType::Kind::Raw:
            return 7;
        case dissect::LinkType::Kind::Loop:
            return 174;
        case dissect::LinkType::Kind::LinuxSll:
            return 25;
        case dissect::LinkType::Kind::Ipv4:
            return 129;
        case dissect::LinkType::Kind::Ipv6:
            return 130;
        case dissect::LinkType::Kind::LinuxSll2:
            return 210;
        case dissect::LinkType::Kind::Other:
            return -1;
    }
    return -1;
}

// Runs tshark with tab-separated fields and stderr discarded. If the pipe cannot be opened it
// returns an empty list, which the test rejects.
std::vector<TsharkFrame> tshark_frames(const fs::path& file) {
    const std::string cmd =
        "tshark -r " + shell_quote(file.string()) +
        " -T fields -E separator=/t -e frame.time_epoch -e frame.len -e frame.cap_len"
        " -e frame.encap_type -e frame.interface_name 2>/dev/null";
    std::vector<TsharkFrame> out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    pclose(pipe);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string col; std::getline(cols, col, '\t');) f.push_back(col);
        // Rows that end early, such as one with no interface name, are padded to 5 fields, so f[4]
        // becomes an empty name.
        f.resize(5);
        out.push_back({parse_epoch_ns(f[0]), static_cast<std::uint32_t>(std::stoul(f[1])),
                       static_cast<std::uint32_t>(std::stoul(f[2])), std::stoi(f[3]), f[4]});
    }
    return out;
}

using tavro::test_support::corpus_captures;
using tavro::test_support::file_bytes;

TEST(CaptureReaderCorpus, EveryCaptureMatchesTshark) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    TAVRO_REQUIRE_CORPUS();
    const auto files = corpus_captures();
    ASSERT_FALSE(files.empty()) << "no captures in " << TAVRO_CORPUS_DIR;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto source = FileByteSource::open(file.string());
        ASSERT_TRUE(source) << source.error().to_string();
        // The file is read once through the file source. That result is then the reference both
        // for the in-memory read and for the tshark comparison.
        const ReadOutcome out = drain(CaptureReader::open(262144, std::move(*source)));
        // The same file from memory, and from small reads, reads the same.
        EXPECT_EQ(read_capture(file_bytes(file)), out);

        ASSERT_FALSE(out.open_error) << *out.open_error;
        EXPECT_FALSE(out.error) << *out.error;
        const auto want = tshark_frames(file);
        ASSERT_FALSE(want.empty()) << "tshark read no frames";
        // Counts must match before the loop, which indexes both lists by the same position.
        ASSERT_EQ(out.frames.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "frame " << i + 1);
            const FrameCopy& f = out.frames[i];
            ASSERT_TRUE(f.time_ns);
            EXPECT_EQ(*f.time_ns, want[i].time_ns);
            EXPECT_EQ(f.orig_len, want[i].len);
            EXPECT_EQ(f.bytes.size(), want[i].cap_len);
            // The link type number is printed on a mismatch to show which type lacks a mapping.
            EXPECT_EQ(wireshark_encap(f.link), want[i].encap) << "link type " << f.link.number();
            // tshark shows "unknown" for an interface without a name.
            EXPECT_EQ(f.iface.value_or(want[i].iface.empty() ? "" : "unknown"), want[i].iface);
        }
    }
}

}  // namespace
}  // namespace tavro::capture_file::test_support
