#include "helper/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "base/duration_text.hpp"
#include "base/utf8.hpp"
#include "decode/agent_filter.hpp"
#include "helper/strict_number.hpp"
#include "helper_protocol/capture_options.hpp"
#include "helper_protocol/interface_name.hpp"
#include "helper_protocol/protocol_version.hpp"

namespace tavro::helper::cli {

namespace {

using helper_protocol::CaptureOption;

constexpr std::chrono::nanoseconds kMinStatsInterval = std::chrono::milliseconds(1);
constexpr LongDuration kDefaultStatsInterval{1, 0};

// The options in the order the usage text lists them, each with the
// placeholder of its value (empty for a flag).
struct HelpEntry {
    CaptureOption option;
    std::string_view value;
};
constexpr std::array<HelpEntry, helper_protocol::kCaptureOptions.size()> kHelpOrder = {{
    {CaptureOption::Interface, "<IF>"},
    {CaptureOption::Name, "<NAME>"},
    {CaptureOption::AgentUrl, "<URL>"},
    {CaptureOption::Source, "<NAME>"},
    {CaptureOption::Snaplen, "<BYTES>"},
    {CaptureOption::Promiscuous, ""},
    {CaptureOption::BufferBytes, "<BYTES>"},
    {CaptureOption::ExcludeOutgoing, ""},
    {CaptureOption::StatsInterval, "<SECONDS>"},
    {CaptureOption::NoLogFrames, ""},
    {CaptureOption::StoredFrameBytes, "<BYTES>"},
    {CaptureOption::StoredFrameBytesUnlimited, ""},
    {CaptureOption::ExcludeAgentAddr, "<IP>"},
    {CaptureOption::ExcludeAgentPort, "<PORT>"},
}};

static_assert(
    [] {
        for (const auto& spec : helper_protocol::kCaptureOptions) {
            int seen = 0;
            for (const auto& entry : kHelpOrder) seen += entry.option == spec.option ? 1 : 0;
            if (seen != 1) return false;
        }
        return true;
    }(),
    "the usage text lists every capture option exactly once");

// An option's description, its lines joined by line feeds. The numbers
// come from the same constants the parser applies.
std::string describe(CaptureOption option) {
    namespace hp = helper_protocol;
    switch (option) {
        case CaptureOption::Interface:
            return "Device to bind. 'any' is refused.";
        case CaptureOption::Name:
            return "Event prefix: {NAME}/packets and {NAME}/stats.";
        case CaptureOption::AgentUrl:
            return "Stream to an agent (grpc://host:port). Required.";
        case CaptureOption::Source:
            return fmt::format("Trace source name. Default: {}", hp::kDefaultSource);
        case CaptureOption::Snaplen:
            return "Bytes kept per packet. 0 = whole frame (default).";
        case CaptureOption::Promiscuous:
            return "Join the interface's promiscuous group. OFF by\n"
                   "default, unlike tcpdump/dumpcap: on a shared\n"
                   "segment the default would record a neighbor's\n"
                   "traffic into a trace that leaves this host.";
        case CaptureOption::BufferBytes:
            return fmt::format(
                "libpcap buffer size: the TPACKET ring on\n"
                "Linux, BIOCSBLEN on macOS. Default {},\n"
                "maximum {} ({} MiB). Not SO_RCVBUF, so\n"
                "no net.core.rmem_max clamp applies.",
                hp::kDefaultBufferBytes, hp::kMaxBufferBytes, hp::kMaxBufferBytes >> 20);
        case CaptureOption::ExcludeOutgoing:
            return "Drop frames this host transmitted. On Linux\n"
                   "the kernel keeps them out of the ring, so this\n"
                   "saves ring room as well as rows and decode.\n"
                   "Loopback always does this regardless.";
        case CaptureOption::StatsInterval:
            return fmt::format(
                "pkt_stats row + status line cadence. Default: {}\n"
                "Minimum {}.",
                kDefaultStatsInterval.secs,
                std::chrono::duration<double>(kMinStatsInterval).count());
        case CaptureOption::NoLogFrames:
            return "Leave the `frame` column null.";
        case CaptureOption::StoredFrameBytes:
            return fmt::format("Cap on stored frame bytes. Default: {}",
                               hp::kDefaultStoredFrameBytes);
        case CaptureOption::StoredFrameBytesUnlimited:
            return "Store every captured byte.";
        case CaptureOption::ExcludeAgentAddr:
            return fmt::format(
                "Agent address to exclude in the kernel filter.\n"
                "Repeatable, at most {}. A wildcard address\n"
                "(0.0.0.0, ::) is refused. Needs\n"
                "{}.",
                hp::kMaxAgentAddrs, hp::option_name(CaptureOption::ExcludeAgentPort));
        case CaptureOption::ExcludeAgentPort:
            return fmt::format("Agent port. Needs {}.",
                               hp::option_name(CaptureOption::ExcludeAgentAddr));
    }
    return {};
}

// "    --option <VALUE>" padded to the description's column; a label too
// long for it gets a line of its own.
void append_option(std::string& out, const HelpEntry& entry) {
    constexpr std::size_t kIndent = 4;
    constexpr std::size_t kColumn = 32;
    std::string label(helper_protocol::option_name(entry.option));
    if (!entry.value.empty()) fmt::format_to(std::back_inserter(label), " {}", entry.value);
    out.append(kIndent, ' ');
    out += label;
    if (kIndent + label.size() < kColumn) {
        out.append(kColumn - kIndent - label.size(), ' ');
    } else {
        out += '\n';
        out.append(kColumn, ' ');
    }
    const std::string text = describe(entry.option);
    for (const char c : text) {
        out += c;
        if (c == '\n') out.append(kColumn, ' ');
    }
    out += '\n';
}

std::string build_usage() {
    std::string out = fmt::format(
        "tavro-packet-helper: the capture process. Emits rows to an agent, never a socket or a "
        "privilege.\n"
        "\n"
        "USAGE:\n"
        "    tavro-packet-helper {0} {1} <IF> {2} <NAME> {3} <URL>\n"
        "    tavro-packet-helper --version\n"
        "\n"
        "CAPTURE OPTIONS:\n",
        helper_protocol::kCaptureCommand, helper_protocol::option_name(CaptureOption::Interface),
        helper_protocol::option_name(CaptureOption::Name),
        helper_protocol::option_name(CaptureOption::AgentUrl));
    for (const auto& entry : kHelpOrder) append_option(out, entry);
    out +=
        "\n"
        "I/O:\n"
        "    stdin   supervisor liveness pipe. Carries no data; EOF stops the capture\n"
        "            through the normal bounded drain. Ignored unless it is a pipe or\n"
        "            socket, and then it must be watchable or the capture refuses to\n"
        "            start. Losing the parent process stops the capture either way.\n"
        "    stdout  newline-delimited JSON status lines, and nothing else\n"
        "    stderr  human-readable logs\n"
        "\n"
        "EXIT CODES:\n"
        "    0  the capture ran and stopped on a signal\n"
        "    1  the capture failed; the terminal status line carries the category\n"
        "    2  the invocation was rejected before any capture existed\n";
    return out;
}

using Usage = std::unexpected<std::string>;

template <typename... Args>
Usage usage(fmt::format_string<Args...> f, Args&&... args) {
    return Usage(fmt::format(f, std::forward<Args>(args)...));
}

// What the loop gathered; the checks after it turn this into a config.
struct Seen {
    std::optional<std::string> interface;
    std::optional<std::string> name;
    std::optional<std::string> source;
    std::optional<std::string> agent_url;
    std::optional<std::uint32_t> snaplen;
    std::optional<std::uint64_t> buffer_bytes;
    std::optional<LongDuration> stats_interval;
    std::optional<std::uint32_t> stored_frame_bytes;
    std::optional<std::uint16_t> exclude_agent_port;
    std::vector<dissect::IpAddress> exclude_agent_addrs;
    bool promiscuous = false;
    bool exclude_outgoing = false;
    bool no_log_frames = false;
    bool stored_frame_bytes_unlimited = false;
};

template <typename T>
std::expected<void, std::string> set_once(std::optional<T>& slot, T value,
                                          std::string_view option) {
    if (slot) return usage("{} given more than once", option);
    slot = std::move(value);
    return {};
}

template <typename T>
std::expected<T, std::string> unsigned_value(std::string_view option, std::string_view value) {
    const auto parsed = parse_unsigned(value, sizeof(T) * 8);
    if (!parsed) return usage("{} '{}' is not a valid number", option, value);
    return static_cast<T>(*parsed);
}

std::expected<LongDuration, std::string> stats_interval_value(std::string_view value) {
    const auto seconds = parse_float(value);
    if (!seconds) return usage("--stats-interval '{}' is not a number of seconds", value);
    if (!(*seconds > 0) || !std::isfinite(*seconds)) {
        return usage("--stats-interval must be a positive, finite number of seconds");
    }
    const auto duration = seconds_to_duration(*seconds);
    if (!duration) return usage("--stats-interval '{}' is out of range", value);
    if (duration->secs == 0 && duration->nanos < kMinStatsInterval.count()) {
        return usage(
            "--stats-interval '{}' rounds to {}, below the {} minimum; a zero interval panics the "
            "stats ticker once the capture is already running",
            value, duration_text(std::chrono::nanoseconds(duration->nanos)),
            duration_text(kMinStatsInterval));
    }
    return *duration;
}

// One option of the loop; `value` is set exactly for options that take one.
std::expected<void, std::string> take_option(Seen& seen, helper_protocol::CaptureOption option,
                                             std::string_view name, const std::string* value) {
    switch (option) {
        case helper_protocol::CaptureOption::Interface:
            return set_once(seen.interface, *value, name);
        case helper_protocol::CaptureOption::Name:
            return set_once(seen.name, *value, name);
        case helper_protocol::CaptureOption::Source:
            return set_once(seen.source, *value, name);
        case helper_protocol::CaptureOption::AgentUrl:
            return set_once(seen.agent_url, *value, name);
        case helper_protocol::CaptureOption::Snaplen: {
            auto v = unsigned_value<std::uint32_t>(name, *value);
            if (!v) return std::unexpected(std::move(v.error()));
            return set_once(seen.snaplen, *v, name);
        }
        case helper_protocol::CaptureOption::BufferBytes: {
            auto v = unsigned_value<std::uint64_t>(name, *value);
            if (!v) return std::unexpected(std::move(v.error()));
            return set_once(seen.buffer_bytes, *v, name);
        }
        case helper_protocol::CaptureOption::StatsInterval: {
            auto v = stats_interval_value(*value);
            if (!v) return std::unexpected(std::move(v.error()));
            return set_once(seen.stats_interval, *v, name);
        }
        case helper_protocol::CaptureOption::StoredFrameBytes: {
            auto v = unsigned_value<std::uint32_t>(name, *value);
            if (!v) return std::unexpected(std::move(v.error()));
            return set_once(seen.stored_frame_bytes, *v, name);
        }
        case helper_protocol::CaptureOption::ExcludeAgentPort: {
            auto v = unsigned_value<std::uint16_t>(name, *value);
            if (!v) return std::unexpected(std::move(v.error()));
            return set_once(seen.exclude_agent_port, *v, name);
        }
        case helper_protocol::CaptureOption::ExcludeAgentAddr: {
            const auto addr = dissect::IpAddress::parse(*value);
            if (!addr) return usage("--exclude-agent-addr '{}' is not an IP address", *value);
            seen.exclude_agent_addrs.push_back(*addr);
            return {};
        }
        case helper_protocol::CaptureOption::Promiscuous:
            seen.promiscuous = true;
            return {};
        case helper_protocol::CaptureOption::ExcludeOutgoing:
            seen.exclude_outgoing = true;
            return {};
        case helper_protocol::CaptureOption::NoLogFrames:
            seen.no_log_frames = true;
            return {};
        case helper_protocol::CaptureOption::StoredFrameBytesUnlimited:
            seen.stored_frame_bytes_unlimited = true;
            return {};
    }
    return {};
}

// The checks after the last argument, in their fixed order.
std::expected<CaptureConfig, std::string> finish(Seen seen) {
    CaptureConfig config;
    if (!seen.interface) return usage("capture requires --interface <IF>");
    if (auto valid = helper_protocol::validate_interface(*seen.interface); !valid)
        return Usage(valid.error().detail);
    config.interface = std::move(*seen.interface);
    if (!seen.name) return usage("capture requires --name <NAME>");
    if (seen.name->empty()) return usage("--name is empty");
    config.name = std::move(*seen.name);
    if (!seen.agent_url) {
        // The supervisor hands a URL that holds a secret over here rather
        // than on the command line.
        if (const char* env = std::getenv(helper_protocol::kAgentUrlEnv);
            env != nullptr && *env != '\0') {
            seen.agent_url = env;
        }
    }
    if (!seen.agent_url) {
        return usage("capture requires --agent-url <URL>: live capture streams to an agent");
    }
    config.agent_url = std::move(*seen.agent_url);

    if (seen.stored_frame_bytes && seen.stored_frame_bytes_unlimited) {
        return usage(
            "--stored-frame-bytes and --stored-frame-bytes-unlimited are mutually exclusive");
    }
    if (seen.stored_frame_bytes_unlimited) {
        config.stored_frame_bytes = std::nullopt;
    } else {
        config.stored_frame_bytes =
            seen.stored_frame_bytes.value_or(helper_protocol::kDefaultStoredFrameBytes);
        if (*config.stored_frame_bytes == 0) {
            return usage(
                "--stored-frame-bytes 0 stores nothing; use --no-log-frames, or "
                "--stored-frame-bytes-unlimited to store every captured byte");
        }
    }

    const bool have_addrs = !seen.exclude_agent_addrs.empty();
    if (have_addrs && seen.exclude_agent_port) {
        auto filter =
            decode::AgentFilter::from_addrs(seen.exclude_agent_addrs, *seen.exclude_agent_port);
        if (!filter) return usage("--exclude-agent-addr: {}", filter.error().message());
        if (filter->addrs().size() > helper_protocol::kMaxAgentAddrs) {
            return usage(
                "{} agent addresses exceeds the {} whose compiled filter still fits in "
                "BPF_MAXINSNS",
                filter->addrs().size(), helper_protocol::kMaxAgentAddrs);
        }
        config.exclude_agent_addrs = filter->addrs();
        config.exclude_agent_port = filter->port();
    } else if (have_addrs) {
        return usage("--exclude-agent-addr needs --exclude-agent-port");
    } else if (seen.exclude_agent_port) {
        return usage("--exclude-agent-port needs at least one --exclude-agent-addr");
    }

    config.buffer_bytes = seen.buffer_bytes.value_or(helper_protocol::kDefaultBufferBytes);
    if (config.buffer_bytes > helper_protocol::kMaxBufferBytes) {
        return usage(
            "--buffer-bytes {} exceeds the {}-byte maximum; it sizes both libpcap's buffer and the "
            "read buffer this process allocates up front",
            config.buffer_bytes, helper_protocol::kMaxBufferBytes);
    }

    config.source = seen.source.value_or(std::string(helper_protocol::kDefaultSource));
    config.stats_interval = seen.stats_interval.value_or(kDefaultStatsInterval);
    config.snaplen = seen.snaplen.value_or(0);
    config.promiscuous = seen.promiscuous;
    config.exclude_outgoing = seen.exclude_outgoing;
    config.log_frames = !seen.no_log_frames;
    return config;
}

std::expected<Invocation, std::string> parse_capture(std::span<const std::string> args) {
    Seen seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto option = helper_protocol::find_capture_option(arg);
        if (!option) return usage("unknown option '{}'", arg);
        const std::string* value = nullptr;
        if (helper_protocol::kCaptureOptions[static_cast<std::size_t>(*option)].takes_value) {
            if (i + 1 == args.size()) return usage("{} needs a value", arg);
            value = &args[++i];
        }
        if (auto taken = take_option(seen, *option, arg, value); !taken) {
            return std::unexpected(std::move(taken.error()));
        }
    }
    auto config = finish(std::move(seen));
    if (!config) return std::unexpected(std::move(config.error()));
    return Capture{std::move(*config)};
}

}  // namespace

std::string_view usage_text() {
    static const std::string text = build_usage();
    return text;
}

std::expected<std::vector<std::string>, std::string> collect_args(int argc,
                                                                  const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!is_valid_utf8(arg)) return usage("argument {} is not valid UTF-8", i);
        args.emplace_back(arg);
    }
    return args;
}

std::expected<Invocation, std::string> parse(std::span<const std::string> args) {
    if (args.empty()) return Help{};
    const std::string& command = args.front();
    if (command == "help" || command == "--help" || command == "-h") return Help{};
    if (command == "--version" || command == "-V") return Version{};
    if (command == helper_protocol::kCaptureCommand) return parse_capture(args.subspan(1));
    return usage("unknown command '{}'", command);
}

std::string version_banner() {
    return fmt::format("tavro-packet-helper {} (protocol {}.{})", helper_protocol::kHelperVersion,
                       helper_protocol::kProtocolMajor, helper_protocol::kProtocolMinor);
}

}  // namespace tavro::helper::cli
