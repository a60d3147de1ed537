/*
 * Tests PacketDecoder against scripted sinks: push_frame dissects a frame, counts it per
 * interface, applies the optional agent filter and emits a row to the "<prefix>/packets" event,
 * while push_stats emits per-interface totals and rates to "<prefix>/stats". Each event, with the
 * packet event's value tables, is registered on first use or by register_schemas, and a failed
 * registration is retried on the next push. Shared Metrics counters track every step and can be
 * read from other threads. Sinks offer either awaitable methods, driven here through block_on or
 * an io_context, or synchronous _now methods, and may supply their own emits.
 */
#include "decode/packet_decoder.hpp"

#include <arrow/type.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/block_on.hpp"
#include "support/frame_bytes.hpp"
#include "support/recording_sink.hpp"
#include "trace/trace_name.hpp"

namespace tavro::decode {
namespace {

using namespace std::chrono_literals;
using test_support::FrameBytes;
using test_support::RecordedRow;
using test_support::RecordedValueTable;
using test_support::RecordingSink;
using trace::CellValue;
using Decoder = PacketDecoder<RecordingSink>;

// Times are signed nanoseconds, so this is one second in those units.
constexpr std::int64_t kSecond = 1'000'000'000;

// ---- frames ---------------------------------------------------------------

// Ethernet/IPv4/TCP from 10.0.0.1:1234 to `dst`:`dport`, padded to 100
// captured bytes.
FrameBytes tcp_bytes(std::array<std::uint8_t, 4> dst = test_support::kHostB,
                     std::uint16_t dport = 80) {
    // The layers add up to 14 Ethernet, 20 IPv4, 20 TCP and 46 padding bytes, the 100 captured
    // bytes the tests rely on.
    FrameBytes b;
    b.ethernet(0x0800)
        .ipv4(6, test_support::kHostA, dst, 20 + 46)
        .tcp(1234, dport, 1000, 2000, 0x18, 512);
    b.zeros(46);
    return b;
}

FrameBytes udp_bytes() {
    FrameBytes b;
    b.ethernet(0x0800)
        .ipv4(17, test_support::kHostA, test_support::kHostB, 8 + 4)
        .udp(5353, 5353, 12)
        .zeros(4);
    return b;
}

// An ARP request in its standard layout: Ethernet hardware, IPv4 protocol, address lengths 6 and
// 4, operation 1, then the sender MAC and address, a zero target MAC and the target address.
FrameBytes arp_bytes() {
    FrameBytes b;
    b.ethernet(0x0806).be16(1).be16(0x0800).u8(6).u8(4).be16(1);
    b.raw({0x02, 0, 0, 0, 0, 0x01}).raw(test_support::kHostA).zeros(6).raw(test_support::kHostB);
    return b;
}

// An orig_len of 0 is handed to FrameBytes::frame unchanged; in these tests only frames given 1514
// are counted as truncated.
dissect::CapturedFrame frame_of(const FrameBytes& b, std::int64_t time_ns,
                                std::optional<std::string_view> iface, std::uint32_t orig_len = 0) {
    dissect::CapturedFrame f = b.frame(orig_len);
    f.time_ns = time_ns;
    f.iface = iface;
    return f;
}

DecoderOptions options(std::string prefix,
                       std::optional<std::uint32_t> stored_frame_bytes = std::nullopt,
                       bool log_frames = false) {
    DecoderOptions o;
    o.prefix = std::move(prefix);
    o.stored_frame_bytes = stored_frame_bytes;
    o.log_frames = log_frames;
    return o;
}

// ---- rows -----------------------------------------------------------------

std::size_t packet_cell(std::string_view column) {
    // GetFieldIndex gives -1 for an unknown column, and recorded rows hold no cell for the
    // schema's first field, so field index i is cell i-1; the check fails the test for a missing
    // name or for that first field.
    const auto schema = build_packet_schema();
    const int i = schema->GetFieldIndex(std::string(column));
    EXPECT_GE(i, 1) << column;
    return static_cast<std::size_t>(i - 1);
}

std::size_t stats_cell(std::string_view column) {
    const auto schema = build_packet_stats_schema();
    const int i = schema->GetFieldIndex(std::string(column));
    EXPECT_GE(i, 1) << column;
    return static_cast<std::size_t>(i - 1);
}

const trace::RowCell& pkt(const RecordedRow& row, std::string_view column) {
    return row.cells.at(packet_cell(column));
}
const trace::RowCell& stat(const RecordedRow& row, std::string_view column) {
    return row.cells.at(stats_cell(column));
}

// Keeps the sink's rows for one event, in the order they were emitted.
std::vector<RecordedRow> rows_of(const RecordingSink& sink, std::string_view event) {
    std::vector<RecordedRow> out;
    for (const RecordedRow& r : sink.rows) {
        if (r.event == event) out.push_back(r);
    }
    return out;
}

// Binary cells hold raw frame bytes, so they are compared with a std::string of the frame's first
// n bytes.
std::string bytes_text(const FrameBytes& b, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.bytes().data()), n);
}

// ---- log capture ----------------------------------------------------------

class LogCapture final : public log::Sink {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };
    // write and lines() share lines_, so both take the lock, and lines() returns a copy made under
    // it.
    void write(const log::Record& r) noexcept override {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// ---- tests ----------------------------------------------------------------

TEST(PacketDecoder, ScriptedSequenceReachesTheSink) {
    RecordingSink sink;
    // Row indices count the rows that reach the sink, from 0; the agent's frame is filtered before
    // any row is made, so row 1 is the UDP frame's.
    sink.failing_rows = {1};  // the second packet row fails
    // The prefix is sanitized to lab_bench_eth0, stored frames are cut to 64 bytes, and frame
    // bytes are logged.
    Decoder decoder(options(" lab.bench:eth0 ", 64, true), std::move(sink));
    const auto agent = dissect::IpAddress::v4(std::array<std::uint8_t, 4>{10, 0, 0, 9});
    decoder.set_agent_filter(AgentFilter::from_addrs(std::span(&agent, 1), 2300).value());
    // The shared counter is read at each stats sample: 9 in the first, 11 in the second.
    auto agent_drops = std::make_shared<std::atomic<std::uint64_t>>(9);
    decoder.set_agent_drops(agent_drops);
    ASSERT_EQ(decoder.prefix(), "lab_bench_eth0");

    const FrameBytes tcp = tcp_bytes();
    const FrameBytes to_agent = tcp_bytes({10, 0, 0, 9}, 2300);
    const FrameBytes udp = udp_bytes();
    const FrameBytes arp = arp_bytes();

    // 1: emitted, truncated; 2: the agent's own traffic; 3: its row fails;
    // 4: no interface name.
    EXPECT_TRUE(test_support::block_on(decoder.push_frame(
        dissect::LinkType::ethernet(), frame_of(tcp, 1 * kSecond, "eth0", 1514))));
    EXPECT_TRUE(test_support::block_on(decoder.push_frame(
        dissect::LinkType::ethernet(), frame_of(to_agent, 2 * kSecond, "eth0"))));
    // The failed emit comes back as the push's error, prefixed with its step, yet the frame is
    // still counted and numbered.
    const Status failed = test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(udp, 3 * kSecond, "eth0")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "emit pkt row: scripted failure of row 1");
    EXPECT_TRUE(test_support::block_on(decoder.push_frame(
        dissect::LinkType::ethernet(), frame_of(arp, 4 * kSecond, std::nullopt))));

    // The arguments after the time are the kernel drop count and the optional interface drop
    // count, written into the stats row as given.
    EXPECT_TRUE(test_support::block_on(decoder.push_stats("eth0", 10 * kSecond, 5, std::nullopt)));
    agent_drops->store(11);
    EXPECT_TRUE(test_support::block_on(decoder.push_frame(
        dissect::LinkType::ethernet(), frame_of(tcp, 11 * kSecond, "eth0", 1514))));
    EXPECT_TRUE(test_support::block_on(decoder.push_frame(
        dissect::LinkType::ethernet(), frame_of(tcp, 11 * kSecond, "eth0", 1514))));
    EXPECT_TRUE(test_support::block_on(decoder.push_stats("eth0", 12 * kSecond, 6, 1)));

    const RecordingSink& s = decoder.sink();
    const std::string packets = "lab_bench_eth0/packets";
    const std::string stats = "lab_bench_eth0/stats";
    // Registration is lazy: the packet event and its two value tables arrive with the first frame,
    // and the stats event with the first sample. Three log_at calls come before it, for frames 1,
    // 3 (the failing one) and 4; frame 2 never reaches the sink.
    EXPECT_THAT(s.calls, ::testing::ElementsAre(
                             "add_event " + packets, "add_value_table " + packets + ".ip_proto",
                             "add_value_table " + packets + ".direction", "log_at " + packets,
                             "log_at " + packets, "log_at " + packets, "add_event " + stats,
                             "log_at " + stats, "log_at " + packets, "log_at " + packets,
                             "log_at " + stats));

    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].name, packets);
    EXPECT_TRUE(s.events[0].schema->Equals(*build_packet_schema(), /*check_metadata=*/true));
    EXPECT_EQ(s.events[1].name, stats);
    EXPECT_TRUE(s.events[1].schema->Equals(*build_packet_stats_schema(), /*check_metadata=*/true));

    const std::vector<std::pair<std::uint64_t, std::string>> ip_proto = {
        {1, "ICMP"}, {2, "IGMP"}, {6, "TCP"},     {17, "UDP"},  {41, "IPv6"},  {47, "GRE"},
        {50, "ESP"}, {51, "AH"},  {58, "ICMPv6"}, {89, "OSPF"}, {132, "SCTP"},
    };
    EXPECT_THAT(s.value_tables,
                ::testing::ElementsAre(
                    RecordedValueTable{packets, "ip_proto", ip_proto},
                    RecordedValueTable{packets, "direction", {{0, "forward"}, {1, "reverse"}}}));

    // Rows: frame numbers count the filtered and the failed frame too.
    const auto pkt_rows = rows_of(s, packets);
    // Frames 2 (filtered) and 3 (failed) leave gaps, so the four rows carry frame numbers 1, 4, 5
    // and 6.
    ASSERT_EQ(pkt_rows.size(), 4u);
    std::vector<std::uint64_t> frame_nos;
    for (const auto& r : pkt_rows)
        frame_nos.push_back(*pkt(r, "frame_no")->get_if<std::uint64_t>());
    EXPECT_THAT(frame_nos, ::testing::ElementsAre(1, 4, 5, 6));
    EXPECT_EQ(pkt_rows[0].time_ns, 1 * kSecond);
    EXPECT_EQ(pkt_rows[0].cells.size(), kPacketRowWidth);
    EXPECT_EQ(pkt(pkt_rows[0], "iface"), CellValue::utf8("eth0"));
    EXPECT_EQ(pkt(pkt_rows[0], "orig_len"), CellValue::uint32(1514));
    EXPECT_EQ(pkt(pkt_rows[0], "cap_len"), CellValue::uint32(100));
    // Truncation compares the original 1514 bytes with the 100 captured; the stored frame is then
    // cut further, to the 64-byte option.
    EXPECT_EQ(pkt(pkt_rows[0], "truncated"), CellValue::boolean(true));
    EXPECT_EQ(pkt(pkt_rows[0], "proto"), CellValue::utf8("TCP"));
    EXPECT_EQ(pkt(pkt_rows[0], "frame"), CellValue::binary(bytes_text(tcp, 64)));
    EXPECT_EQ(pkt_rows[1].time_ns, 4 * kSecond);
    EXPECT_FALSE(pkt(pkt_rows[1], "iface").has_value());
    EXPECT_EQ(pkt(pkt_rows[1], "proto"), CellValue::utf8("ARP"));
    // The ARP frame is shorter than 64 bytes, so all of it is stored.
    EXPECT_EQ(pkt(pkt_rows[1], "frame"), CellValue::binary(bytes_text(arp, arp.size())));

    // Stats: totals since the entry was made; rates from the second sample on.
    const std::uint64_t first_bytes = tcp.size() + to_agent.size() + udp.size();
    const auto stats_rows = rows_of(s, stats);
    ASSERT_EQ(stats_rows.size(), 2u);
    EXPECT_EQ(stats_rows[0].time_ns, 10 * kSecond);
    EXPECT_EQ(stats_rows[0].cells.size(), kPacketStatsRowWidth);
    EXPECT_EQ(stat(stats_rows[0], "iface"), CellValue::utf8("eth0"));
    // Three eth0 frames so far, the filtered and failed ones included; the nameless ARP frame
    // counts elsewhere.
    EXPECT_EQ(stat(stats_rows[0], "packets_captured"), CellValue::uint64(3));
    EXPECT_EQ(stat(stats_rows[0], "packets_dropped_kernel"), CellValue::uint64(5));
    // No interface drop count was given, so the cell is null.
    EXPECT_FALSE(stat(stats_rows[0], "packets_dropped_iface").has_value());
    EXPECT_EQ(stat(stats_rows[0], "packets_dropped_agent"), CellValue::uint64(9));
    // bytes_captured counts every eth0 frame captured, before any filtering or emitting, so the
    // failed UDP frame is included.
    EXPECT_EQ(stat(stats_rows[0], "bytes_captured"), CellValue::uint64(first_bytes));
    EXPECT_EQ(stat(stats_rows[0], "truncated_count"), CellValue::uint64(1));
    // The first sample has no earlier one to take a rate from, so both rates are 0.
    EXPECT_EQ(stat(stats_rows[0], "pps"), CellValue::float64(0.0));
    EXPECT_EQ(stat(stats_rows[0], "bps"), CellValue::float64(0.0));
    // The stall depends on timing, so only the cell's type is checked.
    EXPECT_TRUE(stat(stats_rows[0], "emit_stall_ms")->has_type(trace::DataType::UInt32));

    // Totals run on from the first sample: two more TCP frames bring packets to 5 and truncations
    // to 3, while the kernel drop count is the newly given 6, not a sum.
    EXPECT_EQ(stat(stats_rows[1], "packets_captured"), CellValue::uint64(5));
    EXPECT_EQ(stat(stats_rows[1], "packets_dropped_kernel"), CellValue::uint64(6));
    EXPECT_EQ(stat(stats_rows[1], "packets_dropped_iface"), CellValue::uint64(1));
    EXPECT_EQ(stat(stats_rows[1], "packets_dropped_agent"), CellValue::uint64(11));
    EXPECT_EQ(stat(stats_rows[1], "bytes_captured"),
              CellValue::uint64(first_bytes + 2 * tcp.size()));
    EXPECT_EQ(stat(stats_rows[1], "truncated_count"), CellValue::uint64(3));
    EXPECT_EQ(stat(stats_rows[1], "pps"), CellValue::float64(1.0));  // 2 packets in 2 s
    EXPECT_EQ(stat(stats_rows[1], "bps"),
              CellValue::float64(2.0 * tcp.size() * 8 / 2.0));  // 200 bytes in 2 s

    // The ARP frame without a name counts under the empty name.
    ASSERT_EQ(decoder.counters().size(), 2u);
    // Without an interface name, the ARP frame counts under the empty key.
    EXPECT_EQ(decoder.counters().at("").packets, 1u);
    EXPECT_EQ(decoder.counters().at("eth0").packets, 5u);
    // frames_seen counts every push, across interfaces, filtered and failed frames included.
    EXPECT_EQ(decoder.frames_seen(), 6u);

    const MetricsSnapshot m = decoder.metrics()->snapshot();
    // Of six received frames, four were emitted, one was filtered and one failed as an emit error;
    // bytes add the ARP frame and the two later TCP frames. The stall total depends on timing, so
    // it is copied from the snapshot and checked separately below.
    const MetricsSnapshot expected{
        .packets_received = 6,
        .packets_emitted = 4,
        .packets_filtered = 1,
        .packets_truncated = 3,
        .bytes_captured = first_bytes + arp.size() + 2 * tcp.size(),
        .stats_rows_emitted = 2,
        .emit_errors = 1,
        .flush_errors = 0,
        .drain_abandoned = 0,
        .emit_stall_ns = m.emit_stall_ns,
    };
    EXPECT_EQ(m, expected);
    // The metrics' stall total equals the sum of the stalls kept in the interface entries.
    const std::uint64_t entry_stalls =
        decoder.counters().at("eth0").emit_stall_ns + decoder.counters().at("").emit_stall_ns;
    EXPECT_EQ(m.emit_stall_ns, entry_stalls);
}

TEST(PacketDecoder, FailedRegistrationCarriesTheDuplicateHintAndIsRetried) {
    RecordingSink sink;
    // The first two add_event calls fail.
    sink.fail_add_event = 2;
    Decoder decoder(DecoderOptions{}, std::move(sink));
    const FrameBytes tcp = tcp_bytes();

    const std::string hint =
        "add_event('capture/packets') — event registration is strict-create, so this fails if "
        "'capture/packets' is "
        "already registered on this source. Two captures sharing one source need distinct names; a "
        "capture "
        "restarted in-process needs a fresh source.";
    // Each push retries registration, so both failures report the same hint followed by the sink's
    // own cause.
    for (int i = 0; i < 2; ++i) {
        const Status r = test_support::block_on(
            decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 1, "eth0")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), hint + ": scripted add_event failure");
        EXPECT_FALSE(decoder.pkt_event_registered());
    }
    // The third push registers and emits; its frame number is 3 because the two failed pushes were
    // counted.
    ASSERT_TRUE(test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 1, "eth0"))));

    const auto rows = rows_of(decoder.sink(), "capture/packets");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(pkt(rows[0], "frame_no"), CellValue::uint64(3));
    // A registration failure is not an emit error: emit_errors stays 0, though all three frames
    // were received and counted.
    const MetricsSnapshot m = decoder.metrics()->snapshot();
    EXPECT_EQ(m.packets_received, 3u);
    EXPECT_EQ(m.packets_emitted, 1u);
    EXPECT_EQ(m.emit_errors, 0u);
    EXPECT_EQ(decoder.counters().at("eth0").packets, 3u);
}

TEST(PacketDecoder, ADuplicateNameFailsUnderTheHint) {
    RecordingSink sink;
    // An event already in the sink's list makes add_event fail with the sink's own text, which
    // becomes the cause under the hint.
    sink.events.push_back({"capture/stats", build_packet_stats_schema()});
    Decoder decoder(DecoderOptions{}, std::move(sink));
    const Status r = test_support::block_on(decoder.push_stats("eth0", 1, 0, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "add_event('capture/stats') — event registration is strict-create, so this fails if "
              "'capture/stats' "
              "is already registered on this source. Two captures sharing one source need distinct "
              "names; a "
              "capture restarted in-process needs a fresh source.");
    EXPECT_THAT(r.error().causes(), ::testing::ElementsAre("Event=capture/stats already exists"));
    // The refusal happened at registration, so it is not counted as an emit error.
    EXPECT_EQ(decoder.metrics()->snapshot().emit_errors, 0u);
}

TEST(PacketDecoder, NamesTheRuleRefusesReportTheirRealCause) {
    struct Case {
        std::string prefix;
        std::string event;  // the name that is refused
    };
    // The sanitizer lets '#', ',', a no-break space and any length through, and the event-name
    // rule refuses each of them.
    const Case cases[] = {
        {"a#b", "a#b/packets"},
        {"a,b", "a,b/packets"},
        {"a\u00a0b", "a\u00a0b/packets"},
        {std::string(121, 'x'), std::string(121, 'x') + "/packets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Decoder decoder(options(c.prefix), RecordingSink{});
        const Status r = test_support::block_on(
            decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp_bytes(), 1, "eth0")));
        ASSERT_FALSE(r);
        const std::string cause =
            trace::validate_trace_name(trace::NameKind::Event, c.event).error().to_string();
        // The error carries the name rule's own message, and the sink is never called, so no
        // strict-create hint is added.
        EXPECT_EQ(r.error().to_string(), "register event '" + c.event + "': " + cause);
        EXPECT_THAT(r.error().to_string(), ::testing::Not(::testing::HasSubstr("strict-create")));
        EXPECT_TRUE(decoder.sink().calls.empty());
        // A refused name keeps failing, because nothing is remembered as registered.
        EXPECT_FALSE(test_support::block_on(decoder.register_schemas()));
    }

    // The longest prefix that fits: 120 bytes and "/packets" make 128.
    Decoder longest(options(std::string(120, 'x')), RecordingSink{});
    // The stats name is shorter than the packets name, so it fits as well.
    EXPECT_TRUE(test_support::block_on(longest.register_schemas()));
    EXPECT_TRUE(longest.pkt_event_registered());
    EXPECT_TRUE(longest.stats_event_registered());
}

TEST(PacketDecoder, ARefusedValueTableIsLoggedAndRowsStillFlow) {
    auto logs = std::make_shared<LogCapture>();
    // Debug is enabled for this target alone, so the refusal's log line can be captured.
    log::install(log::Filter::parse("tavro_packet_decode::codec=debug").value(), logs);
    RecordingSink sink;
    sink.refused_tables = {"ip_proto"};
    Decoder decoder(DecoderOptions{}, std::move(sink));
    const Status r = test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp_bytes(), 1, "eth0")));
    // The capture is uninstalled before any assertion, so a failing ASSERT cannot return while it
    // is still installed.
    log::uninstall();

    ASSERT_TRUE(r) << r.error().to_string();
    // Only the refused table is skipped: the direction table is still added and the row is
    // emitted.
    EXPECT_EQ(decoder.sink().rows.size(), 1u);
    ASSERT_EQ(decoder.sink().value_tables.size(), 1u);
    EXPECT_EQ(decoder.sink().value_tables[0].field, "direction");
    const auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "tavro_packet_decode::codec");
    EXPECT_EQ(lines[0].message,
              "add_value_table(capture/packets.ip_proto) failed: Field 'ip_proto' refused");
}

TEST(PacketDecoder, StoredFrameBytesFollowTheOptions) {
    struct Case {
        const char* name;
        bool log_frames;
        std::optional<std::uint32_t> cap;
        std::optional<std::size_t> stored;  // none: a null frame cell
    };
    // The cap bounds the stored bytes only up to what was captured. A 0 cap stores an empty value
    // rather than none, and with log_frames off the cell is null whatever the cap.
    const Case cases[] = {
        {"cut to the cap", true, 64, 64},
        {"cap above the captured length", true, 256, 100},
        {"no cap stores everything", true, std::nullopt, 100},
        {"zero cap stores an empty frame", true, 0, 0},
        {"not logging frames", false, 64, std::nullopt},
    };
    const FrameBytes tcp = tcp_bytes();
    ASSERT_EQ(tcp.size(), 100u);
    for (const Case& c : cases) {
        Decoder decoder(options("", c.cap, c.log_frames), RecordingSink{});
        ASSERT_TRUE(test_support::block_on(
            decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 1, "eth0", 1514))))
            << c.name;
        const trace::RowCell& cell = pkt(decoder.sink().rows.at(0), "frame");
        if (c.stored) {
            EXPECT_EQ(cell, CellValue::binary(bytes_text(tcp, *c.stored))) << c.name;
        } else {
            EXPECT_FALSE(cell.has_value()) << c.name;
        }
        // Truncation and byte counts come from the frame itself, whatever is stored: 1514 original
        // bytes over 100 captured marks it truncated in every case.
        const MetricsSnapshot m = decoder.metrics()->snapshot();
        EXPECT_EQ(m.packets_truncated, 1u);
        EXPECT_EQ(m.bytes_captured, 100u);
    }
}

TEST(PacketDecoder, TheIfaceOverrideKeysEveryFrameAndSample) {
    Decoder decoder(DecoderOptions{}, RecordingSink{});
    // The override replaces each frame's interface as the counters key, and push_stats reads that
    // same entry.
    decoder.set_iface("eth9");
    const FrameBytes tcp = tcp_bytes();
    ASSERT_TRUE(test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 1, "eth0"))));
    ASSERT_TRUE(test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 2, std::nullopt))));
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 3, 0, std::nullopt)));

    // The stats sample used the eth9 entry rather than making one for eth0, so only one entry
    // exists.
    ASSERT_EQ(decoder.counters().size(), 1u);
    EXPECT_EQ(decoder.counters().at("eth9").packets, 2u);
    // The row keeps the frame's own interface; the sample the name given.
    const auto rows = rows_of(decoder.sink(), "capture/packets");
    // The row records the frame's own interface, or null when it has none.
    EXPECT_EQ(pkt(rows.at(0), "iface"), CellValue::utf8("eth0"));
    EXPECT_FALSE(pkt(rows.at(1), "iface").has_value());
    const auto stats = rows_of(decoder.sink(), "capture/stats");
    EXPECT_EQ(stat(stats.at(0), "iface"), CellValue::utf8("eth0"));
    EXPECT_EQ(stat(stats.at(0), "packets_captured"), CellValue::uint64(2));
}

// The decoder remembers the last entry it found: whatever key the previous
// frame had, and whether the override was set for it, each frame counts
// under its own key, also after the decoder has been moved.
TEST(PacketDecoder, EachFrameCountsUnderItsOwnKeyWhateverThePreviousOnes) {
    const FrameBytes tcp = tcp_bytes();
    const auto push = [&](Decoder& d, std::optional<std::string_view> iface) {
        ASSERT_TRUE(test_support::block_on(
            d.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, 1, iface))));
    };
    const auto packets = [](const Decoder& d) {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [key, entry] : d.counters()) out[key] = entry.packets;
        return out;
    };
    Decoder first(DecoderOptions{}, RecordingSink{});
    // Keys in order: eth0 three times and eth1 once here, then the nameless frame under "", eth0 a
    // fourth time, eth9 under the override, and eth0 again once it is cleared; after the move,
    // eth0 reaches 6 and eth1 2.
    for (const auto iface : {"eth0", "eth1", "eth0", "eth0"}) push(first, iface);
    push(first, std::nullopt);
    push(first, "eth0");
    first.set_iface("eth9");
    push(first, "eth0");
    first.set_iface(std::nullopt);
    push(first, "eth0");

    Decoder second(std::move(first));
    push(second, "eth0");
    push(second, "eth1");
    const std::map<std::string, std::uint64_t> expected{
        {"", 1}, {"eth0", 6}, {"eth1", 2}, {"eth9", 1}};
    EXPECT_EQ(packets(second), expected);
}

TEST(PacketDecoder, StatsRatesFromConsecutiveSamples) {
    struct Step {
        const char* name;
        std::int64_t time_ns;
        std::uint64_t add_packets;
        std::uint64_t add_bytes;
        double pps;
        double bps;
    };
    // Rates use the previous sample, whatever its time: at 12 s, 1000 packets and 1,000,000 bytes
    // over 2 s give 500 pps and 4,000,000 bps. A sample at the same or an earlier time gives 0 but
    // still becomes the reference, so the 13 s sample divides its 4 new packets by the 2 s since
    // 11 s. Half a second later, 1 packet and 1 byte give 2 pps and 16 bps.
    const Step steps[] = {
        {"first sample", 10 * kSecond, 7, 700, 0.0, 0.0},
        {"2 s later", 12 * kSecond, 1000, 1'000'000, 500.0, 4'000'000.0},
        {"same time", 12 * kSecond, 10, 10, 0.0, 0.0},
        {"earlier time", 11 * kSecond, 10, 10, 0.0, 0.0},
        {"from the earlier reference", 13 * kSecond, 4, 0, 2.0, 0.0},
        {"half a second", 13 * kSecond + kSecond / 2, 1, 1, 2.0, 16.0},
    };
    Decoder decoder(DecoderOptions{}, RecordingSink{});
    for (const Step& step : steps) {
        // counters_entry finds or makes the entry; counts are added to it directly, without
        // pushing frames.
        IfaceCounters& entry = decoder.counters_entry("eth0");
        entry.packets += step.add_packets;
        entry.bytes += step.add_bytes;
        ASSERT_TRUE(
            test_support::block_on(decoder.push_stats("eth0", step.time_ns, 0, std::nullopt)))
            << step.name;
        const RecordedRow& row = decoder.sink().rows.back();
        EXPECT_EQ(stat(row, "pps"), CellValue::float64(step.pps)) << step.name;
        EXPECT_EQ(stat(row, "bps"), CellValue::float64(step.bps)) << step.name;
        // last_sample_ns follows every sample, even one earlier than the previous.
        EXPECT_EQ(decoder.counters().at("eth0").last_sample_ns, step.time_ns) << step.name;
    }
}

TEST(PacketDecoder, RatesAndStallsSaturateInsteadOfWrapping) {
    Decoder decoder(DecoderOptions{}, RecordingSink{});
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    IfaceCounters& entry = decoder.counters_entry("eth0");

    // The whole signed time range between two samples, and a byte count
    // whose bit count does not fit 64 bits.
    ASSERT_TRUE(test_support::block_on(
        decoder.push_stats("eth0", std::numeric_limits<std::int64_t>::min(), 0, std::nullopt)));
    entry.bytes = kMax / 2;
    entry.packets = 10;
    ASSERT_TRUE(test_support::block_on(
        decoder.push_stats("eth0", std::numeric_limits<std::int64_t>::max(), 0, std::nullopt)));
    // INT64_MIN to INT64_MAX is 2^64-1 ns, which fits unsigned. kMax/2 bytes is more bits than 64
    // can hold, so the bit delta saturates at kMax and bps is kMax divided by the elapsed seconds.
    const double seconds = static_cast<double>(kMax) / 1e9;
    EXPECT_EQ(stat(decoder.sink().rows.back(), "bps"),
              CellValue::float64(static_cast<double>(kMax) / seconds));
    EXPECT_EQ(stat(decoder.sink().rows.back(), "pps"), CellValue::float64(10.0 / seconds));

    // Counters that went backwards (a reset source) give 0, not a huge rate.
    entry.packets = 1;
    entry.bytes = 1;
    // Resetting the reference time to 0 makes the elapsed time a positive 1 s, so the 0 rates come
    // only from the counters going backwards.
    entry.last_sample_ns = 0;
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", kSecond, 0, std::nullopt)));
    EXPECT_EQ(stat(decoder.sink().rows.back(), "pps"), CellValue::float64(0.0));
    EXPECT_EQ(stat(decoder.sink().rows.back(), "bps"), CellValue::float64(0.0));

    // emit_stall_ms is capped at 32 bits; the stall sums themselves stick at
    // 2^64-1 (the sink now waits, so every emit adds a stall).
    decoder.sink().log_wait = 1ms;
    // kMax-1 ns in milliseconds is far above 32 bits, so the row's cell is capped at
    // 4,294,967,295, and the row's own 1 ms wait pushes the sum to kMax.
    entry.emit_stall_ns = kMax - 1;
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 2 * kSecond, 0, std::nullopt)));
    EXPECT_EQ(stat(decoder.sink().rows.back(), "emit_stall_ms"), CellValue::uint32(4'294'967'295u));
    // Once at the maximum, further stalls leave the sum unchanged.
    entry.add_emit_stall(5);
    EXPECT_EQ(entry.emit_stall_ns, kMax);
    // The metrics total saturates the same way when the next emit adds its wait.
    decoder.metrics()->emit_stall_ns.store(kMax - 1);
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 3 * kSecond, 0, std::nullopt)));
    EXPECT_EQ(decoder.counters().at("eth0").emit_stall_ns, kMax);
    EXPECT_EQ(decoder.metrics()->snapshot().emit_stall_ns, kMax);
}

TEST(PacketDecoder, EmitStallTimesTheSinksWaitOnAnEventLoop) {
    // The helper's road: one task on an event loop pushes frames into a sink
    // that waits before accepting each row.
    RecordingSink sink;
    sink.log_wait = 30ms;
    sink.failing_rows = {1};  // a failed emit's wait counts too
    Decoder decoder(DecoderOptions{}, std::move(sink));
    const FrameBytes tcp = tcp_bytes();

    asio::io_context ctx;
    std::vector<bool> results;
    std::optional<StatsSample> last;
    // The decoder's methods are awaited in turn inside one coroutine on the loop.
    auto task = [&]() -> asio::awaitable<void> {
        results.push_back(static_cast<bool>(co_await decoder.register_schemas()));
        for (int i = 0; i < 2; ++i) {
            results.push_back(static_cast<bool>(co_await decoder.push_frame(
                dissect::LinkType::ethernet(), frame_of(tcp, i, "eth0"))));
        }
        results.push_back(
            static_cast<bool>(co_await decoder.push_stats("eth0", 10, 0, std::nullopt)));
        results.push_back(
            static_cast<bool>(co_await decoder.push_stats("eth0", 20, 0, std::nullopt)));
    };
    // Any exception from the task is rethrown out of ctx.run(), so the test sees it.
    asio::co_spawn(ctx, task(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run();
    // register_schemas and the first frame succeed, the second frame's row (index 1) fails, and
    // both samples succeed.
    EXPECT_THAT(results, ::testing::ElementsAre(true, true, false, true, true));

    // Two packet rows and two stats rows, 30 ms each.
    const MetricsSnapshot m = decoder.metrics()->snapshot();
    // Four emits of at least 30 ms each give at least 120 ms; the upper bound only guards against
    // a runaway figure.
    EXPECT_GE(m.emit_stall_ns, 120'000'000u);
    EXPECT_LT(m.emit_stall_ns, 30'000'000'000u);
    EXPECT_EQ(decoder.counters().at("eth0").emit_stall_ns, m.emit_stall_ns);
    // The second sample shows the first three waits, in whole milliseconds.
    const auto stats = rows_of(decoder.sink(), "capture/stats");
    ASSERT_EQ(stats.size(), 2u);
    // A sample's cell shows the stalls before its own emit: two packet rows (60 ms) for the first,
    // plus the first sample's row (90 ms) for the second.
    const auto first_ms = *stat(stats[0], "emit_stall_ms")->get_if<std::uint32_t>();
    const auto second_ms = *stat(stats[1], "emit_stall_ms")->get_if<std::uint32_t>();
    EXPECT_GE(first_ms, 60u);
    EXPECT_GE(second_ms, 90u);
    EXPECT_GT(second_ms, first_ms);
}

TEST(PacketDecoder, AgentDropsFillTheirColumnOnlyWhenSet) {
    Decoder decoder(DecoderOptions{}, RecordingSink{});
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 1, 0, std::nullopt)));
    // Without set_agent_drops, the column stays null.
    EXPECT_FALSE(stat(decoder.sink().rows.back(), "packets_dropped_agent").has_value());
    decoder.set_agent_drops(std::make_shared<std::atomic<std::uint64_t>>(0));
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 2, 0, std::nullopt)));
    // Once a counter is set, even a 0 count is written.
    EXPECT_EQ(stat(decoder.sink().rows.back(), "packets_dropped_agent"), CellValue::uint64(0));
}

TEST(PacketDecoder, RegisterSchemasRegistersPacketThenStatsOnce) {
    Decoder decoder(options("cap"), RecordingSink{});
    ASSERT_TRUE(test_support::block_on(decoder.register_schemas()));
    // A second call registers nothing more, so the sink sees each call once.
    ASSERT_TRUE(test_support::block_on(decoder.register_schemas()));
    EXPECT_THAT(
        decoder.sink().calls,
        ::testing::ElementsAre("add_event cap/packets", "add_value_table cap/packets.ip_proto",
                               "add_value_table cap/packets.direction", "add_event cap/stats"));

    // When the packet event fails, the stats event is not tried.
    RecordingSink failing;
    // Only the first add_event is scripted to fail, yet the stats event is never attempted,
    // because the packet event comes first and its failure ends the call.
    failing.fail_add_event = 1;
    Decoder second(options("cap"), std::move(failing));
    EXPECT_FALSE(test_support::block_on(second.register_schemas()));
    EXPECT_THAT(second.sink().calls, ::testing::ElementsAre("add_event cap/packets"));
    EXPECT_FALSE(second.stats_event_registered());
}

// A sink of the synchronous road only, with a flush that fails for the
// events it is told to.
struct SyncFlushingSink {
    struct Event {
        std::string name;
    };
    std::vector<std::string> calls;
    std::set<std::string> failing_flushes;

    // Registration here is immediate and cannot fail; only flush_now fails, for names listed in
    // failing_flushes.
    Result<Event> add_event_now(std::string_view name, const std::shared_ptr<arrow::Schema>&) {
        return Event{std::string(name)};
    }
    Status add_value_table_now(Event&, std::string_view, std::span<const ValueLabel>) { return {}; }
    Status emit_pkt_row_now(Event&, std::int64_t, const dissect::DissectedPacket&, StoredFrame) {
        return {};
    }
    Status emit_pkt_stats_row_now(Event&, std::int64_t, const StatsSample&) { return {}; }
    Status flush_now(Event& event) {
        calls.push_back("flush " + event.name);
        if (failing_flushes.contains(event.name)) return failf("flush of {} failed", event.name);
        return {};
    }
    bool emit_may_wait(const Event&) const { return false; }
};
// Having only _now methods makes this a synchronous sink and not an awaitable one.
static_assert(SyncPacketSink<SyncFlushingSink> && !PacketSink<SyncFlushingSink>);

TEST(PacketDecoder, FlushTriesEveryRegisteredEventAndReturnsTheFirstFailure) {
    PacketDecoder<SyncFlushingSink> decoder(DecoderOptions{}, SyncFlushingSink{});
    // With no event registered, flushing touches nothing and succeeds.
    EXPECT_TRUE(decoder.flush_now());
    EXPECT_TRUE(decoder.sink().calls.empty());

    ASSERT_TRUE(decoder.ensure_pkt_event_now());
    EXPECT_TRUE(decoder.flush_now());
    EXPECT_THAT(decoder.sink().calls, ::testing::ElementsAre("flush capture/packets"));

    ASSERT_TRUE(decoder.ensure_stats_event_now());
    decoder.sink().calls.clear();
    decoder.sink().failing_flushes = {"capture/packets", "capture/stats"};
    // Both flushes are tried in registration order even though the first fails, and the first
    // error is returned.
    const Status r = decoder.flush_now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "flush of capture/packets failed");
    EXPECT_THAT(decoder.sink().calls,
                ::testing::ElementsAre("flush capture/packets", "flush capture/stats"));
}

// A sink that replaces both provided emits.
struct OverridingSink : RecordingSink {
    std::vector<std::uint64_t> packet_frame_nos;
    std::vector<std::optional<std::size_t>> stored_sizes;
    std::vector<StatsSample> samples;
    std::vector<std::string> sample_ifaces;

    // When a sink defines this, the decoder hands it the dissected packet and the stored frame
    // instead of building cells for log_at.
    asio::awaitable<Status> emit_pkt_row(Event&, std::int64_t, dissect::DissectedPacket packet,
                                         StoredFrame stored) {
        packet_frame_nos.push_back(packet.frame_no);
        // An empty StoredFrame is recorded as nullopt, otherwise its size.
        stored_sizes.push_back(stored ? std::optional(stored->size()) : std::nullopt);
        co_return Status{};
    }
    asio::awaitable<Status> emit_pkt_stats_row(Event&, std::int64_t, StatsSample sample) {
        sample_ifaces.emplace_back(sample.iface);  // borrowed: copy it while it is valid
        samples.push_back(sample);
        co_return Status{};
    }
};
// The concepts detect a sink's own emits; the plain recording sink has none.
static_assert(EmitsPktRow<OverridingSink> && EmitsPktStatsRow<OverridingSink>);
static_assert(!EmitsPktRow<RecordingSink> && !EmitsPktStatsRow<RecordingSink>);

TEST(PacketDecoder, ASinkMayReplaceTheProvidedEmits) {
    PacketDecoder<OverridingSink> decoder(options("", 10, true), OverridingSink{});
    ASSERT_TRUE(test_support::block_on(
        decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp_bytes(), 1, "eth0"))));
    ASSERT_TRUE(test_support::block_on(decoder.push_stats("eth0", 2, 4, 5)));

    const OverridingSink& s = decoder.sink();
    EXPECT_TRUE(s.rows.empty());  // log_at was never used
    EXPECT_THAT(s.packet_frame_nos, ::testing::ElementsAre(1));
    // The 10-byte cap is applied before the frame reaches the sink's own emit.
    EXPECT_THAT(s.stored_sizes, ::testing::ElementsAre(std::optional<std::size_t>(10)));
    ASSERT_EQ(s.samples.size(), 1u);
    EXPECT_EQ(s.sample_ifaces[0], "eth0");
    // The sample carries the running packet total and the drop counts as given.
    EXPECT_EQ(s.samples[0].packets_captured, 1u);
    EXPECT_EQ(s.samples[0].packets_dropped_kernel, 4u);
    EXPECT_EQ(s.samples[0].packets_dropped_iface, 5u);
    // Emits through the sink's own methods still count in the metrics.
    EXPECT_EQ(decoder.metrics()->snapshot().packets_emitted, 1u);
    EXPECT_EQ(decoder.metrics()->snapshot().stats_rows_emitted, 1u);
}

// Events and a sink that note when they are destroyed.
struct TeardownSink : RecordingSink {
    struct Event {
        std::string name;
        std::shared_ptr<std::vector<std::string>> order;
        Event(std::string n, std::shared_ptr<std::vector<std::string>> o)
            : name(std::move(n)), order(std::move(o)) {}
        // A moved-from event has no order pointer, so only its last owner records the destruction.
        Event(Event&& other) noexcept
            : name(std::move(other.name)), order(std::move(other.order)) {}
        ~Event() {
            if (order) order->push_back("event " + name);
        }
    };
    std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
    bool alive = true;

    TeardownSink() = default;
    // The moved-from sink is marked dead, so only the one held by the decoder records "sink".
    TeardownSink(TeardownSink&& other) noexcept : order(other.order) { other.alive = false; }
    ~TeardownSink() {
        if (alive) order->push_back("sink");
    }

    asio::awaitable<Result<Event>> add_event(std::string name, std::shared_ptr<arrow::Schema>) {
        co_return Event(std::move(name), order);
    }
    asio::awaitable<Status> log_at(Event&, std::int64_t, std::span<const trace::RowCell>) {
        co_return Status{};
    }
    asio::awaitable<Status> add_value_table(Event&, std::string_view, std::span<const ValueLabel>) {
        co_return Status{};
    }
};

TEST(PacketDecoder, TheSinkIsDestroyedBeforeItsEvents) {
    auto order = std::make_shared<std::vector<std::string>>();
    {
        PacketDecoder<TeardownSink> decoder(DecoderOptions{}, TeardownSink{});
        // The order list outlives the decoder through this shared pointer.
        order = decoder.sink().order;
        ASSERT_TRUE(test_support::block_on(decoder.register_schemas()));
    }
    // The sink goes first, then the events in reverse order of registration, stats before packets.
    EXPECT_THAT(*order,
                ::testing::ElementsAre("sink", "event capture/stats", "event capture/packets"));
}

TEST(PacketDecoder, MetricsCanBeReadWhileAnotherThreadDecodes) {
    Decoder decoder(DecoderOptions{}, RecordingSink{});
    const std::shared_ptr<Metrics> metrics = decoder.metrics();
    const FrameBytes tcp = tcp_bytes();
    std::atomic<bool> done{false};
    // The worker thread drives the decoder through block_on; the main thread only reads the shared
    // Metrics.
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i)
            (void)test_support::block_on(
                decoder.push_frame(dissect::LinkType::ethernet(), frame_of(tcp, i, "eth0")));
        done = true;
    });
    std::uint64_t last = 0;
    while (!done) {
        const std::uint64_t now = metrics->snapshot().packets_received;
        // Counts read mid-run never go backwards.
        EXPECT_GE(now, last);
        last = now;
    }
    worker.join();
    // Once the worker has finished, every frame has been received and emitted.
    EXPECT_EQ(metrics->snapshot().packets_received, 2000u);
    EXPECT_EQ(metrics->snapshot().packets_emitted, 2000u);
}

}  // namespace
}  // namespace tavro::decode
