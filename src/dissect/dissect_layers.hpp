#pragma once
// The per-layer steps of the dissector (internal to src/dissect). Each takes
// the state of the dissection under way and a bounded view that starts at its
// header, records what it finds, and returns the label of the protocol it
// recognised, or nothing when the bytes are not its protocol.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dissect/byte_view.hpp"
#include "dissect/dissect.hpp"
#include "dissect/dissected_packet.hpp"
#include "dissect/ip_address.hpp"

namespace tavro::dissect::layers {

// A recognised protocol's label, or none. Two words, so it comes back in
// registers (a std::optional<std::string_view> goes through memory;
// dissect_bench's BM_DissectMix shows the cost).
class Label {
  public:
    constexpr Label() = default;
    constexpr Label(std::nullopt_t) {}
    constexpr Label(std::string_view label) : label_(label) {}

    explicit constexpr operator bool() const { return !label_.empty(); }
    constexpr std::string_view operator*() const { return label_; }
    constexpr std::string_view value_or(std::string_view fallback) const {
        return label_.empty() ? fallback : label_;
    }

  private:
    std::string_view label_;
};

struct LayerState {
    LayerState(DissectedPacket& p, std::size_t captured, std::uint64_t wire)
        : packet(p), frame_size(captured), wire_len(wire) {}

    DissectedPacket& packet;
    // Captured bytes of the whole frame.
    std::size_t frame_size;
    // The larger of the wire and captured lengths.
    std::uint64_t wire_len;
    // Raw IP endpoints (4 or 16 octets in the frame), recorded once both
    // addresses were captured; empty until then.
    std::span<const std::uint8_t> flow_src;
    std::span<const std::uint8_t> flow_dst;
};

struct VlanWalk {
    std::size_t payload_offset = 0;
    std::uint16_t ethertype = 0;
};

Label dissect_ethernet(LayerState& st, ByteView frame);
Label dissect_linux_sll(LayerState& st, ByteView frame);
Label dissect_linux_sll2(LayerState& st, ByteView frame);
// Takes up to four 802.1Q/802.1ad tags from offset; nothing when a tag is cut short.
std::optional<VlanWalk> skip_vlan_tags(LayerState& st, ByteView frame, std::size_t offset,
                                       std::uint16_t ethertype);
Label dissect_ethertype(LayerState& st, ByteView payload, std::uint16_t ethertype);
Label dissect_arp(LayerState& st, ByteView payload);
Label dissect_homeplug_av(LayerState& st, ByteView payload);
Label dissect_null_loopback(LayerState& st, ByteView frame, bool network_order);
Label dissect_raw_ip(LayerState& st, ByteView frame);
Label dissect_ipv4(LayerState& st, ByteView header);
Label dissect_ipv6(LayerState& st, ByteView header);
// payload_wire_len: the payload's length on the wire, as the IP layer worked it out.
Label dissect_transport(LayerState& st, ByteView payload, std::uint8_t ip_proto,
                        std::uint64_t payload_wire_len);

}  // namespace tavro::dissect::layers
