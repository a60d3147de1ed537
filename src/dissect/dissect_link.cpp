// Link-layer steps: Ethernet, Linux cooked headers, the VLAN walk, the
// ethertype table and BSD/OpenBSD loopback.

#include "dissect/dissect_layers.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect::layers {
namespace {

constexpr std::uint16_t kEthertypeIpv4 = 0x0800;
constexpr std::uint16_t kEthertypeIpv6 = 0x86DD;
constexpr std::uint16_t kEthertypeArp = 0x0806;
constexpr std::uint16_t kEthertypeRarp = 0x8035;
constexpr std::uint16_t kEthertypeHomePlugAv = 0x88E1;

// The three tag protocol identifiers that the walk treats as a VLAN tag; any other type ends it.
constexpr bool is_vlan_tpid(std::uint16_t type) {
    return type == 0x8100 || type == 0x88A8 || type == 0x9100;
}
// Caps the walk so that a frame of repeated tags stops after four. The type read from the fourth
// tag is then taken as the payload's even if it names another tag, and dissect_ethertype rejects
// it.
constexpr std::size_t kMaxVlanTags = 4;

// SLL hardware-type and packet-type values checked before a source MAC is taken from the link
// header.
constexpr std::uint16_t kArphrdEther = 1;
constexpr std::uint16_t kPacketOutgoing = 4;

// The payload after the link header (and its tags); "Ethernet" when nothing in it was recognised.
Label link_payload(LayerState& st, ByteView frame, std::size_t offset, std::uint16_t ethertype) {
    auto walk = skip_vlan_tags(st, frame, offset, ethertype);
    if (!walk) return labels::kEthernet;
    if (auto label = dissect_ethertype(st, frame.from(walk->payload_offset), walk->ethertype))
        return label;
    return labels::kEthernet;
}

bool is_ipv4_family(std::uint32_t family) {
    return family == 2;
}
bool is_ipv6_family(std::uint32_t family) {
    // Linux, the BSDs and macOS number AF_INET6 differently.
    return family == 10 || family == 23 || family == 24 || family == 26 || family == 28 ||
           family == 30;
}

}  // namespace

// Destination MAC at 0, source at 6, type at 12, payload from 14. Each MAC is set only when its
// six bytes are present, so a 10-byte frame gets eth_dst alone and returns kEthernet with no
// eth_type.
Label dissect_ethernet(LayerState& st, ByteView frame) {
    DissectedPacket& p = st.packet;
    if (auto dst = frame.span<6>(0)) append_mac(p.eth_dst.emplace(), *dst);
    if (auto src = frame.span<6>(6)) append_mac(p.eth_src.emplace(), *src);
    auto type = frame.be16(12);
    if (!type) return labels::kEthernet;
    p.eth_type = *type;
    return link_payload(st, frame, 14, *type);
}

Label dissect_linux_sll(LayerState& st, ByteView frame) {
    DissectedPacket& p = st.packet;
    // The source MAC only for Ethernet devices with 6-byte addresses, and not
    // for our own outgoing frames.
    auto packet_type = frame.be16(0);
    auto arphrd = frame.be16(2);
    auto addr_len = frame.be16(4);
    if (packet_type && arphrd && addr_len && *arphrd == kArphrdEther && *addr_len == 6 &&
        *packet_type != kPacketOutgoing) {
        if (auto src = frame.span<6>(6)) append_mac(p.eth_src.emplace(), *src);
    }
    // The protocol type sits at 14, after the 8-byte address field; the payload starts at 16.
    auto type = frame.be16(14);
    if (!type) return labels::kEthernet;
    p.eth_type = *type;
    return link_payload(st, frame, 16, *type);
}

// SLL2 puts the protocol type first, the hardware type at 8, packet type and address length as
// single bytes at 10 and 11, the address at 12, and the payload at 20. The source MAC rule is the
// same as for SLL.
Label dissect_linux_sll2(LayerState& st, ByteView frame) {
    DissectedPacket& p = st.packet;
    auto arphrd = frame.be16(8);
    auto packet_type = frame.u8(10);
    auto addr_len = frame.u8(11);
    if (arphrd && packet_type && addr_len && *packet_type != kPacketOutgoing &&
        *arphrd == kArphrdEther && *addr_len == 6) {
        if (auto src = frame.span<6>(12)) append_mac(p.eth_src.emplace(), *src);
    }
    auto type = frame.be16(0);
    if (!type) return labels::kEthernet;
    p.eth_type = *type;
    return link_payload(st, frame, 20, *type);
}

// Each tag is four bytes after the type that named it: a TCI whose low 12 bits are the VLAN id,
// then the next type. Returns the offset after the last tag and the type found there. For example,
// Ethernet type 0x88A8, then 0x8100, then 0x0800 gives two tags, the offset moves from 14 to 22,
// vlan_id comes from the first TCI, and eth_type ends as 0x0800.
std::optional<VlanWalk> skip_vlan_tags(LayerState& st, ByteView frame, std::size_t offset,
                                       std::uint16_t ethertype) {
    DissectedPacket& p = st.packet;
    for (std::size_t tags = 0; tags < kMaxVlanTags && is_vlan_tpid(ethertype); ++tags) {
        auto tci = frame.be16(offset);
        auto inner = frame.be16(offset + 2);
        // A cut-short tag ends the walk with nullopt, but the vlan_id and eth_type set by earlier
        // tags stay.
        if (!tci || !inner) return std::nullopt;
        // The outermost tag names the VLAN; the innermost type read is the payload's.
        if (tags == 0) p.vlan_id = static_cast<std::uint16_t>(*tci & 0x0FFF);
        p.eth_type = *inner;
        ethertype = *inner;
        offset += 4;
    }
    return VlanWalk{offset, ethertype};
}

// Returns nullopt for an empty payload or an unlisted type, leaving the caller to pick a fallback
// label; ARP and RARP share one parser.
Label dissect_ethertype(LayerState& st, ByteView payload, std::uint16_t ethertype) {
    if (payload.empty()) return std::nullopt;
    switch (ethertype) {
        case kEthertypeIpv4:
            return dissect_ipv4(st, payload);
        case kEthertypeIpv6:
            return dissect_ipv6(st, payload);
        case kEthertypeArp:
        case kEthertypeRarp:
            return dissect_arp(st, payload);
        case kEthertypeHomePlugAv:
            return dissect_homeplug_av(st, payload);
        default:
            return std::nullopt;
    }
}

// Reads the first four bytes both ways; fewer than four gives kUnknown with nothing parsed.
Label dissect_null_loopback(LayerState& st, ByteView frame, bool network_order) {
    auto le = frame.le32(0);
    auto be = frame.be32(0);
    if (!le || !be) return labels::kUnknown;
    // The family is in the capturing host's order for Null, network order for
    // Loop; captures moved between hosts get the other order as a second try.
    std::uint32_t own = network_order ? *be : *le;
    std::uint32_t swapped = network_order ? *le : *be;
    std::uint32_t family = own;
    // Falls back to the swapped reading only when the own-order one is not a known family. For
    // example, a Null capture whose family bytes are 00 00 00 02 reads 0x02000000 little-endian,
    // which matches neither, so the big-endian 2 selects IPv4.
    if (!is_ipv4_family(family) && !is_ipv6_family(family)) family = swapped;

    ByteView ip = frame.from(4);
    Label label;
    if (is_ipv4_family(family))
        label = dissect_ipv4(st, ip);
    else if (is_ipv6_family(family))
        label = dissect_ipv6(st, ip);
    // When the family is unknown or the IP step gave no label, the version nibble of the bytes
    // after the family word decides; with no bytes after it, the result is kUnknown.
    if (!label && frame.size() > 4) label = dissect_raw_ip(st, ip);
    return label ? label : labels::kUnknown;
}

// Picks IPv4 or IPv6 from the high nibble of the first byte (0x45 gives 4, 0x60 gives 6); anything
// else, or an empty frame, gives nullopt.
Label dissect_raw_ip(LayerState& st, ByteView frame) {
    auto first = frame.u8(0);
    if (!first) return std::nullopt;
    switch (*first >> 4) {
        case 4:
            return dissect_ipv4(st, frame);
        case 6:
            return dissect_ipv6(st, frame);
        default:
            return std::nullopt;
    }
}

}  // namespace tavro::dissect::layers
