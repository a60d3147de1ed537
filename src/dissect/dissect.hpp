#pragma once
// Dissection of one captured frame into a DissectedPacket. A pure function:
// no state, no I/O, never fails. A short or malformed frame gives a record
// with exactly the fields whose bytes were captured.

#include <cstdint>
#include <optional>

#include "dissect/captured_frame.hpp"
#include "dissect/dissected_packet.hpp"
#include "dissect/ip_address.hpp"
#include "dissect/link_type.hpp"

namespace tavro::decode {

// What an IP fragment header said. Only frag_offset reaches the row.
struct FragmentRecord {
    std::uint32_t identification = 0;  // IPv4 16 bits, IPv6 32 bits
    std::uint16_t offset_units = 0;    // in 8-byte units
    IpAddress src;
    IpAddress dst;
    bool more_fragments = false;
};

struct Dissection {
    DissectedPacket packet;
    std::optional<FragmentRecord> fragment;
};

DissectedPacket dissect(LinkType link, const CapturedFrame& frame);
Dissection dissect_with_fragment(LinkType link, const CapturedFrame& frame);

}  // namespace tavro::decode
