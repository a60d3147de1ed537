#pragma once
// The labels attached to two packet columns when the packet event is
// registered. Constant, in this order; the stats event has none.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::decode {

struct ValueLabel {
    std::uint64_t key;
    std::string_view label;

    friend constexpr bool operator==(const ValueLabel&, const ValueLabel&) = default;
};

inline constexpr std::array<ValueLabel, 11> kIpProtoLabels{{
    {1, "ICMP"},
    {2, "IGMP"},
    {6, "TCP"},
    {17, "UDP"},
    {41, "IPv6"},
    {47, "GRE"},
    {50, "ESP"},
    {51, "AH"},
    {58, "ICMPv6"},
    {89, "OSPF"},
    {132, "SCTP"},
}};

inline constexpr std::array<ValueLabel, 2> kDirectionLabels{{
    {0, "forward"},
    {1, "reverse"},
}};

// One column's table.
struct ValueTable {
    std::string_view field;
    std::span<const ValueLabel> entries;
};

// The packet event's tables, in registration order.
inline constexpr std::array<ValueTable, 2> kPacketValueTables{{
    {"ip_proto", kIpProtoLabels},
    {"direction", kDirectionLabels},
}};

}  // namespace tavro::decode
