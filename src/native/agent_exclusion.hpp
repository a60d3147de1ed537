#pragma once
// The agent self-traffic exclusion given explicitly as addresses and a port
// (PacketCapture and PacketDecoder keyword arguments).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "decode/agent_filter.hpp"

namespace tavro::native {

// No filter when both are absent, or for an empty list alone (the way to
// switch the exclusion off); a filter over the addresses and the port; or
// an error whose message is the ValueError text to raise.
Result<std::optional<decode::AgentFilter>> explicit_agent_exclusion(
    const std::optional<std::vector<std::string>>& addrs, std::optional<std::uint16_t> port);

}  // namespace tavro::native
