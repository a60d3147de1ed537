/*
 * Exercises the status-line encoder and StatusWriter. encode turns each StatusLine kind (started,
 * status, stopped) into one compact JSON object with a fixed key order, and ns turns durations
 * into saturating 64-bit nanosecond counts. StatusWriter writes one newline-terminated line per
 * emit to a file descriptor. counting() and the two key strings give the expected counter
 * serialisations. Pipe supplies a real pipe so the writer's output, and its failure on a closed
 * reader, can be observed. After a stopped line has been emitted, later emits write nothing, so
 * the order of calls matters.
 */
#include "helper/status_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tavro::helper::status {
namespace {

// Sets the counters to 1, 2, 3 and so on through the member pointers in kCounterFields. The key
// string below then proves encode writes them in that same order, and reordering either breaks
// StatusCarriesTheCountersInOrder.
helper_protocol::Counters counting() {
    helper_protocol::Counters c;
    std::uint64_t v = 1;
    for (const auto& f : helper_protocol::kCounterFields) c.*(f.member) = v++;
    return c;
}

// Lists the same keys as kCounterFields, numbered from 1 in its order. kZeroKeys is the same list
// with zeros, which is what a default Counters encodes to.
const std::string kCountingKeys =
    "\"uptime_ns\":1,\"packets_read\":2,\"bytes_read\":3,\"packets_received\":4,\"packets_"
    "emitted\":5,"
    "\"packets_filtered\":6,\"packets_truncated\":7,\"bytes_captured\":8,\"kernel_packets\":9,"
    "\"kernel_drops\":10,\"packets_dropped_agent\":11,\"kernel_timestamps\":12,\"fallback_"
    "timestamps\":13,"
    "\"stats_rows_emitted\":14,\"emit_errors\":15,\"flush_errors\":16,\"read_errors\":17,"
    "\"kernel_stats_errors\":18,\"drain_abandoned\":19,\"tail_abandoned\":20,\"emit_stall_ns\":21,"
    "\"decode_stall_ns\":22";

const std::string kZeroKeys =
    "\"uptime_ns\":0,\"packets_read\":0,\"bytes_read\":0,\"packets_received\":0,\"packets_"
    "emitted\":0,"
    "\"packets_filtered\":0,\"packets_truncated\":0,\"bytes_captured\":0,\"kernel_packets\":0,"
    "\"kernel_drops\":0,\"packets_dropped_agent\":0,\"kernel_timestamps\":0,\"fallback_"
    "timestamps\":0,"
    "\"stats_rows_emitted\":0,\"emit_errors\":0,\"flush_errors\":0,\"read_errors\":0,"
    "\"kernel_stats_errors\":0,\"drain_abandoned\":0,\"tail_abandoned\":0,\"emit_stall_ns\":0,"
    "\"decode_stall_ns\":0";

TEST(StatusEncode, Started) {
    helper_protocol::Started s = helper_protocol::Started::at_current_version();
    s.interface = "en0";
    s.name = "en0";
    s.source = "Packet";
    s.ifindex = 4;
    s.link_type = 1;
    s.snaplen = 262144;
    // pid is the test process's own, hence getpid in the expectation; fmt::format needs doubled
    // braces to emit literal ones.
    EXPECT_EQ(
        encode(helper_protocol::StatusLine{s}),
        fmt::format(
            "{{\"type\":\"started\",\"protocol_major\":1,\"protocol_minor\":1,\"helper_version\":"
            "\"0.1.0\",\"pid\":{},\"interface\":\"en0\",\"name\":\"en0\",\"source\":\"Packet\","
            "\"ifindex\":4,\"link_type\":1,\"snaplen\":262144,\"promiscuous\":false,"
            "\"kernel_agent_filter\":null}}",
            ::getpid()));
    // kernel_agent_filter encodes as null while unset and as true once set, and it stays the last
    // key.
    s.kernel_agent_filter = true;
    s.promiscuous = true;
    EXPECT_NE(encode(helper_protocol::StatusLine{s})
                  .find("\"promiscuous\":true,\"kernel_agent_filter\":true}"),
              std::string::npos);
}

TEST(StatusEncode, StatusCarriesTheCountersInOrder) {
    EXPECT_EQ(encode(helper_protocol::StatusLine{counting()}),
              "{\"type\":\"status\"," + kCountingKeys + "}");
}

TEST(StatusEncode, StoppedLeavesAbsentKeysOut) {
    // A Stopped with only a reason omits the category, errno and detail keys entirely.
    helper_protocol::Stopped signal;
    signal.reason = helper_protocol::StopReason::Signal;
    signal.counters = counting();
    EXPECT_EQ(encode(helper_protocol::StatusLine{signal}),
              "{\"type\":\"stopped\",\"reason\":\"signal\"," + kCountingKeys + "}");

    helper_protocol::Stopped denied;
    denied.reason = helper_protocol::StopReason::OpenError;
    // with_error fills category, errno and detail from the HelperError; the counters stay default
    // and encode as zeros.
    denied = std::move(denied).with_error(
        helper_protocol::HelperError{helper_protocol::ErrorCategory::PermissionDenied, 13,
                                     "pcap_activate on 'en0': Permission denied"});
    EXPECT_EQ(encode(helper_protocol::StatusLine{denied}),
              "{\"type\":\"stopped\",\"reason\":\"open_error\",\"category\":\"permission_denied\","
              "\"errno\":13,"
              "\"detail\":\"pcap_activate on 'en0': Permission denied\"," +
                  kZeroKeys + "}");

    helper_protocol::Stopped gone;
    gone.reason = helper_protocol::StopReason::SupervisorGone;
    gone = std::move(gone).with_detail(std::string(helper_protocol::kLivenessPipeClosedDetail));
    EXPECT_EQ(encode(helper_protocol::StatusLine{gone}),
              "{\"type\":\"stopped\",\"reason\":\"supervisor_gone\",\"detail\":\"the supervisor "
              "closed the "
              "liveness pipe\"," +
                  kZeroKeys + "}");

    helper_protocol::Stopped negative;
    // INT_MIN is spelled as -2147483647 - 1 because 2147483648 does not fit an int before
    // negation; the check shows errno is encoded signed and in full.
    negative.sys_errno = -2147483647 - 1;
    EXPECT_NE(encode(helper_protocol::StatusLine{negative}).find("\"errno\":-2147483648,"),
              std::string::npos);
}

TEST(StatusEncode, OddTextStaysOneValidJsonObject) {
    helper_protocol::Started s;
    // The explicit length 15 keeps the trailing NUL, which a plain literal would cut off.
    const std::string odd = std::string("q\"b\\s/\x01\x1f\x7f\n\t\r\b\f\0", 15) + "é€😀";
    s.interface = odd;
    s.name = "bad\xff\xc3";  // not UTF-8: replaced
    s.source = "\u2028\u2029";
    const std::string text = encode(helper_protocol::StatusLine{s});
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("q\"b\\s/\u0001\u001f)"
                        "\x7f"
                        R"(\n\t\r\b\f\u0000é€😀")"),
              std::string::npos);
    const auto json = nlohmann::ordered_json::parse(text);  // throws on invalid UTF-8
    EXPECT_EQ(json.at("interface").get<std::string>(), odd);
    // Each invalid byte becomes its own U+FFFD replacement character, so two bad bytes give two.
    EXPECT_EQ(json.at("name").get<std::string>(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(json.at("source").get<std::string>(), "\u2028\u2029");
    EXPECT_TRUE(json.at("kernel_agent_filter").is_null());
    // ordered_json keeps the encoded key order, so this checks that "type" comes first.
    EXPECT_EQ(json.begin().key(), "type");
}

TEST(StatusNs, Saturates) {
    // LongDuration here is seconds plus nanoseconds: 1 s + 5 ns gives 1000000005.
    EXPECT_EQ(ns(LongDuration{1, 5}), 1'000'000'005u);
    // 18446744073 s + 709551615 ns is exactly 2^64 - 1 ns; the next second, and anything larger,
    // saturates to that same maximum.
    EXPECT_EQ(ns(LongDuration{18'446'744'073, 709'551'615}),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ns(LongDuration{18'446'744'074, 0}), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ns(LongDuration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}),
              std::numeric_limits<std::uint64_t>::max());
    // Negative durations clamp to zero instead of wrapping.
    EXPECT_EQ(ns(std::chrono::nanoseconds(-5)), 0u);
    EXPECT_EQ(ns(std::chrono::seconds(2)), 2'000'000'000u);
}

// Owns both ends of a close-on-exec pipe and closes whichever are still open when destroyed; -1
// marks an end as closed.
class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        close_read();
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Reads until read returns 0 at end of file or fails, so every write end must be closed first
    // or this blocks.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(StatusWriter, OneLinePerEmitAndNothingAfterStopped) {
    Pipe pipe;
    StatusWriter writer(pipe.write_end());
    writer.emit(helper_protocol::StatusLine{helper_protocol::Counters{}});
    helper_protocol::Stopped first;
    first.reason = helper_protocol::StopReason::Signal;
    writer.emit(helper_protocol::StatusLine{first});
    // stopped() turns true with the first stopped line. After that, both a second terminal line
    // and a status line are dropped.
    EXPECT_TRUE(writer.stopped());
    // A later terminal line (the panic path) and any status line are dropped.
    helper_protocol::Stopped panic;
    panic.reason = helper_protocol::StopReason::Internal;
    writer.emit(helper_protocol::StatusLine{
        std::move(panic).with_detail("the helper panicked; see stderr")});
    writer.emit(helper_protocol::StatusLine{helper_protocol::Counters{}});
    // Closing the write end lets read_all reach end of file once the two written lines are
    // consumed.
    pipe.close_write();
    EXPECT_EQ(pipe.read_all(), "{\"type\":\"status\"," + kZeroKeys +
                                   "}\n{\"type\":\"stopped\",\"reason\":\"signal\"," + kZeroKeys +
                                   "}\n");
}

// With SIGPIPE ignored, each emit to a pipe with no reader fails with EPIPE. The writer reports
// every failure on stderr and keeps running; the old handler is restored after stderr is captured.
TEST(StatusWriter, ReaderGoneIsReportedAndSurvived) {
    // What start-up does for the real helper: a write to a closed pipe fails
    // with EPIPE instead of killing the process.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    Pipe pipe;
    pipe.close_read();
    StatusWriter writer(pipe.write_end());
    testing::internal::CaptureStderr();
    writer.emit(helper_protocol::StatusLine{helper_protocol::Counters{}});
    writer.emit(helper_protocol::StatusLine{helper_protocol::Counters{}});
    const std::string err = testing::internal::GetCapturedStderr();
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(err,
              "tavro-packet-helper: could not write a status line: Broken pipe\n"
              "tavro-packet-helper: could not write a status line: Broken pipe\n");
}

}  // namespace
}  // namespace tavro::helper::status
