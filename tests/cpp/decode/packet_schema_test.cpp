/*
 * Pins down the exact Arrow schemas for packet rows and packet stats rows: column order, type,
 * nullability, per-field unit metadata and the schema-level event type. Each test lists the
 * expected columns in order and passes them to expect_schema, which walks the schema by position.
 * The row-width constants are tied to these lists, with one extra column for time_ns.
 */
#include "decode/packet_schema.hpp"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::decode {
namespace {

// One expected column, matched against the schema field at the same position.
struct ExpectedColumn {
    std::string_view name;
    std::shared_ptr<arrow::DataType> type;
    bool nullable;
    std::string_view unit;  // empty: the field has no metadata at all
};

void expect_schema(const arrow::Schema& schema, const std::vector<ExpectedColumn>& expected,
                   std::string_view event_type) {
    // A count mismatch stops here, before the loop would index expected out of range.
    ASSERT_EQ(schema.num_fields(), static_cast<int>(expected.size()));
    for (int i = 0; i < schema.num_fields(); ++i) {
        const arrow::Field& f = *schema.field(i);
        const ExpectedColumn& e = expected[static_cast<std::size_t>(i)];
        // Tags every failure in this iteration with the column name. The "column i + 1" text below
        // is the one-based position.
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(f.name(), e.name) << "column " << i + 1;
        // Type equality is structural, so a timestamp must match both its unit and its time zone.
        EXPECT_TRUE(f.type()->Equals(*e.type))
            << f.type()->ToString() << " vs " << e.type->ToString();
        EXPECT_EQ(f.nullable(), e.nullable);
        if (e.unit.empty()) {
            EXPECT_FALSE(f.HasMetadata());
        } else {
            // A unit requires exactly one metadata entry, keyed tavro.field.unit; any extra key
            // fails the size check.
            ASSERT_TRUE(f.HasMetadata());
            const auto& md = *f.metadata();
            ASSERT_EQ(md.size(), 1);
            EXPECT_EQ(md.key(0), "tavro.field.unit");
            EXPECT_EQ(md.value(0), e.unit);
        }
    }
    // The schema itself must carry exactly one metadata entry, the event type string.
    ASSERT_TRUE(schema.HasMetadata());
    const auto& md = *schema.metadata();
    ASSERT_EQ(md.size(), 1);
    EXPECT_EQ(md.key(0), "tavro.event.type");
    EXPECT_EQ(md.value(0), event_type);
}

std::shared_ptr<arrow::DataType> utc_ns() {
    // Nanosecond timestamps tagged UTC; a timestamp without a zone would not compare equal.
    return arrow::timestamp(arrow::TimeUnit::NANO, "UTC");
}

TEST(PacketSchema, ColumnsTypesNullabilityAndMetadata) {
    // 32 columns. Only time_ns, frame_no, link_type, orig_len, cap_len, truncated and proto are
    // non-nullable, the same columns packet_row fills for an empty packet plus time_ns. Byte
    // counts carry the unit B.
    const std::vector<ExpectedColumn> expected = {
        {"time_ns", utc_ns(), false, ""},           {"frame_no", arrow::uint64(), false, ""},
        {"iface", arrow::utf8(), true, ""},         {"link_type", arrow::uint16(), false, ""},
        {"orig_len", arrow::uint32(), false, "B"},  {"cap_len", arrow::uint32(), false, "B"},
        {"truncated", arrow::boolean(), false, ""}, {"eth_src", arrow::utf8(), true, ""},
        {"eth_dst", arrow::utf8(), true, ""},       {"eth_type", arrow::uint16(), true, ""},
        {"vlan_id", arrow::uint16(), true, ""},     {"ip_version", arrow::uint8(), true, ""},
        {"src_ip", arrow::utf8(), true, ""},        {"dst_ip", arrow::utf8(), true, ""},
        {"ip_proto", arrow::uint8(), true, ""},     {"ip_ttl", arrow::uint8(), true, ""},
        {"ip_len", arrow::uint16(), true, "B"},     {"frag_offset", arrow::uint16(), true, ""},
        {"src_port", arrow::uint16(), true, ""},    {"dst_port", arrow::uint16(), true, ""},
        {"tcp_flags", arrow::uint8(), true, ""},    {"tcp_seq", arrow::uint32(), true, ""},
        {"tcp_ack", arrow::uint32(), true, ""},     {"tcp_window", arrow::uint16(), true, "B"},
        {"udp_len", arrow::uint16(), true, "B"},    {"icmp_type", arrow::uint8(), true, ""},
        {"icmp_code", arrow::uint8(), true, ""},    {"flow_id", arrow::uint64(), true, ""},
        {"direction", arrow::uint8(), true, ""},    {"proto", arrow::utf8(), false, ""},
        {"info", arrow::utf8(), true, ""},          {"frame", arrow::binary(), true, ""},
    };
    expect_schema(*build_packet_schema(), expected, "tavro.packet.v1");
    // With 32 columns, kPacketRowWidth must be 31: every column but time_ns has a cell.
    EXPECT_EQ(expected.size(), 1 + kPacketRowWidth);
}

TEST(PacketSchema, StatsColumnsTypesNullabilityAndMetadata) {
    // Only the iface and agent drop counts may be null. Rates carry per-second units.
    const std::vector<ExpectedColumn> expected = {
        {"time_ns", utc_ns(), false, ""},
        {"iface", arrow::utf8(), false, ""},
        {"packets_captured", arrow::uint64(), false, ""},
        {"packets_dropped_kernel", arrow::uint64(), false, ""},
        {"packets_dropped_iface", arrow::uint64(), true, ""},
        {"packets_dropped_agent", arrow::uint64(), true, ""},
        {"bytes_captured", arrow::uint64(), false, "B"},
        {"truncated_count", arrow::uint64(), false, ""},
        {"emit_stall_ms", arrow::uint32(), false, "ms"},
        {"pps", arrow::float64(), false, "packet/s"},
        {"bps", arrow::float64(), false, "bit/s"},
    };
    expect_schema(*build_packet_stats_schema(), expected, "tavro.packet.stats.v1");
    // With 11 columns, kPacketStatsRowWidth must be 10.
    EXPECT_EQ(expected.size(), 1 + kPacketStatsRowWidth);
}

TEST(PacketSchema, EachCallBuildsANewSchema) {
    const auto a = build_packet_schema();
    const auto b = build_packet_schema();
    // Each call returns a separate object, yet the two are equal with metadata included.
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(a->Equals(*b, /*check_metadata=*/true));
}

}  // namespace
}  // namespace tavro::decode
