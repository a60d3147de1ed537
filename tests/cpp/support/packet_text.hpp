#pragma once
// A one-line rendering of every present field of a DissectedPacket, so a test
// states the whole expected record and catches fields that should be absent.

#include <fmt/format.h>

#include <string>

#include "dissect/dissected_packet.hpp"

namespace tavro::test_support {

using namespace tavro::decode;  // support for the decode tests

inline std::string describe(const DissectedPacket& p) {
    std::string out = fmt::format("link={} cap={} orig={}", p.link_type, p.cap_len, p.orig_len);
    auto add = [&out](const char* name, const auto& field) {
        if (field) out += fmt::format(" {}={}", name, *field);
    };
    auto add_text = [&out](const char* name, const auto& field) {
        if (field) out += fmt::format(" {}={}", name, field->view());
    };
    if (p.truncated) out += " truncated";
    if (p.iface) out += fmt::format(" iface={}", *p.iface);
    add_text("eth_src", p.eth_src);
    add_text("eth_dst", p.eth_dst);
    if (p.eth_type) out += fmt::format(" eth_type=0x{:04x}", *p.eth_type);
    add("vlan", p.vlan_id);
    add("ipv", p.ip_version);
    add_text("src", p.src_ip);
    add_text("dst", p.dst_ip);
    add("ip_proto", p.ip_proto);
    add("ttl", p.ip_ttl);
    add("ip_len", p.ip_len);
    add("frag", p.frag_offset);
    add("sport", p.src_port);
    add("dport", p.dst_port);
    if (p.tcp_flags) out += fmt::format(" flags=0x{:02x}", *p.tcp_flags);
    add("seq", p.tcp_seq);
    add("ack", p.tcp_ack);
    add("win", p.tcp_window);
    add("udp_len", p.udp_len);
    add("icmp_type", p.icmp_type);
    add("icmp_code", p.icmp_code);
    if (p.flow_id) out += " flow";
    add("dir", p.direction);
    out += fmt::format(" proto={}", p.proto);
    if (p.info) out += fmt::format(" info=\"{}\"", p.info->view());
    return out;
}

}  // namespace tavro::test_support
