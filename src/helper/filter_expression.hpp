#pragma once
// The text of the kernel filter that keeps the agent's own traffic out of
// the capture: built from the link type, the parsed addresses and the port,
// never from text the user typed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "dissect/ip_address.hpp"
#include "helper_protocol/helper_error.hpp"

namespace tavro::helper::filter {

// A libpcap filter expression that rejects every frame between any of
// `addrs` and `port` (and, for those hosts, what carries no port: IPv4
// continuation fragments and IPv6 packets behind an extension header).
// On Ethernet it also looks inside one and two VLAN tags. Refuses an empty
// list and more than 8 addresses with `unsupported_interface`.
std::expected<std::string, helper_protocol::HelperError> filter_expression(
    std::uint16_t link_type, std::span<const dissect::IpAddress> addrs, std::uint16_t port);

}  // namespace tavro::helper::filter
