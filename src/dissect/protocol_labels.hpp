/*
 * Names the proto labels as compile-time string_view constants over string literals, so they own
 * no storage and can be compared without allocation.
 */
#pragma once
// The `proto` labels a dissection can produce.

#include <string_view>

namespace tavro::dissect::labels {

inline constexpr std::string_view kEthernet = "Ethernet";
inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kArp = "ARP";
inline constexpr std::string_view kHomePlugAv = "HomePlug AV";
inline constexpr std::string_view kIpv4 = "IPv4";
inline constexpr std::string_view kIpv6 = "IPv6";
inline constexpr std::string_view kTcp = "TCP";
inline constexpr std::string_view kUdp = "UDP";
inline constexpr std::string_view kV2gtp = "V2GTP";
inline constexpr std::string_view kSdp = "SDP";
inline constexpr std::string_view kIcmp = "ICMP";
// kIcmp's text is a prefix of this one, so telling the two apart needs a whole-string comparison.
inline constexpr std::string_view kIcmpv6 = "ICMPv6";

}  // namespace tavro::dissect::labels
