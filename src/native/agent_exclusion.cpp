/*
 * Checks the pairing of the exclusion keywords before parsing any address, then builds an
 * AgentFilter from the parsed addresses and the port.
 */
#include "native/agent_exclusion.hpp"

namespace tavro::native {

Result<std::optional<decode::AgentFilter>> explicit_agent_exclusion(
    const std::optional<std::vector<std::string>>& addrs, std::optional<std::uint16_t> port) {
    static constexpr const char* kTogether =
        "pass exclude_agent_addrs and exclude_agent_port together, or neither; "
        "exclude_agent_addrs=[] excludes "
        "nothing";
    // Each error path returns kTogether, whose text covers every bad pairing: a port without
    // addresses, or a non-empty list without a port.
    if (!addrs && !port) return std::nullopt;
    if (!addrs) return fail(kTogether);
    if (!port) {
        // An empty list without a port turns the exclusion off. An empty list with a port goes on
        // to AgentFilter::from_addrs.
        if (addrs->empty()) return std::nullopt;
        return fail(kTogether);
    }
    std::vector<decode::IpAddress> parsed;
    parsed.reserve(addrs->size());
    for (const std::string& text : *addrs) {
        std::optional<decode::IpAddress> addr = decode::IpAddress::parse(text);
        // The first entry that does not parse ends the call, and its text is quoted in the
        // message.
        if (!addr) return failf("exclude_agent_addrs: {} is not an IP address", text);
        parsed.push_back(*addr);
    }
    auto filter = decode::AgentFilter::from_addrs(parsed, *port);
    // from_addrs's own message is kept, behind a prefix naming both keywords.
    if (!filter)
        return failf("exclude_agent_addrs/exclude_agent_port: {}", filter.error().message());
    return std::optional<decode::AgentFilter>(std::move(*filter));
}

}  // namespace tavro::native
