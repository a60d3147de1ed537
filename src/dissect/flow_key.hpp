#pragma once
// A flow id shared by both directions of a conversation, and which way one
// packet went.

#include <cstdint>
#include <span>

#include "dissect/ip_address.hpp"

namespace tavro::dissect {

struct FlowKey {
    std::uint64_t flow_id = 0;
    // 0 forward (source endpoint is the lower one, or both are equal), 1 reverse.
    std::uint8_t direction = 0;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// FNV-1a over protocol, version, then the lower endpoint and the higher one,
// each as address octets and a big-endian port.
FlowKey flow_key(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst,
                 std::uint16_t dst_port, std::uint8_t ip_proto);

// The same for two addresses of one family (both 4 or both 16 octets, network
// order), as one IP header holds them; the dissector's form, with no copies.
FlowKey flow_key_same_family(std::span<const std::uint8_t> src, std::uint16_t src_port,
                             std::span<const std::uint8_t> dst, std::uint16_t dst_port,
                             std::uint8_t ip_proto);

}  // namespace tavro::dissect
