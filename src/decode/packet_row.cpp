#include "decode/packet_row.hpp"

#include <string>
#include <utility>

#include "decode/deferred.hpp"

namespace tavro::decode {

namespace {

using trace::CellValue;
using trace::RowCell;

template <typename Make>
RowCell present(Make make) {
    return RowCell(std::in_place, Deferred<Make>{std::move(make)});
}

// Each helper returns its cell as a prvalue, so that the row's braced
// initialisation builds every cell where it stays, its value included (no
// variant move); an absent cell costs nothing.
template <typename T, CellValue (*Make)(T)>
RowCell cell(const std::optional<T>& v) {
    if (!v) return RowCell();
    return present([x = *v] { return Make(x); });
}

template <std::size_t N>
RowCell text(const std::optional<InlineText<N>>& v) {
    if (!v) return RowCell();
    return present([&v] { return CellValue::utf8(v->str()); });
}

RowCell moved_text(std::optional<std::string>& v) {
    if (!v) return RowCell();
    return present([&v] { return CellValue::utf8(std::move(*v)); });
}

RowCell frame_bytes(const StoredFrame& stored) {
    if (!stored) return RowCell();
    return present([&stored] { return CellValue::binary(*stored); });
}

constexpr auto u8 = cell<std::uint8_t, CellValue::uint8>;
constexpr auto u16 = cell<std::uint16_t, CellValue::uint16>;
constexpr auto u32 = cell<std::uint32_t, CellValue::uint32>;
constexpr auto u64 = cell<std::uint64_t, CellValue::uint64>;

}  // namespace

PacketRow packet_row(DissectedPacket&& p, StoredFrame stored_frame) {
    // Braced initialisation runs left to right, in column order.
    return PacketRow{{
        present([&] { return CellValue::uint64(p.frame_no); }),
        moved_text(p.iface),
        present([&] { return CellValue::uint16(p.link_type); }),
        present([&] { return CellValue::uint32(p.orig_len); }),
        present([&] { return CellValue::uint32(p.cap_len); }),
        present([&] { return CellValue::boolean(p.truncated); }),
        text(p.eth_src),
        text(p.eth_dst),
        u16(p.eth_type),
        u16(p.vlan_id),
        u8(p.ip_version),
        text(p.src_ip),
        text(p.dst_ip),
        u8(p.ip_proto),
        u8(p.ip_ttl),
        u16(p.ip_len),
        u16(p.frag_offset),
        u16(p.src_port),
        u16(p.dst_port),
        u8(p.tcp_flags),
        u32(p.tcp_seq),
        u32(p.tcp_ack),
        u16(p.tcp_window),
        u16(p.udp_len),
        u8(p.icmp_type),
        u8(p.icmp_code),
        u64(p.flow_id),
        u8(p.direction),
        present([&] { return CellValue::utf8(std::string(p.proto)); }),
        text(p.info),
        frame_bytes(stored_frame),
    }};
}

PacketStatsRow packet_stats_row(const StatsSample& s) {
    return PacketStatsRow{{
        present([&] { return CellValue::utf8(std::string(s.iface)); }),
        present([&] { return CellValue::uint64(s.packets_captured); }),
        present([&] { return CellValue::uint64(s.packets_dropped_kernel); }),
        u64(s.packets_dropped_iface),
        u64(s.packets_dropped_agent),
        present([&] { return CellValue::uint64(s.bytes_captured); }),
        present([&] { return CellValue::uint64(s.truncated_count); }),
        present([&] { return CellValue::uint32(s.emit_stall_ms); }),
        present([&] { return CellValue::float64(s.pps); }),
        present([&] { return CellValue::float64(s.bps); }),
    }};
}

}  // namespace tavro::decode
