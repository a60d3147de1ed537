#include "decode/packet_row.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tavro::decode {

namespace {

using trace::CellValue;
using trace::RowCell;

// Each helper returns its cell as a prvalue, so that the row's braced
// initialisation builds every cell, value included, right where it stays:
// no temporary cell, no variant move, and no zeroing of the whole row first
// (which a default-constructed row then filled in would cost).
template <typename T>
RowCell cell(T v) {
    return RowCell(std::in_place, std::in_place_type<T>, v);
}

template <typename T>
RowCell cell(const std::optional<T>& v) {
    if (!v) return RowCell();
    return RowCell(std::in_place, std::in_place_type<T>, *v);
}

RowCell text(std::string_view v) {
    return RowCell(std::in_place, std::in_place_type<CellValue::Text>, v);
}

template <typename Text>
RowCell text(const std::optional<Text>& v) {
    if (!v) return RowCell();
    return text(std::string_view(*v));
}

RowCell frame_bytes(const StoredFrame& stored) {
    if (!stored) return RowCell();
    const auto* bytes = reinterpret_cast<const char*>(stored->data());
    return RowCell(std::in_place, std::in_place_type<CellValue::Bytes>,
                   CellValue::Bytes{std::string(bytes, stored->size())});
}

}  // namespace

PacketRow packet_row(DissectedPacket&& p, StoredFrame stored_frame) {
    // Braced initialisation runs left to right, in column order.
    return PacketRow{{
        cell(p.frame_no),
        text(p.iface),
        cell(p.link_type),
        cell(p.orig_len),
        cell(p.cap_len),
        cell(p.truncated),
        text(p.eth_src),
        text(p.eth_dst),
        cell(p.eth_type),
        cell(p.vlan_id),
        cell(p.ip_version),
        text(p.src_ip),
        text(p.dst_ip),
        cell(p.ip_proto),
        cell(p.ip_ttl),
        cell(p.ip_len),
        cell(p.frag_offset),
        cell(p.src_port),
        cell(p.dst_port),
        cell(p.tcp_flags),
        cell(p.tcp_seq),
        cell(p.tcp_ack),
        cell(p.tcp_window),
        cell(p.udp_len),
        cell(p.icmp_type),
        cell(p.icmp_code),
        cell(p.flow_id),
        cell(p.direction),
        text(p.proto),
        text(p.info),
        frame_bytes(stored_frame),
    }};
}

PacketStatsRow packet_stats_row(const StatsSample& s) {
    return PacketStatsRow{{
        text(s.iface),
        cell(s.packets_captured),
        cell(s.packets_dropped_kernel),
        cell(s.packets_dropped_iface),
        cell(s.packets_dropped_agent),
        cell(s.bytes_captured),
        cell(s.truncated_count),
        cell(s.emit_stall_ms),
        cell(s.pps),
        cell(s.bps),
    }};
}

}  // namespace tavro::decode
