#pragma once
// The flat record that dissecting one frame produces. Absent optional fields
// are the nulls of the packet row; texts live in inline buffers so that
// building a record allocates nothing (an interface name longer than the
// string's small buffer is the one exception).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dissect/address_text.hpp"
#include "dissect/inline_text.hpp"

namespace tavro::dissect {

// Holds the longest summary: a V2GTP-over-TCP line with every TCP flag and
// ten-digit Seq, Ack and Len values is 130 bytes.
using InfoText = InlineText<144>;

struct DissectedPacket {
    // Out of line on purpose: when the record is built in a return slot, an
    // inline constructor lets the compiler zero all 448 bytes with rep stos,
    // which costs more than setting the few fields that need it
    // (dissect_bench's BM_DissectMix shows it).
    DissectedPacket() noexcept;

    std::uint64_t frame_no = 0;
    std::optional<std::string> iface;
    std::uint16_t link_type = 0;
    std::uint32_t orig_len = 0;
    std::uint32_t cap_len = 0;
    bool truncated = false;

    std::optional<MacText> eth_src;
    std::optional<MacText> eth_dst;
    std::optional<std::uint16_t> eth_type;
    std::optional<std::uint16_t> vlan_id;

    std::optional<std::uint8_t> ip_version;
    std::optional<IpText> src_ip;
    std::optional<IpText> dst_ip;
    std::optional<std::uint8_t> ip_proto;
    std::optional<std::uint8_t> ip_ttl;
    std::optional<std::uint16_t> ip_len;
    // In bytes: the header's offset field times 8.
    std::optional<std::uint16_t> frag_offset;

    std::optional<std::uint16_t> src_port;
    std::optional<std::uint16_t> dst_port;
    std::optional<std::uint8_t> tcp_flags;
    std::optional<std::uint32_t> tcp_seq;
    std::optional<std::uint32_t> tcp_ack;
    std::optional<std::uint16_t> tcp_window;
    std::optional<std::uint16_t> udp_len;
    std::optional<std::uint8_t> icmp_type;
    std::optional<std::uint8_t> icmp_code;

    std::optional<std::uint64_t> flow_id;
    // 0 forward, 1 reverse.
    std::optional<std::uint8_t> direction;

    // The deepest recognised protocol; always one of the static labels.
    std::string_view proto;
    std::optional<InfoText> info;
};

}  // namespace tavro::dissect
