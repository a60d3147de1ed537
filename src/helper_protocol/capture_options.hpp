#pragma once
// The capture command line in one table, a row per option: its name, the
// placeholder and description of the usage text, and how its value is read.
// The helper's usage text and parser and the supervisor's argument list all
// read it, so none of them can drift from the others.

#include <array>
#include <chrono>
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

// Default values the helper applies and the supervisor writes out, and the
// limits the helper holds them to.
inline constexpr std::uint64_t kDefaultBufferBytes = 8388608;
inline constexpr std::uint64_t kMaxBufferBytes = 67108864;
inline constexpr std::uint32_t kDefaultStoredFrameBytes = 256;
inline constexpr std::string_view kDefaultSource = "Packet";
// At most this many agent addresses: more no longer fit the compiled filter.
inline constexpr std::size_t kMaxAgentAddrs = 8;
inline constexpr std::uint64_t kDefaultStatsIntervalSecs = 1;
inline constexpr std::chrono::nanoseconds kMinStatsInterval = std::chrono::milliseconds(1);

// In the order the usage text lists them.
enum class CaptureOption : std::uint8_t {
    Interface,
    Name,
    AgentUrl,
    Source,
    Snaplen,
    Promiscuous,
    BufferBytes,
    ExcludeOutgoing,
    StatsInterval,
    NoLogFrames,
    StoredFrameBytes,
    StoredFrameBytesUnlimited,
    ExcludeAgentAddr,
    ExcludeAgentPort,
};

// How the helper's parser reads an option's value.
enum class OptionValue : std::uint8_t {
    // No value: the option's presence sets it; given twice, it stays set.
    Flag,
    // Any text, once.
    Text,
    // A decimal number of `bits` bits, once.
    Unsigned,
    // A positive, finite number of seconds, at least kMinStatsInterval once
    // rounded to the nanosecond, once.
    Seconds,
    // An IPv4 or IPv6 address; repeatable.
    Address,
};

struct CaptureOptionSpec {
    CaptureOption option;
    std::string_view name;
    // The value's placeholder in the usage text; empty for a flag.
    std::string_view placeholder;
    OptionValue value;
    // The width of an Unsigned value.
    std::uint8_t bits;
    // The usage text's description, its lines joined by line feeds. Its
    // fields ({default}, {max_addrs} ...) are the defaults and limits
    // above, filled in by the usage text (helper/cli.cpp).
    std::string_view help;

    // Whether the next argument is its value.
    constexpr bool takes_value() const { return value != OptionValue::Flag; }
};

// Every fact of each option in one row, indexed by `CaptureOption`: the
// helper's usage text and parser and the supervisor's argument list read it.
inline constexpr std::array<CaptureOptionSpec, 14> kCaptureOptions = {{
    {CaptureOption::Interface, "--interface", "<IF>", OptionValue::Text, 0,
     "Device to bind. 'any' is refused."},
    {CaptureOption::Name, "--name", "<NAME>", OptionValue::Text, 0,
     "Event prefix: {{NAME}}/packets and {{NAME}}/stats."},
    {CaptureOption::AgentUrl, "--agent-url", "<URL>", OptionValue::Text, 0,
     "Stream to an agent (grpc://host:port). Required."},
    {CaptureOption::Source, "--source", "<NAME>", OptionValue::Text, 0,
     "Trace source name. Default: {default_source}"},
    {CaptureOption::Snaplen, "--snaplen", "<BYTES>", OptionValue::Unsigned, 32,
     "Bytes kept per packet. 0 = whole frame (default)."},
    {CaptureOption::Promiscuous, "--promiscuous", "", OptionValue::Flag, 0,
     "Join the interface's promiscuous group. OFF by\n"
     "default, unlike tcpdump/dumpcap: on a shared\n"
     "segment the default would record a neighbor's\n"
     "traffic into a trace that leaves this host."},
    {CaptureOption::BufferBytes, "--buffer-bytes", "<BYTES>", OptionValue::Unsigned, 64,
     "libpcap buffer size: the TPACKET ring on\n"
     "Linux, BIOCSBLEN on macOS. Default {default_buffer_bytes},\n"
     "maximum {max_buffer_bytes} ({max_buffer_mib} MiB). Not SO_RCVBUF, so\n"
     "no net.core.rmem_max clamp applies."},
    {CaptureOption::ExcludeOutgoing, "--exclude-outgoing", "", OptionValue::Flag, 0,
     "Drop frames this host transmitted. On Linux\n"
     "the kernel keeps them out of the ring, so this\n"
     "saves ring room as well as rows and decode.\n"
     "Loopback always does this regardless."},
    {CaptureOption::StatsInterval, "--stats-interval", "<SECONDS>", OptionValue::Seconds, 0,
     "pkt_stats row + status line cadence. Default: {default_stats_interval}\n"
     "Minimum {min_stats_interval}."},
    {CaptureOption::NoLogFrames, "--no-log-frames", "", OptionValue::Flag, 0,
     "Leave the `frame` column null."},
    {CaptureOption::StoredFrameBytes, "--stored-frame-bytes", "<BYTES>", OptionValue::Unsigned, 32,
     "Cap on stored frame bytes. Default: {default_stored_frame_bytes}"},
    {CaptureOption::StoredFrameBytesUnlimited, "--stored-frame-bytes-unlimited", "",
     OptionValue::Flag, 0, "Store every captured byte."},
    {CaptureOption::ExcludeAgentAddr, "--exclude-agent-addr", "<IP>", OptionValue::Address, 0,
     "Agent address to exclude in the kernel filter.\n"
     "Repeatable, at most {max_agent_addrs}. A wildcard address\n"
     "(0.0.0.0, ::) is refused. Needs\n"
     "{exclude_agent_port}."},
    {CaptureOption::ExcludeAgentPort, "--exclude-agent-port", "<PORT>", OptionValue::Unsigned, 16,
     "Agent port. Needs {exclude_agent_addr}."},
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

}  // namespace tavro::helper_protocol
