#include "supervisor/status_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/log_capture.hpp"

namespace tavro::supervisor {
namespace {

using test_support::LogCapture;

const std::string kStarted =
    R"({"type":"started","protocol_major":1,"protocol_minor":1,"helper_version":"0.1.0","pid":7,)"
    R"("interface":"lo","name":"lo","source":"Packet","ifindex":1,"link_type":1,"snaplen":262144,)"
    R"("promiscuous":false,"kernel_agent_filter":null})";

std::string counters_json(int value) {
    std::string out;
    for (const auto& f : helper_protocol::kCounterFields) {
        out += fmt::format(",\"{}\":{}", f.name, value);
    }
    return out;
}

std::string status_line(int value) {
    return R"({"type":"status")" + counters_json(value) + "}";
}
std::string stopped_line(int value) {
    return R"({"type":"stopped","reason":"signal")" + counters_json(value) + "}";
}

constexpr std::string_view kReinstall =
    ". Reinstall the helper with:\n\n    sudo \"$(command -v python3)\" -m tavro_packet "
    "install-helper\n";

std::string drift(std::string_view reason) {
    return "the installed capture helper and this tavro-packet have drifted: " +
           std::string(reason) + std::string(kReinstall);
}

TEST(StatusReader, StoresLinesAndKeepsCountersOfTheStop) {
    SharedState shared;
    handle_status_line(shared, kStarted);
    handle_status_line(shared, status_line(5));
    EXPECT_EQ(shared.state.counters.bytes_read, 5u);
    handle_status_line(shared, stopped_line(9));
    handle_status_line(shared, status_line(11));  // after the stop: ignored
    ASSERT_TRUE(shared.state.started);
    EXPECT_EQ(shared.state.started->interface, "lo");
    ASSERT_TRUE(shared.state.stopped);
    EXPECT_EQ(shared.state.counters.decode_stall_ns, 9u);
    EXPECT_FALSE(shared.state.reader_error);
}

TEST(StatusReader, DriftsAndSkippedLines) {
    const std::string kMajor2 = [] {
        std::string s = kStarted;
        s.replace(s.find("\"protocol_major\":1"), 18, "\"protocol_major\":2");
        return s;
    }();
    const std::string kNoMajor = R"({"type":"started","protocol_minor":1})";
    const std::string kBadStatus = R"({"type":"status","uptime_ns":"x"})";
    const struct {
        const char* name;
        std::string line;
        std::string drift;    // the reader error, or empty
        std::string warning;  // a WARN message, or empty
        std::string debug;    // a DEBUG message, or empty
    } cases[] = {
        {"protocol 2", kMajor2, drift("it speaks status protocol 2, this tavro-packet speaks 1"),
         "", ""},
        {"no protocol_major", kNoMajor,
         drift("its `started` line carries no protocol_major, so it predates status protocol 1"),
         "", ""},
        {"negative protocol_major", R"({"type":"started","protocol_major":-1})",
         drift("its `started` line carries no protocol_major, so it predates status protocol 1"),
         "", ""},
        {"known line that does not decode", kBadStatus,
         drift("its `status` line does not match the schema this build reads (invalid type: string "
               "\"x\", expected u64)"),
         "", ""},
        {"last type decides, decoder names the duplicate", R"({"type":"started","type":"status"})",
         drift("its `status` line does not match the schema this build reads (duplicate field "
               "`type` at line 1 column 25)"),
         "", ""},
        {"a first type naming no variant fails first", R"({"type":"hello","type":"status"})",
         drift("its `status` line does not match the schema this build reads (unknown variant "
               "`hello`, expected one of `started`, `status`, `stopped` at line 1 column 15)"),
         "", ""},
        {"unknown type", R"({"type":"hello"})", "", "",
         "ignoring an unknown `hello` line on the capture helper's status stream"},
        {"empty object", "{}", "", "unreadable line on the capture helper's status stream: {}", ""},
        {"not JSON", "hello", "", "unreadable line on the capture helper's status stream: hello",
         ""},
        {"type not a string", R"({"type":1})", "",
         R"(unreadable line on the capture helper's status stream: {"type":1})", ""},
        {"blank", " \t ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        SharedState shared;
        handle_status_line(shared, c.line);
        EXPECT_EQ(shared.state.reader_error.value_or(""), c.drift);
        const auto events = logs.events();
        std::string warned, debugged, errored;
        for (const auto& e : events) {
            if (e.level == log::Level::Warn) warned = e.message;
            if (e.level == log::Level::Debug) debugged = e.message;
            if (e.level == log::Level::Error) errored = e.message;
            EXPECT_EQ(e.target, "tavro_packet::supervisor");
        }
        EXPECT_EQ(warned, c.warning);
        EXPECT_EQ(debugged, c.debug);
        EXPECT_EQ(errored, c.drift);
        // Reading goes on: a valid line after any of these is stored.
        handle_status_line(shared, kStarted);
        EXPECT_TRUE(shared.state.started);
    }
}

TEST(StatusReader, FirstDriftStays) {
    SharedState shared;
    report_drift(shared, "first");
    report_drift(shared, "second");
    EXPECT_EQ(shared.state.reader_error, drift("first"));
}

TEST(StatusReader, DeepNestingIsAnUnreadableLine) {
    LogCapture logs;
    SharedState shared;
    handle_status_line(shared, std::string(100'000, '['));
    EXPECT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events().at(0).level, log::Level::Warn);
    EXPECT_FALSE(shared.state.reader_error);
}

// Runs the reader over a pipe fed with `bytes` and closed.
std::shared_ptr<SharedState> read_bytes(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto shared = std::make_shared<SharedState>();
    std::thread reader(
        [shared, fd = UniqueFd(fds[0])]() mutable { read_status_stream(shared, std::move(fd)); });
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    return shared;
}

TEST(StatusReadStream, LinesOfAnyLengthCrLfAndALastLineWithoutLineFeed) {
    LogCapture logs;
    const std::string big_unknown =
        R"({"type":"status","pad":")" + std::string(50'000, 'x') + "\"" + counters_json(3) + "}";
    const auto shared =
        read_bytes("\n" + kStarted + "\r\n\r\n" + big_unknown + "\n" + stopped_line(4));
    EXPECT_TRUE(shared->state.reader_done);
    EXPECT_TRUE(shared->reader_finished);
    EXPECT_TRUE(shared->state.started);
    ASSERT_TRUE(shared->state.stopped);
    EXPECT_EQ(shared->state.counters.uptime_ns, 4u);
    EXPECT_FALSE(shared->state.reader_error);
    EXPECT_EQ(logs.events().size(), 0u);
}

TEST(StatusReadStream, NotUtf8EndsTheReading) {
    LogCapture logs;
    const auto shared = read_bytes(kStarted + "\n\xff\xfe\n" + stopped_line(1) + "\n");
    EXPECT_TRUE(shared->state.reader_done);
    EXPECT_FALSE(shared->state.stopped);
    EXPECT_EQ(logs.count("reading the capture helper's status stream: stream did not contain "
                         "valid UTF-8"),
              1u);
    // Started without stopped: the stream ended without a terminal line.
    EXPECT_EQ(logs.count("the capture helper's status stream ended without a terminal line \u2014 "
                         "it died mid-capture; rows it had not yet handed to the agent are lost"),
              1u);
}

TEST(StatusReadStream, NothingWrittenEndsQuietly) {
    LogCapture logs;
    const auto shared = read_bytes("");
    EXPECT_TRUE(shared->state.reader_done);
    EXPECT_EQ(logs.events().size(), 0u);
}

// A flood of unreadable lines: one warning with the first, then at most one
// per period counting the lines since, and the rest counted at the end.
TEST(StatusReader, UnreadableLinesWarnOnceThenAtMostOncePerPeriod) {
    LogCapture logs;
    SharedState shared;
    UnreadableLines::Clock::time_point now{};
    UnreadableLines unreadable([&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        handle_status_line(shared, fmt::format("junk {}", i), unreadable);
        now += std::chrono::milliseconds(7);  // 1000 lines over 7 s
    }
    handle_status_line(shared, kStarted, unreadable);  // readable lines are unaffected
    unreadable.finish();
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
        if (e.level == log::Level::Warn) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "unreadable line on the capture helper's status stream: junk 0",
                  "715 more unreadable lines on the capture helper's status stream, the last: "
                  "junk 715",
                  "284 more unreadable lines on the capture helper's status stream"}));
    EXPECT_TRUE(shared.state.started);
}

// The reader thread throttles a whole stream the same way.
TEST(StatusReadStream, AFloodOfUnreadableLinesLogsAFewLines) {
    LogCapture logs;
    std::string junk;
    for (int i = 0; i < 20'000; ++i) junk += "not json\n";
    const auto shared = read_bytes(kStarted + "\n" + junk + stopped_line(1) + "\n");
    EXPECT_TRUE(shared->state.stopped);
    std::size_t warnings = 0;
    for (const auto& e : logs.events()) warnings += e.level == log::Level::Warn;
    EXPECT_LE(warnings, 3u);
    EXPECT_EQ(logs.count("unreadable line on the capture helper's status stream: not json"), 1u);
}

}  // namespace
}  // namespace tavro::supervisor
