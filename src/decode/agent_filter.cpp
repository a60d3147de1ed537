/*
 * Builds the agent filter from given addresses and tests dissected packets with it. Addresses are
 * folded before they are stored, and each packet's text addresses are parsed and folded again, so
 * both sides compare in one form.
 */
#include "decode/agent_filter.hpp"

#include <algorithm>

namespace tavro::decode {

std::string AgentFilterError::message() const {
    if (kind_ == Kind::Empty) return "agent address list is empty: the filter would match nothing";
    std::string out = "agent address ";
    // Wildcard errors always carry an address from their factory; "?" only covers a missing one.
    out += address_ ? address_->to_text().view() : std::string_view("?");
    out +=
        " is a wildcard bind address; no captured packet carries it \u2014 pass the concrete "
        "addresses the agent "
        "is reachable on";
    return out;
}

std::expected<AgentFilter, AgentFilterError> AgentFilter::from_addrs(
    std::span<const dissect::IpAddress> addrs, std::uint16_t port) {
    if (addrs.empty()) return std::unexpected(AgentFilterError::empty());
    std::vector<dissect::IpAddress> kept;
    kept.reserve(addrs.size());
    for (const dissect::IpAddress& given : addrs) {
        // Fold first: ::ffff:0.0.0.0 is the IPv4 wildcard in IPv6 clothing.
        dissect::IpAddress addr = given.folded();
        if (addr.is_unspecified()) return std::unexpected(AgentFilterError::wildcard(given));
        // Keeps the first occurrence of each folded address, in given order.
        if (std::find(kept.begin(), kept.end(), addr) == kept.end()) kept.push_back(addr);
    }
    return AgentFilter(std::move(kept), port);
}

bool AgentFilter::listed(const std::optional<dissect::IpText>& text) const {
    if (!text) return false;
    // Absent or unparseable text counts as not listed.
    auto addr = dissect::IpAddress::parse(text->view());
    if (!addr) return false;
    return std::find(addrs_.begin(), addrs_.end(), addr->folded()) != addrs_.end();
}

bool AgentFilter::matches(const dissect::DissectedPacket& p) const {
    // A source on the port but not listed falls through to the destination check.
    if (p.src_port == port_ && listed(p.src_ip)) return true;
    if (p.dst_port == port_) return listed(p.dst_ip);
    return false;
}

}  // namespace tavro::decode
