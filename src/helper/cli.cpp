#include "helper/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/duration_text.hpp"
#include "base/utf8.hpp"
#include "decode/agent_filter.hpp"
#include "helper/strict_number.hpp"
#include "helper_protocol/capture_options.hpp"
#include "helper_protocol/interface_name.hpp"
#include "helper_protocol/protocol_version.hpp"

namespace tavro::helper::cli {

const std::string_view kUsage =
    "tavro-packet-helper: the capture process. Emits rows to an agent, never a socket or a "
    "privilege.\n"
    "\n"
    "USAGE:\n"
    "    tavro-packet-helper capture --interface <IF> --name <NAME> --agent-url <URL>\n"
    "    tavro-packet-helper --version\n"
    "\n"
    "CAPTURE OPTIONS:\n"
    "    --interface <IF>            Device to bind. 'any' is refused.\n"
    "    --name <NAME>               Event prefix: {NAME}/packets and {NAME}/stats.\n"
    "    --agent-url <URL>           Stream to an agent (grpc://host:port). Required.\n"
    "    --source <NAME>             Trace source name. Default: Packet\n"
    "    --snaplen <BYTES>           Bytes kept per packet. 0 = whole frame (default).\n"
    "    --promiscuous               Join the interface's promiscuous group. OFF by\n"
    "                                default, unlike tcpdump/dumpcap: on a shared\n"
    "                                segment the default would record a neighbor's\n"
    "                                traffic into a trace that leaves this host.\n"
    "    --buffer-bytes <BYTES>      libpcap buffer size: the TPACKET ring on\n"
    "                                Linux, BIOCSBLEN on macOS. Default 8388608,\n"
    "                                maximum 67108864 (64 MiB). Not SO_RCVBUF, so\n"
    "                                no net.core.rmem_max clamp applies.\n"
    "    --exclude-outgoing          Drop frames this host transmitted. On Linux\n"
    "                                they are discarded after the ring, so this\n"
    "                                saves rows and decode but not ring pressure.\n"
    "                                Loopback always does this regardless.\n"
    "    --stats-interval <SECONDS>  pkt_stats row + status line cadence. Default: 1\n"
    "                                Minimum 0.001.\n"
    "    --no-log-frames             Leave the `frame` column null.\n"
    "    --stored-frame-bytes <BYTES>\n"
    "                                Cap on stored frame bytes. Default: 256\n"
    "    --stored-frame-bytes-unlimited\n"
    "                                Store every captured byte.\n"
    "    --exclude-agent-addr <IP>   Agent address to exclude in the kernel filter.\n"
    "                                Repeatable, at most 8. A wildcard address\n"
    "                                (0.0.0.0, ::) is refused. Needs\n"
    "                                --exclude-agent-port.\n"
    "    --exclude-agent-port <PORT> Agent port. Needs --exclude-agent-addr.\n"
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

namespace {

constexpr std::chrono::nanoseconds kMinStatsInterval = std::chrono::milliseconds(1);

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
    config.stats_interval = seen.stats_interval.value_or(LongDuration{1, 0});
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
