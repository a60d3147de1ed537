// ARP and RARP (one layout, two ethertypes).

#include "dissect/dissect_layers.hpp"
#include "dissect/info_text.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect::layers {

Label dissect_arp(LayerState& st, ByteView payload) {
    DissectedPacket& p = st.packet;
    // The operation at offset 6 is required: a payload under 8 bytes is not ARP and gets no label.
    auto operation = payload.be16(6);
    if (!operation) return std::nullopt;

    std::optional<MacBytes> sender_mac;
    std::optional<Ipv4Bytes> sender_ip;
    std::optional<Ipv4Bytes> target_ip;
    // Addresses are only read for Ethernet hardware carrying IPv4.
    bool ether_ipv4 = payload.be16(0) == 1 && payload.be16(2) == 0x0800 && payload.u8(4) == 6 &&
                      payload.u8(5) == 4;
    // Hardware type 1, protocol 0x0800 and lengths 6 and 4 fix the offsets: sender MAC at 8,
    // sender IP at 14, target IP at 24.
    if (ether_ipv4) {
        sender_mac = payload.span<6>(8);
        sender_ip = payload.span<4>(14);
        target_ip = payload.span<4>(24);
        if (sender_ip) append_ipv4(p.src_ip.emplace(), *sender_ip);
        if (target_ip) append_ipv4(p.dst_ip.emplace(), *target_ip);
    }
    // Built also when the addresses were not read, with those parts passed as nullopt.
    p.info = arp_summary(*operation, sender_ip, target_ip, sender_mac);
    return labels::kArp;
}

}  // namespace tavro::dissect::layers
