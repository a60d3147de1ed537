#pragma once
// The packet record's fields, once: name, member and unit, in the packet
// schema's column order (after time_ns, before frame). The schema, the row
// builder, the dump tool and the tests' describer all walk this table, so a
// field added here reaches each of them and none can fall out of step.

#include <cstddef>
#include <string_view>
#include <tuple>

#include "dissect/dissected_packet.hpp"

namespace tavro::dissect {

template <typename M>
struct PacketField {
    std::string_view name;
    M DissectedPacket::*member;
    std::string_view unit;  // empty: none
};

template <typename M>
PacketField(std::string_view, M DissectedPacket::*, std::string_view) -> PacketField<M>;

inline constexpr std::tuple kPacketFields{
    PacketField{"frame_no", &DissectedPacket::frame_no, ""},
    PacketField{"iface", &DissectedPacket::iface, ""},
    PacketField{"link_type", &DissectedPacket::link_type, ""},
    PacketField{"orig_len", &DissectedPacket::orig_len, "B"},
    PacketField{"cap_len", &DissectedPacket::cap_len, "B"},
    PacketField{"truncated", &DissectedPacket::truncated, ""},
    PacketField{"eth_src", &DissectedPacket::eth_src, ""},
    PacketField{"eth_dst", &DissectedPacket::eth_dst, ""},
    PacketField{"eth_type", &DissectedPacket::eth_type, ""},
    PacketField{"vlan_id", &DissectedPacket::vlan_id, ""},
    PacketField{"ip_version", &DissectedPacket::ip_version, ""},
    PacketField{"src_ip", &DissectedPacket::src_ip, ""},
    PacketField{"dst_ip", &DissectedPacket::dst_ip, ""},
    PacketField{"ip_proto", &DissectedPacket::ip_proto, ""},
    PacketField{"ip_ttl", &DissectedPacket::ip_ttl, ""},
    PacketField{"ip_len", &DissectedPacket::ip_len, "B"},
    PacketField{"frag_offset", &DissectedPacket::frag_offset, ""},
    PacketField{"src_port", &DissectedPacket::src_port, ""},
    PacketField{"dst_port", &DissectedPacket::dst_port, ""},
    PacketField{"tcp_flags", &DissectedPacket::tcp_flags, ""},
    PacketField{"tcp_seq", &DissectedPacket::tcp_seq, ""},
    PacketField{"tcp_ack", &DissectedPacket::tcp_ack, ""},
    PacketField{"tcp_window", &DissectedPacket::tcp_window, "B"},
    PacketField{"udp_len", &DissectedPacket::udp_len, "B"},
    PacketField{"icmp_type", &DissectedPacket::icmp_type, ""},
    PacketField{"icmp_code", &DissectedPacket::icmp_code, ""},
    PacketField{"flow_id", &DissectedPacket::flow_id, ""},
    PacketField{"direction", &DissectedPacket::direction, ""},
    PacketField{"proto", &DissectedPacket::proto, ""},
    PacketField{"info", &DissectedPacket::info, ""},
};

inline constexpr std::size_t kPacketFieldCount = std::tuple_size_v<decltype(kPacketFields)>;

// Calls f(field) for each field, in order.
template <typename F>
constexpr void for_each_packet_field(F&& f) {
    std::apply([&f](const auto&... field) { (f(field), ...); }, kPacketFields);
}

}  // namespace tavro::dissect
