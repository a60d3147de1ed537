#include "decode/packet_row.hpp"

#include <string>
#include <utility>

namespace tavro::decode {

namespace {

using trace::CellValue;

template <typename T, CellValue (*Make)(T)>
CellValue optional_cell(const std::optional<T>& v) {
    return v ? Make(*v) : CellValue();
}

template <std::size_t N>
CellValue optional_text(const std::optional<InlineText<N>>& v) {
    return v ? CellValue::utf8(v->str()) : CellValue();
}

}  // namespace

PacketRow packet_row(DissectedPacket&& p, StoredFrame stored_frame) {
    PacketRow row;
    row[0] = CellValue::uint64(p.frame_no);
    if (p.iface) row[1] = CellValue::utf8(std::move(*p.iface));
    row[2] = CellValue::uint16(p.link_type);
    row[3] = CellValue::uint32(p.orig_len);
    row[4] = CellValue::uint32(p.cap_len);
    row[5] = CellValue::boolean(p.truncated);
    row[6] = optional_text(p.eth_src);
    row[7] = optional_text(p.eth_dst);
    row[8] = optional_cell<std::uint16_t, CellValue::uint16>(p.eth_type);
    row[9] = optional_cell<std::uint16_t, CellValue::uint16>(p.vlan_id);
    row[10] = optional_cell<std::uint8_t, CellValue::uint8>(p.ip_version);
    row[11] = optional_text(p.src_ip);
    row[12] = optional_text(p.dst_ip);
    row[13] = optional_cell<std::uint8_t, CellValue::uint8>(p.ip_proto);
    row[14] = optional_cell<std::uint8_t, CellValue::uint8>(p.ip_ttl);
    row[15] = optional_cell<std::uint16_t, CellValue::uint16>(p.ip_len);
    row[16] = optional_cell<std::uint16_t, CellValue::uint16>(p.frag_offset);
    row[17] = optional_cell<std::uint16_t, CellValue::uint16>(p.src_port);
    row[18] = optional_cell<std::uint16_t, CellValue::uint16>(p.dst_port);
    row[19] = optional_cell<std::uint8_t, CellValue::uint8>(p.tcp_flags);
    row[20] = optional_cell<std::uint32_t, CellValue::uint32>(p.tcp_seq);
    row[21] = optional_cell<std::uint32_t, CellValue::uint32>(p.tcp_ack);
    row[22] = optional_cell<std::uint16_t, CellValue::uint16>(p.tcp_window);
    row[23] = optional_cell<std::uint16_t, CellValue::uint16>(p.udp_len);
    row[24] = optional_cell<std::uint8_t, CellValue::uint8>(p.icmp_type);
    row[25] = optional_cell<std::uint8_t, CellValue::uint8>(p.icmp_code);
    row[26] = optional_cell<std::uint64_t, CellValue::uint64>(p.flow_id);
    row[27] = optional_cell<std::uint8_t, CellValue::uint8>(p.direction);
    row[28] = CellValue::utf8(std::string(p.proto));
    row[29] = optional_text(p.info);
    if (stored_frame) row[30] = CellValue::binary(*stored_frame);
    return row;
}

PacketStatsRow packet_stats_row(const StatsSample& s) {
    PacketStatsRow row;
    row[0] = CellValue::utf8(std::string(s.iface));
    row[1] = CellValue::uint64(s.packets_captured);
    row[2] = CellValue::uint64(s.packets_dropped_kernel);
    row[3] = optional_cell<std::uint64_t, CellValue::uint64>(s.packets_dropped_iface);
    row[4] = optional_cell<std::uint64_t, CellValue::uint64>(s.packets_dropped_agent);
    row[5] = CellValue::uint64(s.bytes_captured);
    row[6] = CellValue::uint64(s.truncated_count);
    row[7] = CellValue::uint32(s.emit_stall_ms);
    row[8] = CellValue::float64(s.pps);
    row[9] = CellValue::float64(s.bps);
    return row;
}

}  // namespace tavro::decode
