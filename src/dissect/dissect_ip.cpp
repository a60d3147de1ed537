// IPv4 and IPv6, with IPv6 extension headers and fragments of both.

#include <algorithm>

#include "base/saturating.hpp"
#include "dissect/dissect_layers.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect::layers {
namespace {

constexpr std::uint8_t kIpv6HopByHop = 0;
constexpr std::uint8_t kIpv6Routing = 43;
constexpr std::uint8_t kIpv6Fragment = 44;
constexpr std::uint8_t kIpv6DestOptions = 60;
constexpr std::uint8_t kIpEsp = 50;
constexpr std::uint8_t kIpAh = 51;
constexpr std::uint8_t kIpv6NoNext = 59;
constexpr std::size_t kMaxIpv6ExtHeaders = 8;
constexpr std::size_t kIpv6FixedHeader = 40;

// The payload's length on the wire: what the frame's wire length leaves after
// the bytes before the IP header and the header itself, bounded by what the
// header says its datagram holds when that is larger than the header.
std::uint64_t payload_wire_len(const LayerState& st, ByteView ip, std::uint64_t consumed,
                               std::uint64_t header_says) {
    // Bytes before the IP header. E.g. 96 captured, IP view 82, wire 1514: before 14, wire after a
    // 20-byte header 1480, and a total length of 1500 also leaves 1480.
    std::uint64_t before = saturating_sub(st.frame_size, ip.size());
    std::uint64_t wire = saturating_sub(saturating_sub(st.wire_len, before), consumed);
    if (header_says > consumed) return std::min(wire, header_says - consumed);
    return wire;
}

}  // namespace

Label dissect_ipv4(LayerState& st, ByteView ip) {
    auto first = ip.u8(0);
    if (!first || *first >> 4 != 4) return std::nullopt;
    DissectedPacket& p = st.packet;
    p.ip_version = 4;
    auto total_len = ip.be16(2);
    p.ip_len = total_len;
    p.ip_ttl = ip.u8(8);
    p.ip_proto = ip.u8(9);
    auto src = ip.span<4>(12);
    auto dst = ip.span<4>(16);
    if (src) append_ipv4(p.src_ip.emplace(), *src);
    if (dst) append_ipv4(p.dst_ip.emplace(), *dst);
    // Flow endpoints are recorded only when both addresses were captured.
    if (!src || !dst) return labels::kIpv4;

    st.flow_src = *src;
    st.flow_dst = *dst;
    // Capturing dst at 16..20 means these bytes exist, so the dereference is sound.
    std::uint16_t flags_offset = *ip.be16(6);
    auto offset_units = static_cast<std::uint16_t>(flags_offset & 0x1FFF);
    bool more_fragments = (flags_offset & 0x2000) != 0;
    if (more_fragments || offset_units != 0) {
        // The offset counts 8-byte units: 185 units give 1480. An unfragmented datagram leaves
        // frag_offset null.
        p.frag_offset = static_cast<std::uint16_t>(offset_units * 8);
    }

    std::size_t header_len = std::size_t{*first & 0x0Fu} * 4;
    // The header length nibble counts 4-byte words; below 5 words the header is invalid and no
    // transport is read.
    if (header_len < 20) return labels::kIpv4;
    // Only the first fragment carries the transport header.
    if (offset_units != 0) return labels::kIpv4;
    if (!ip.has(header_len)) return labels::kIpv4;
    // total_len is present because the check above proved at least 20 bytes.
    std::uint64_t wire = payload_wire_len(st, ip, header_len, *total_len);
    return dissect_transport(st, ip.from(header_len), *p.ip_proto, wire).value_or(labels::kIpv4);
}

Label dissect_ipv6(LayerState& st, ByteView ip) {
    auto first = ip.u8(0);
    if (!first || *first >> 4 != 6) return std::nullopt;
    DissectedPacket& p = st.packet;
    p.ip_version = 6;
    auto payload_len = ip.be16(4);
    if (payload_len)
        p.ip_len = static_cast<std::uint16_t>(std::min<std::uint32_t>(*payload_len + 40u, 65535u));
    p.ip_ttl = ip.u8(7);
    auto src = ip.span<16>(8);
    auto dst = ip.span<16>(24);
    if (src) append_ipv6(p.src_ip.emplace(), *src);
    // dst ends at byte 40, so src is captured too and both spans are valid.
    if (dst) {
        append_ipv6(p.dst_ip.emplace(), *dst);
        st.flow_src = *src;
        st.flow_dst = *dst;
    }
    auto next = ip.u8(6);
    if (!next) return labels::kIpv6;

    std::uint8_t nh = *next;
    std::size_t offset = kIpv6FixedHeader;
    // At most eight extension headers are walked, so a long chain ends the walk early.
    for (std::size_t walked = 0; walked < kMaxIpv6ExtHeaders; ++walked) {
        if (nh == kIpv6HopByHop || nh == kIpv6Routing || nh == kIpv6DestOptions) {
            auto inner = ip.u8(offset);
            auto len = ip.u8(offset + 1);
            // With the header cut, ip_proto reports the extension header's own type.
            if (!inner || !len) {
                p.ip_proto = nh;
                return labels::kIpv6;
            }
            nh = *inner;
            // The length counts 8-octet units beyond the first 8: a length of 0 is 8 bytes.
            offset += (std::size_t{*len} + 1) * 8;
        } else if (nh == kIpv6Fragment) {
            auto inner = ip.u8(offset);
            auto field = ip.be16(offset + 2);
            if (!inner || !field) {
                p.ip_proto = kIpv6Fragment;
                return labels::kIpv6;
            }
            nh = *inner;
            // The offset is the top 13 bits: a field of 0x00B9 gives 23 units, 184 bytes.
            auto offset_units = static_cast<std::uint16_t>(*field >> 3);
            // An atomic fragment (offset 0, no more to come) still counts as
            // one; a header cut before its identification does not.
            if (ip.be32(offset + 4) && src && dst) {
                p.frag_offset = static_cast<std::uint16_t>(offset_units * 8);
            }
            offset += 8;
            // Only the first fragment carries the transport header; later ones report the inner
            // protocol and stop.
            if (offset_units != 0) {
                p.ip_proto = nh;
                return labels::kIpv6;
            }
        } else {
            break;
        }
    }
    p.ip_proto = nh;
    // ESP, AH and No Next Header have no transport header to read.
    if (nh == kIpEsp || nh == kIpAh || nh == kIpv6NoNext) return labels::kIpv6;
    if (offset >= ip.size()) return labels::kIpv6;
    // payload_len exists because next header at offset 6 was read; adding 40 puts it on the same
    // footing as offset, counted from the IP header start.
    std::uint64_t wire = payload_wire_len(st, ip, offset, std::uint64_t{*payload_len} + 40);
    return dissect_transport(st, ip.from(offset), nh, wire).value_or(labels::kIpv6);
}

}  // namespace tavro::dissect::layers
