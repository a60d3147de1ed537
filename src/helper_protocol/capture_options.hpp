#pragma once
// The capture command line's words, in one table: the helper's parser
// matches arguments against it and the supervisor builds the helper's
// argument list from it, so the two cannot drift apart.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::helper_protocol {

// The subcommand that runs a capture.
inline constexpr std::string_view kCaptureCommand = "capture";

// Carries the agent URL instead of --agent-url when the URL holds a secret
// (a user part, a query or a fragment): a command line is readable by every
// local user, the environment only by the process's owner. Read only when
// the command line names no agent URL.
inline constexpr const char* kAgentUrlEnv = "TAVRO_PACKET_AGENT_URL";

enum class CaptureOption : std::uint8_t {
    Interface,
    Name,
    Source,
    AgentUrl,
    Snaplen,
    BufferBytes,
    StatsInterval,
    StoredFrameBytes,
    ExcludeAgentPort,
    ExcludeAgentAddr,
    Promiscuous,
    ExcludeOutgoing,
    NoLogFrames,
    StoredFrameBytesUnlimited,
};

struct CaptureOptionSpec {
    CaptureOption option;
    std::string_view name;
    // Whether the next argument is its value.
    bool takes_value;
};

// Indexed by `CaptureOption`.
inline constexpr std::array<CaptureOptionSpec, 14> kCaptureOptions = {{
    {CaptureOption::Interface, "--interface", true},
    {CaptureOption::Name, "--name", true},
    {CaptureOption::Source, "--source", true},
    {CaptureOption::AgentUrl, "--agent-url", true},
    {CaptureOption::Snaplen, "--snaplen", true},
    {CaptureOption::BufferBytes, "--buffer-bytes", true},
    {CaptureOption::StatsInterval, "--stats-interval", true},
    {CaptureOption::StoredFrameBytes, "--stored-frame-bytes", true},
    {CaptureOption::ExcludeAgentPort, "--exclude-agent-port", true},
    {CaptureOption::ExcludeAgentAddr, "--exclude-agent-addr", true},
    {CaptureOption::Promiscuous, "--promiscuous", false},
    {CaptureOption::ExcludeOutgoing, "--exclude-outgoing", false},
    {CaptureOption::NoLogFrames, "--no-log-frames", false},
    {CaptureOption::StoredFrameBytesUnlimited, "--stored-frame-bytes-unlimited", false},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < kCaptureOptions.size(); ++i) {
            if (static_cast<std::size_t>(kCaptureOptions[i].option) != i) return false;
        }
        return true;
    }(),
    "kCaptureOptions is indexed by CaptureOption");

constexpr std::string_view option_name(CaptureOption option) {
    return kCaptureOptions[static_cast<std::size_t>(option)].name;
}

// The option an argument names exactly (no abbreviations, no "=value").
constexpr std::optional<CaptureOption> find_capture_option(std::string_view arg) {
    for (const auto& spec : kCaptureOptions) {
        if (spec.name == arg) return spec.option;
    }
    return std::nullopt;
}

// Default values the helper applies and the supervisor writes out.
inline constexpr std::uint64_t kDefaultBufferBytes = 8388608;
inline constexpr std::uint64_t kMaxBufferBytes = 67108864;
inline constexpr std::uint32_t kDefaultStoredFrameBytes = 256;
inline constexpr std::string_view kDefaultSource = "Packet";
// At most this many agent addresses: more no longer fit the compiled filter.
inline constexpr std::size_t kMaxAgentAddrs = 8;

}  // namespace tavro::helper_protocol
