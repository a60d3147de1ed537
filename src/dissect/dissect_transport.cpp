// TCP, UDP, ICMP and ICMPv6, and V2GTP (with its SDP messages) riding on TCP or UDP.

#include <algorithm>

#include "dissect/dissect_layers.hpp"
#include "dissect/info_text.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect::layers {
namespace {

constexpr std::uint8_t kIpProtoIcmp = 1;
constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kIpProtoUdp = 17;
constexpr std::uint8_t kIpProtoIcmpv6 = 58;

constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kV2gtpHeader = 8;
constexpr std::uint16_t kSdpRequest = 0x9000;
constexpr std::uint16_t kSdpResponse = 0x9001;

// The payload type of a V2GTP header (version 0x01, inverted version 0xFE) at
// the start of bytes, when one is there in full.
std::optional<std::uint16_t> v2gtp_payload_type(ByteView bytes) {
    if (!bytes.has(kV2gtpHeader) || bytes.u8(0) != 0x01 || bytes.u8(1) != 0xFE) return std::nullopt;
    return bytes.be16(2);
}

Label dissect_tcp(LayerState& st, ByteView seg, std::uint64_t payload_wire_len) {
    DissectedPacket& p = st.packet;
    auto src_port = seg.be16(0);
    auto dst_port = seg.be16(2);
    if (!src_port || !dst_port) return std::nullopt;
    p.src_port = src_port;
    p.dst_port = dst_port;
    p.tcp_seq = seg.be32(4);
    p.tcp_ack = seg.be32(8);
    auto data_offset = seg.u8(12);
    p.tcp_flags = seg.u8(13);
    p.tcp_window = seg.be16(14);

    // A data offset below 5 is bogus; the header is never taken as shorter
    // than its fixed part, for Len and for finding a V2GTP header alike.
    std::size_t header_len = kTcpMinHeader;
    if (data_offset)
        header_len =
            std::max<std::size_t>(static_cast<std::size_t>(*data_offset >> 4) * 4, kTcpMinHeader);
    std::uint64_t segment_len = payload_wire_len > header_len ? payload_wire_len - header_len : 0;

    InfoText& info = p.info.emplace();
    Label label = labels::kTcp;
    if (data_offset && segment_len >= kV2gtpHeader) {
        if (auto type = v2gtp_payload_type(seg.from(header_len))) {
            info.append("V2GTP ");
            info.append(v2gtp_payload_label(*type));
            info.push_back(' ');
            label = labels::kV2gtp;
        }
    }
    append_tcp_summary(info, p, segment_len);
    return label;
}

Label dissect_udp(LayerState& st, ByteView dgram, std::uint64_t payload_wire_len) {
    DissectedPacket& p = st.packet;
    auto src_port = dgram.be16(0);
    auto dst_port = dgram.be16(2);
    if (!src_port || !dst_port) return std::nullopt;
    p.src_port = src_port;
    p.dst_port = dst_port;
    p.udp_len = dgram.be16(4);

    InfoText& info = p.info.emplace();
    Label label = labels::kUdp;
    if (auto type = v2gtp_payload_type(dgram.from(kUdpHeader))) {
        if (*type == kSdpRequest || *type == kSdpResponse) {
            label = labels::kSdp;
        } else {
            info.append("V2GTP ");
            label = labels::kV2gtp;
        }
        info.append(v2gtp_payload_label(*type));
        info.push_back(' ');
    }
    append_udp_summary(info, p, payload_wire_len);
    return label;
}

}  // namespace

Label dissect_transport(LayerState& st, ByteView payload, std::uint8_t ip_proto,
                        std::uint64_t payload_wire_len) {
    switch (ip_proto) {
        case kIpProtoTcp:
            return dissect_tcp(st, payload, payload_wire_len);
        case kIpProtoUdp:
            return dissect_udp(st, payload, payload_wire_len);
        case kIpProtoIcmp:
        case kIpProtoIcmpv6:
            if (payload.empty()) return std::nullopt;
            return icmp_type_label(st.packet, payload, ip_proto == kIpProtoIcmpv6);
        default:
            return std::nullopt;
    }
}

}  // namespace tavro::dissect::layers
