/*
 * Checks how packet_row turns a dissected packet plus an optional stored frame into fixed-width
 * cells, and how packet_stats_row does the same for a stats sample. Each test builds its input and
 * the matching schema, then hands both to expect_cells. expect_cells finds every cell by its
 * column name rather than by position, so the tests stay valid when schema and row are reordered
 * together. Any column left out of a test's expected map must be absent, so each test spells out
 * the full set of present cells.
 */
#include "decode/packet_row.hpp"

#include <arrow/type.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "decode/packet_schema.hpp"
#include "dissect/dissect.hpp"
#include "support/frame_bytes.hpp"

namespace tavro::decode {
namespace {

using trace::CellValue;

// Cell index of each packet or stats column, read from the schema (cell i
// is column i + 2, after time_ns).
std::map<std::string, std::size_t> cell_index(const arrow::Schema& schema) {
    // Field 0 (time_ns) is skipped, so field i maps to cell i - 1. In the packet schema, info is
    // field 30 and lands in cell 29; frame is field 31 and lands in cell 30.
    std::map<std::string, std::size_t> out;
    for (int i = 1; i < schema.num_fields(); ++i)
        out[schema.field(i)->name()] = static_cast<std::size_t>(i - 1);
    return out;
}

std::string show(const trace::RowCell& cell) {
    // Used only in failure messages, so an absent cell and a present empty string print
    // differently.
    return cell ? fmt::format("{}", *cell) : std::string("(absent)");
}

// Checks that exactly the named cells are present, with these values and
// kinds, and every other cell is absent.
template <std::size_t N>
void expect_cells(const std::array<trace::RowCell, N>& row, const arrow::Schema& schema,
                  const std::map<std::string, CellValue>& expected) {
    const auto index = cell_index(schema);
    // The schema must name one column per cell. A repeated column name collapses in the map and
    // fails here, and so does a width that changes in only one of schema or row. The ASSERT
    // returns from this helper before any per-cell check runs.
    ASSERT_EQ(index.size(), N);
    for (const auto& [name, i] : index) {
        const auto it = expected.find(name);
        if (it == expected.end()) {
            EXPECT_FALSE(row[i].has_value()) << name << " should be absent, is " << show(row[i]);
        } else {
            // Compares the optional cell with the expected CellValue, so an absent cell fails here
            // just as a wrong value does.
            EXPECT_EQ(row[i], it->second) << name << ": " << show(row[i]);
        }
    }
}

dissect::DissectedPacket full_packet() {
    // Sets every optional field so that each nullable column has a value to check. The iface text
    // is longer than common small-string buffers.
    dissect::DissectedPacket p;
    p.frame_no = 7;
    p.iface = "an-interface-name-longer-than-sso";
    p.link_type = 1;
    p.orig_len = 1514;
    p.cap_len = 100;
    p.truncated = true;
    p.eth_src = dissect::MacText("02:00:00:00:00:01");
    p.eth_dst = dissect::MacText("02:00:00:00:00:02");
    p.eth_type = 0x0800;
    p.vlan_id = 100;
    p.ip_version = 4;
    p.src_ip = dissect::IpText("10.0.0.1");
    p.dst_ip = dissect::IpText("10.0.0.2");
    p.ip_proto = 6;
    p.ip_ttl = 64;
    p.ip_len = 1500;
    p.frag_offset = 8;
    p.src_port = 1234;
    p.dst_port = 80;
    p.tcp_flags = 0x18;
    p.tcp_seq = 1000;
    p.tcp_ack = 2000;
    p.tcp_window = 512;
    p.udp_len = 33;
    p.icmp_type = 3;
    p.icmp_code = 4;
    p.flow_id = 0x1122334455667788;
    p.direction = 1;
    p.proto = "TCP";
    p.info = dissect::InfoText("1234 → 80 [PSH, ACK] Seq=1000 Ack=2000 Win=512 Len=0");
    return p;
}

TEST(PacketRow, EveryColumnTakesItsFieldWithItsType) {
    // The three stored bytes must reach the frame cell as a binary value of exactly those bytes.
    // The expected string below is built with an explicit length of 3.
    const std::array<std::uint8_t, 3> frame{1, 2, 3};
    const PacketRow row = packet_row(full_packet(), std::span<const std::uint8_t>(frame));
    expect_cells(
        row, *build_packet_schema(),
        {
            {"frame_no", CellValue::uint64(7)},
            {"iface", CellValue::utf8("an-interface-name-longer-than-sso")},
            {"link_type", CellValue::uint16(1)},
            {"orig_len", CellValue::uint32(1514)},
            {"cap_len", CellValue::uint32(100)},
            {"truncated", CellValue::boolean(true)},
            {"eth_src", CellValue::utf8("02:00:00:00:00:01")},
            {"eth_dst", CellValue::utf8("02:00:00:00:00:02")},
            {"eth_type", CellValue::uint16(0x0800)},
            {"vlan_id", CellValue::uint16(100)},
            {"ip_version", CellValue::uint8(4)},
            {"src_ip", CellValue::utf8("10.0.0.1")},
            {"dst_ip", CellValue::utf8("10.0.0.2")},
            {"ip_proto", CellValue::uint8(6)},
            {"ip_ttl", CellValue::uint8(64)},
            {"ip_len", CellValue::uint16(1500)},
            {"frag_offset", CellValue::uint16(8)},
            {"src_port", CellValue::uint16(1234)},
            {"dst_port", CellValue::uint16(80)},
            {"tcp_flags", CellValue::uint8(0x18)},
            {"tcp_seq", CellValue::uint32(1000)},
            {"tcp_ack", CellValue::uint32(2000)},
            {"tcp_window", CellValue::uint16(512)},
            {"udp_len", CellValue::uint16(33)},
            {"icmp_type", CellValue::uint8(3)},
            {"icmp_code", CellValue::uint8(4)},
            {"flow_id", CellValue::uint64(0x1122334455667788)},
            {"direction", CellValue::uint8(1)},
            {"proto", CellValue::utf8("TCP")},
            {"info", CellValue::utf8("1234 → 80 [PSH, ACK] Seq=1000 Ack=2000 Win=512 Len=0")},
            {"frame", CellValue::binary(std::string("\x01\x02\x03", 3))},
        });
}

TEST(PacketRow, AlwaysPresentColumnsOfAnEmptyPacket) {
    // A default packet with only frame_no and proto set. The non-nullable columns still get cells
    // (zero lengths, link type 0, truncated false). Every nullable one stays absent, including
    // iface and the frame passed as nullopt.
    dissect::DissectedPacket p;
    p.frame_no = 1;
    p.proto = "Unknown";
    const PacketRow row = packet_row(std::move(p), std::nullopt);
    expect_cells(row, *build_packet_schema(),
                 {
                     {"frame_no", CellValue::uint64(1)},
                     {"link_type", CellValue::uint16(0)},
                     {"orig_len", CellValue::uint32(0)},
                     {"cap_len", CellValue::uint32(0)},
                     {"truncated", CellValue::boolean(false)},
                     {"proto", CellValue::utf8("Unknown")},
                 });
}

TEST(PacketRow, StoredFrameEmptyIsNotNull) {
    // Cell 30 is the frame column (schema field 31), read here by position.
    const auto frame_cell = [](StoredFrame stored) {
        dissect::DissectedPacket p;
        p.proto = "Unknown";
        return packet_row(std::move(p), stored)[30];
    };
    // An empty span is a stored frame of no bytes and yields a present, empty binary cell. nullopt
    // means no frame was stored and leaves the cell absent.
    EXPECT_EQ(frame_cell(std::span<const std::uint8_t>()), CellValue::binary(std::string()));
    EXPECT_FALSE(frame_cell(std::nullopt).has_value());
}

TEST(PacketRow, ArpFrameHasOnlyAddressesAboveTheLinkLayer) {
    using test_support::FrameBytes;
    FrameBytes b;
    // Ethernet type 0x0806, then an ARP header: hardware type 1, protocol type 0x0800, address
    // lengths 6 and 4, operation 1.
    b.ethernet(0x0806).be16(1).be16(0x0800).u8(6).u8(4).be16(1);
    // Sender MAC and sender IP, then a zeroed target MAC and the target IP. The expected src_ip
    // and dst_ip come from the two IP fields.
    b.raw({0x02, 0, 0, 0, 0, 0x01}).raw(test_support::kHostA).zeros(6).raw(test_support::kHostB);
    const dissect::CapturedFrame frame = b.frame();
    const PacketRow row =
        packet_row(dissect::dissect(dissect::LinkType::ethernet(), frame), std::nullopt);
    expect_cells(
        row, *build_packet_schema(),
        {
            {"frame_no", CellValue::uint64(0)},
            {"link_type", CellValue::uint16(1)},
            {"orig_len", CellValue::uint32(static_cast<std::uint32_t>(b.size()))},
            {"cap_len", CellValue::uint32(static_cast<std::uint32_t>(b.size()))},
            {"truncated", CellValue::boolean(false)},
            {"eth_src", CellValue::utf8("02:00:00:00:00:01")},
            {"eth_dst", CellValue::utf8("02:00:00:00:00:02")},
            {"eth_type", CellValue::uint16(0x0806)},
            {"src_ip", CellValue::utf8("10.0.0.1")},
            {"dst_ip", CellValue::utf8("10.0.0.2")},
            {"proto", CellValue::utf8("ARP")},
            {"info", row[29].value_or(CellValue())},  // the summary is the dissector's concern
        });
    // The info entry above compares row[29] with itself, so these two checks carry the real
    // demand: the summary must exist and must be a string.
    ASSERT_TRUE(row[29].has_value());
    EXPECT_TRUE(row[29]->has_type(trace::DataType::String));
}

TEST(PacketStatsRow, AllColumns) {
    // Designated initializers must follow StatsSample's member order. Each field gets a distinct
    // nonzero value, so swapped columns show up as mismatches.
    const StatsSample sample{
        .iface = "eth0",
        .packets_captured = 10,
        .packets_dropped_kernel = 2,
        .packets_dropped_iface = 3,
        .packets_dropped_agent = 4,
        .bytes_captured = 5000,
        .truncated_count = 1,
        .emit_stall_ms = 6,
        .pps = 1.5,
        .bps = 12.0,
    };
    expect_cells(packet_stats_row(sample), *build_packet_stats_schema(),
                 {
                     {"iface", CellValue::utf8("eth0")},
                     {"packets_captured", CellValue::uint64(10)},
                     {"packets_dropped_kernel", CellValue::uint64(2)},
                     {"packets_dropped_iface", CellValue::uint64(3)},
                     {"packets_dropped_agent", CellValue::uint64(4)},
                     {"bytes_captured", CellValue::uint64(5000)},
                     {"truncated_count", CellValue::uint64(1)},
                     {"emit_stall_ms", CellValue::uint32(6)},
                     {"pps", CellValue::float64(1.5)},
                     {"bps", CellValue::float64(12.0)},
                 });
}

TEST(PacketStatsRow, MissingDropCountsAreTheOnlyNulls) {
    // A default sample with only iface set, to an empty string. That still counts as a present
    // cell, since iface is non-nullable in the stats schema. The two drop counts missing from the
    // map must be absent; every other column must be zero.
    StatsSample sample;
    sample.iface = "";
    expect_cells(packet_stats_row(sample), *build_packet_stats_schema(),
                 {
                     {"iface", CellValue::utf8("")},
                     {"packets_captured", CellValue::uint64(0)},
                     {"packets_dropped_kernel", CellValue::uint64(0)},
                     {"bytes_captured", CellValue::uint64(0)},
                     {"truncated_count", CellValue::uint64(0)},
                     {"emit_stall_ms", CellValue::uint32(0)},
                     {"pps", CellValue::float64(0.0)},
                     {"bps", CellValue::float64(0.0)},
                 });
}

}  // namespace
}  // namespace tavro::decode
