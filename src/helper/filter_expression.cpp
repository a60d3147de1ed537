/*
 * Builds the libpcap filter text from parsed values only. It joins one host clause per address
 * with "or", ANDs that with the port or the two portless clauses, and negates the whole. Ethernet
 * links repeat the match under one and two VLAN tags; other links get the bare negation.
 */
#include "helper/filter_expression.hpp"

#include <fmt/format.h>

#include "helper_protocol/capture_options.hpp"

namespace tavro::helper::filter {

namespace {

constexpr std::uint16_t kLinkTypeEthernet = 1;

constexpr std::string_view kIpv4Fragment = "ip[6:2] & 0x1fff != 0";
constexpr std::string_view kIpv6ExtensionHeader =
    "ip6[6] = 44 or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 60 or ip6[6] = 50 or ip6[6] = 51";

helper_protocol::HelperError refused(std::string_view why) {
    return helper_protocol::HelperError{
        helper_protocol::ErrorCategory::UnsupportedInterface, std::nullopt,
        fmt::format("kernel packet filter: {}. Refusing to capture unfiltered \u2014 the agent "
                    "republishes captured packets from this host, so an unfiltered capture "
                    "feeds back on itself",
                    why)};
}

}  // namespace

std::expected<std::string, helper_protocol::HelperError> filter_expression(
    std::uint16_t link_type, std::span<const dissect::IpAddress> addrs, std::uint16_t port) {
    if (addrs.empty()) {
        return std::unexpected(
            refused("agent address list is empty: the kernel filter would reject nothing"));
    }
    if (addrs.size() > helper_protocol::kMaxAgentAddrs) {
        return std::unexpected(refused(
            fmt::format("{} agent addresses exceeds the {} whose compiled filter still fits in "
                        "BPF_MAXINSNS",
                        addrs.size(), helper_protocol::kMaxAgentAddrs)));
    }
    std::string hosts;
    for (const auto& addr : addrs) {
        if (!hosts.empty()) hosts += " or ";
        hosts += "host ";
        hosts += addr.folded().to_text().view();
    }
    // For addresses A and B and port 443 this gives ((host A or host B) and (port 443 or (…) or
    // (…))), so the portless clauses match only packets of the agent's hosts.
    const std::string match = fmt::format("(({}) and (port {} or ({}) or ({})))", hosts, port,
                                          kIpv4Fragment, kIpv6ExtensionHeader);
    if (link_type == kLinkTypeEthernet) {
        // libpcap's vlan primitive moves later offsets past one tag, so this nesting tests the
        // untagged frame, then the frame after one tag, then after two.
        return fmt::format("not ({0} or (vlan and ({0} or (vlan and {0}))))", match);
    }
    return fmt::format("not {}", match);
}

}  // namespace tavro::helper::filter
