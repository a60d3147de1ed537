#include "decode/packet_schema.hpp"

#include <array>
#include <vector>

#include <arrow/type.h>

#include "trace/data_type.hpp"
#include "trace/event_metadata.hpp"

namespace tavro::decode {

namespace {

using trace::DataType;

struct Column {
    std::string_view name;
    DataType type;  // built with DataType::to_arrow (TimestampNs is Timestamp(ns, "UTC"))
    bool nullable;
    std::string_view unit;  // empty: no field metadata
};

constexpr std::array<Column, 1 + kPacketRowWidth> kPacketColumns{{
    {"time_ns", DataType::TimestampNs, false, ""},
    {"frame_no", DataType::UInt64, false, ""},
    {"iface", DataType::String, true, ""},
    {"link_type", DataType::UInt16, false, ""},
    {"orig_len", DataType::UInt32, false, "B"},
    {"cap_len", DataType::UInt32, false, "B"},
    {"truncated", DataType::Boolean, false, ""},
    {"eth_src", DataType::String, true, ""},
    {"eth_dst", DataType::String, true, ""},
    {"eth_type", DataType::UInt16, true, ""},
    {"vlan_id", DataType::UInt16, true, ""},
    {"ip_version", DataType::UInt8, true, ""},
    {"src_ip", DataType::String, true, ""},
    {"dst_ip", DataType::String, true, ""},
    {"ip_proto", DataType::UInt8, true, ""},
    {"ip_ttl", DataType::UInt8, true, ""},
    {"ip_len", DataType::UInt16, true, "B"},
    {"frag_offset", DataType::UInt16, true, ""},
    {"src_port", DataType::UInt16, true, ""},
    {"dst_port", DataType::UInt16, true, ""},
    {"tcp_flags", DataType::UInt8, true, ""},
    {"tcp_seq", DataType::UInt32, true, ""},
    {"tcp_ack", DataType::UInt32, true, ""},
    {"tcp_window", DataType::UInt16, true, "B"},
    {"udp_len", DataType::UInt16, true, "B"},
    {"icmp_type", DataType::UInt8, true, ""},
    {"icmp_code", DataType::UInt8, true, ""},
    {"flow_id", DataType::UInt64, true, ""},
    {"direction", DataType::UInt8, true, ""},
    {"proto", DataType::String, false, ""},
    {"info", DataType::String, true, ""},
    {"frame", DataType::Binary, true, ""},
}};

constexpr std::array<Column, 1 + kPacketStatsRowWidth> kStatsColumns{{
    {"time_ns", DataType::TimestampNs, false, ""},
    {"iface", DataType::String, false, ""},
    {"packets_captured", DataType::UInt64, false, ""},
    {"packets_dropped_kernel", DataType::UInt64, false, ""},
    {"packets_dropped_iface", DataType::UInt64, true, ""},
    {"packets_dropped_agent", DataType::UInt64, true, ""},
    {"bytes_captured", DataType::UInt64, false, "B"},
    {"truncated_count", DataType::UInt64, false, ""},
    {"emit_stall_ms", DataType::UInt32, false, "ms"},
    {"pps", DataType::Float64, false, "packet/s"},
    {"bps", DataType::Float64, false, "bit/s"},
}};

template <std::size_t N>
std::shared_ptr<arrow::Schema> build_schema(const std::array<Column, N>& columns, std::string_view event_type) {
    arrow::FieldVector fields;
    fields.reserve(N);
    for (const Column& c : columns) {
        auto metadata = c.unit.empty() ? nullptr : trace::field_metadata_with_unit(c.unit);
        fields.push_back(arrow::field(std::string(c.name), c.type.to_arrow(), c.nullable, std::move(metadata)));
    }
    return arrow::schema(std::move(fields), trace::schema_metadata_with_event_type(event_type));
}

}  // namespace

std::shared_ptr<arrow::Schema> build_packet_schema() { return build_schema(kPacketColumns, kPacketEventType); }

std::shared_ptr<arrow::Schema> build_packet_stats_schema() {
    return build_schema(kStatsColumns, kPacketStatsEventType);
}

}  // namespace tavro::decode
