#pragma once
// The checks and derivations that turn PacketCapture's constructor
// arguments into helper settings, without Python: each failure's message is
// the text Python raises as ValueError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "decode/agent_filter.hpp"
#include "dissect/ip_address.hpp"

namespace tavro::supervisor {

inline constexpr std::uint64_t kMaxBufferBytes = 64ull * 1024 * 1024;
inline constexpr std::uint16_t kDefaultAgentPort = 2300;
inline constexpr std::size_t kMaxDerivedAgentAddrs = 8;

// A stats interval in whole seconds and nanoseconds below 1e9.
struct StatsInterval {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
};

// Positive and finite, rounded to the nearest nanosecond (ties to even),
// below 2^64 s and at least 1 ms once rounded.
Result<StatsInterval> stats_interval_from_seconds(double seconds);

// At most 64 MiB.
Status check_buffer_bytes(std::uint64_t buffer_bytes);

// None stores every byte; a positive cap is clamped to 32 bits.
Result<std::optional<std::uint32_t>> stored_frame_cap(
    std::optional<std::int64_t> stored_frame_bytes);

// The variable's value unless it is absent, not UTF-8, or blank after
// trimming; a non-blank value comes back untrimmed.
std::optional<std::string> non_blank_env(const char* name);

// Whether the text is empty or white space only.
bool is_blank(std::string_view text);

// TAVRO_AGENT_URL, then TAVRO_TRACE_FORWARD_URL, then the loopback default.
std::string agent_url_from_env();

inline constexpr std::string_view kDefaultAgentUrl = "http://localhost:2300";

// The agent URL checked by the rules the helper parses it with: http://,
// https:// or grpc://, or a bare host[:port]; no gRPC target syntax; a host
// name or an IP address literal (IPv6 in brackets before a port); a port up
// to 65535. The error is the whole ValueError text, naming what is wrong.
Status check_agent_url(std::string_view url);

// From explicit exclude_agent_addrs and exclude_agent_port: none (no list
// and no port, or an empty list alone) or a filter.
Result<std::optional<decode::AgentFilter>> explicit_agent_exclusion(
    const std::optional<std::vector<std::string>>& addrs, std::optional<std::uint16_t> port);

// A host name to its addresses in the resolver's order, or the resolver's
// error text. getaddrinfo for stream sockets in production.
using HostResolver = Result<std::vector<dissect::IpAddress>> (*)(const std::string& host);
Result<std::vector<dissect::IpAddress>> resolve_host(const std::string& host);

// The agent's addresses and port taken from its URL. The error message is
// the whole ValueError text, with the URL's user part redacted.
Result<decode::AgentFilter> agent_exclusion_from_url(std::string_view url,
                                                     HostResolver resolve = &resolve_host);

// The float in plain decimal: the fewest digits that read back as the same
// number, without exponent.
std::string plain_decimal(double value);

}  // namespace tavro::supervisor
