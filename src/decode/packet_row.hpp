#pragma once
// Rows of the packet and stats events: the cells after time_ns, in column
// order, an absent cell for a null. Fixed-size so that building a row
// allocates only what its texts and bytes need.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "decode/packet_schema.hpp"
#include "decode/stats_sample.hpp"
#include "dissect/dissected_packet.hpp"
#include "trace/cell_value.hpp"

namespace tavro::decode {

// The frame bytes to store in a packet row, already cut to the decoder's
// limit; none leaves the frame column null.
using StoredFrame = std::optional<std::span<const std::uint8_t>>;

// Columns 2 to 32 of the packet schema.
using PacketRow = std::array<trace::RowCell, kPacketRowWidth>;
// Columns 2 to 11 of the stats schema.
using PacketStatsRow = std::array<trace::RowCell, kPacketStatsRowWidth>;

// The packet's row; the packet is taken over and its texts move into the
// cells. `stored_frame`, when given (also when empty), is copied into the
// frame cell, which is absent otherwise.
PacketRow packet_row(dissect::DissectedPacket&& packet, StoredFrame stored_frame);

// The sample's row; the interface name is copied.
PacketStatsRow packet_stats_row(const StatsSample& sample);

}  // namespace tavro::decode
