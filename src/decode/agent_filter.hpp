#pragma once
// Recognises the trace agent's own traffic (the publish stream carrying the
// captured rows) so the decoder can drop it instead of recording its output.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dissect/dissected_packet.hpp"
#include "dissect/ip_address.hpp"

namespace tavro::decode {

class AgentFilterError {
  public:
    enum class Kind : std::uint8_t { Empty, Wildcard };

    static AgentFilterError empty() { return AgentFilterError(Kind::Empty, std::nullopt); }
    static AgentFilterError wildcard(const dissect::IpAddress& addr) {
        return AgentFilterError(Kind::Wildcard, addr);
    }

    Kind kind() const { return kind_; }
    // The refused address, as given; only for Wildcard.
    const std::optional<dissect::IpAddress>& address() const { return address_; }
    std::string message() const;

    friend bool operator==(const AgentFilterError&, const AgentFilterError&) = default;

  private:
    AgentFilterError(Kind kind, std::optional<dissect::IpAddress> addr)
        : kind_(kind), address_(addr) {}
    Kind kind_;
    std::optional<dissect::IpAddress> address_;
};

class AgentFilter {
  public:
    // Refuses an empty list and any unspecified address (also written as
    // ::ffff:0.0.0.0); folds IPv4-mapped addresses and drops duplicates.
    static std::expected<AgentFilter, AgentFilterError> from_addrs(
        std::span<const dissect::IpAddress> addrs, std::uint16_t port);

    // A packet from or to one of the addresses on the agent's port.
    bool matches(const dissect::DissectedPacket& p) const;

    const std::vector<dissect::IpAddress>& addrs() const { return addrs_; }
    std::uint16_t port() const { return port_; }

  private:
    AgentFilter(std::vector<dissect::IpAddress> addrs, std::uint16_t port)
        : addrs_(std::move(addrs)), port_(port) {}
    bool listed(const std::optional<dissect::IpText>& text) const;

    std::vector<dissect::IpAddress> addrs_;
    std::uint16_t port_;
};

}  // namespace tavro::decode
