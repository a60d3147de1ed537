#pragma once
// The Arrow schemas of the packet and stats events. Both deliverables
// register exactly these, so they produce identical events.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "decode/stats_sample.hpp"
#include "dissect/packet_fields.hpp"

namespace tavro::decode {

inline constexpr std::string_view kPacketEventType = "tavro.packet.v1";
inline constexpr std::string_view kPacketStatsEventType = "tavro.packet.stats.v1";

// Columns after the leading time_ns column, which is the row time and
// travels beside a row's cells.
// The packet row: the record's fields, then the frame bytes.
inline constexpr std::size_t kPacketRowWidth = dissect::kPacketFieldCount + 1;
// The stats row: the sample's fields.
inline constexpr std::size_t kPacketStatsRowWidth = kStatsFieldCount;

// 32 columns, event type "tavro.packet.v1". A new schema each call.
std::shared_ptr<arrow::Schema> build_packet_schema();

// 11 columns, event type "tavro.packet.stats.v1". A new schema each call.
std::shared_ptr<arrow::Schema> build_packet_stats_schema();

}  // namespace tavro::decode
