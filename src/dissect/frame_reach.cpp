#include "dissect/frame_reach.hpp"

#include <algorithm>

#include "dissect/byte_view.hpp"

namespace tavro::dissect {
namespace {

// Past the network header: a TCP header with options and the V2GTP header
// after it, the deepest a transport step reads; ARP, HomePlug AV, UDP and
// ICMP read less.
constexpr std::size_t kTransportReach = 60 + 8;
// An IPv4 header with options, or anything the dissector does not take for
// IPv6 (which reads less).
constexpr std::size_t kIpv4Reach = 60 + kTransportReach;
constexpr std::size_t kMaxVlanTags = 4;
constexpr std::size_t kMaxIpv6ExtHeaders = 8;

constexpr bool is_vlan_tpid(std::uint16_t type) {
    return type == 0x8100 || type == 0x88A8 || type == 0x9100;
}

// The reach of the network layer that starts at `ip`: the IPv6 extension
// header chain walked as the dissector walks it, else an IPv4 header's most.
std::size_t network_reach(ByteView ip) {
    const auto first = ip.u8(0);
    if (!first || *first >> 4 != 6) return kIpv4Reach;
    auto nh = ip.u8(6);
    if (!nh) return kIpv4Reach;
    std::size_t offset = 40;
    for (std::size_t walked = 0; walked < kMaxIpv6ExtHeaders; ++walked) {
        if (*nh == 0 || *nh == 43 || *nh == 60) {
            const auto len = ip.u8(offset + 1);
            nh = ip.u8(offset);
            if (!nh || !len) break;
            offset += (std::size_t{*len} + 1) * 8;
        } else if (*nh == 44) {
            nh = ip.u8(offset);
            offset += 8;
            if (!nh) break;
        } else {
            break;
        }
    }
    return std::max(offset, std::size_t{40}) + kTransportReach;
}

// After a link header whose type field named `ethertype`, with the tags the
// dissector takes: the reach from `offset` on.
std::size_t tagged_reach(ByteView frame, std::size_t offset, std::uint16_t ethertype) {
    for (std::size_t tags = 0; tags < kMaxVlanTags && is_vlan_tpid(ethertype); ++tags) {
        const auto inner = frame.be16(offset + 2);
        if (!inner) return offset + 4;
        ethertype = *inner;
        offset += 4;
    }
    return offset + network_reach(frame.from(offset));
}

std::size_t link_reach(LinkType link, ByteView frame) {
    using Kind = LinkType::Kind;
    // Where the link header keeps its type field and where its payload starts.
    std::size_t type_at = 0;
    std::size_t payload_at = 0;
    switch (link.kind()) {
        case Kind::Ethernet:
            type_at = 12;
            payload_at = 14;
            break;
        case Kind::LinuxSll:
            type_at = 14;
            payload_at = 16;
            break;
        case Kind::LinuxSll2:
            type_at = 0;
            payload_at = 20;
            break;
        case Kind::Null:
        case Kind::Loop:
            return 4 + network_reach(frame.from(4));
        case Kind::Raw:
        case Kind::Ipv4:
        case Kind::Ipv6:
            return network_reach(frame);
        case Kind::Other:
            return 0;
    }
    const auto type = frame.be16(type_at);
    if (!type) return payload_at;
    return tagged_reach(frame, payload_at, *type);
}

}  // namespace

std::size_t frame_reach(LinkType link, std::span<const std::uint8_t> frame) {
    return std::min(link_reach(link, ByteView(frame)), kMaxFrameReach);
}

}  // namespace tavro::dissect
