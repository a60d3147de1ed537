/*
 * Turns the helper's arguments into an Invocation. collect_args checks that each argument is
 * UTF-8, then parse picks help, version or the capture command. For a capture, parse_capture looks
 * each argument up in the kCaptureOptions table and take_option stores its value in a per-option
 * slot of Seen. finish then runs the cross-option checks in a fixed order and builds a
 * CaptureConfig. Every failure is a usage message in std::unexpected, returned at the first
 * problem found. The usage text is built from the same option rows, so help and parser read one
 * table.
 */
#include "helper/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <variant>
#include <vector>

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

using helper_protocol::CaptureOptionSpec;
using helper_protocol::OptionValue;

constexpr std::chrono::nanoseconds kMinStatsInterval = helper_protocol::kMinStatsInterval;
// Whole seconds with zero nanoseconds; describe prints only its seconds part as the default.
constexpr LongDuration kDefaultStatsInterval{helper_protocol::kDefaultStatsIntervalSecs, 0};

// An option's description from its row, the fields filled with the
// defaults and limits the parser applies.
std::string describe(const CaptureOptionSpec& spec) {
    namespace hp = helper_protocol;
    // The row's help is only known at run time, hence fmt::runtime. Every named field a row's help
    // mentions must be among these arguments, or fmt throws a format error when the usage is
    // built. max_buffer_mib shifts right by 20, which divides by 1 MiB and rounds down.
    return fmt::format(
        fmt::runtime(spec.help), fmt::arg("default_source", hp::kDefaultSource),
        fmt::arg("default_buffer_bytes", hp::kDefaultBufferBytes),
        fmt::arg("max_buffer_bytes", hp::kMaxBufferBytes),
        fmt::arg("max_buffer_mib", hp::kMaxBufferBytes >> 20),
        fmt::arg("default_stats_interval", kDefaultStatsInterval.secs),
        fmt::arg("min_stats_interval", std::chrono::duration<double>(kMinStatsInterval).count()),
        fmt::arg("default_stored_frame_bytes", hp::kDefaultStoredFrameBytes),
        fmt::arg("max_agent_addrs", hp::kMaxAgentAddrs),
        fmt::arg("exclude_agent_port", hp::option_name(CaptureOption::ExcludeAgentPort)),
        fmt::arg("exclude_agent_addr", hp::option_name(CaptureOption::ExcludeAgentAddr)));
}

// "    --option <VALUE>" padded to the description's column; a label too
// long for it gets a line of its own.
void append_option(std::string& out, const CaptureOptionSpec& spec) {
    constexpr std::size_t kIndent = 4;
    constexpr std::size_t kColumn = 32;
    std::string label(spec.name);
    if (!spec.placeholder.empty())
        fmt::format_to(std::back_inserter(label), " {}", spec.placeholder);
    out.append(kIndent, ' ');
    out += label;
    // With an indent of 4 and a column of 32, a 17-character label ends at 21, so 11 spaces pad it
    // to column 32. A label of 28 characters or more reaches the column, so the description starts
    // on the next line after 32 spaces.
    if (kIndent + label.size() < kColumn) {
        out.append(kColumn - kIndent - label.size(), ' ');
    } else {
        out += '\n';
        out.append(kColumn, ' ');
    }
    const std::string text = describe(spec);
    // Each newline inside the description is followed by 32 spaces, so continuation lines stay
    // aligned under the description column.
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
    // Options are listed in table order, the same table the parser looks them up in.
    for (const auto& spec : helper_protocol::kCaptureOptions) append_option(out, spec);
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

// What the loop gathered, a slot per option; the checks after it turn this
// into a config.
struct Seen {
    // A Text, Unsigned or Seconds option's value; a flag's presence.
    using Value = std::variant<std::monostate, std::string, std::uint64_t, LongDuration>;
    // Indexed by the option's enum value; an empty optional means the option was not given.
    // parse_capture also finds a row by that value, so a row's position in kCaptureOptions is
    // taken as its option's value.
    std::array<std::optional<Value>, helper_protocol::kCaptureOptions.size()> slots;
    // The one repeatable option: each address is appended here instead of filling a slot, so
    // giving it again is not an error.
    std::vector<dissect::IpAddress> addresses;

    const std::optional<Value>& slot(CaptureOption option) const {
        return slots[static_cast<std::size_t>(option)];
    }
    bool flag(CaptureOption option) const { return slot(option).has_value(); }
    std::optional<std::string> text(CaptureOption option) const {
        if (!slot(option)) return std::nullopt;
        // std::get throws if the slot holds another alternative; the row's value kind decides what
        // take_option stored, so each option must be read with the accessor matching its kind.
        return std::get<std::string>(*slot(option));
    }
    template <typename T>
    std::optional<T> number(CaptureOption option) const {
        if (!slot(option)) return std::nullopt;
        // The value was parsed within the row's bit width (spec.bits); T is the type the caller
        // reads it as.
        return static_cast<T>(std::get<std::uint64_t>(*slot(option)));
    }
    std::optional<LongDuration> seconds(CaptureOption option) const {
        if (!slot(option)) return std::nullopt;
        return std::get<LongDuration>(*slot(option));
    }
};

std::expected<LongDuration, std::string> stats_interval_value(std::string_view value) {
    const auto seconds = parse_float(value);
    if (!seconds) return usage("--stats-interval '{}' is not a number of seconds", value);
    // Written as !(x > 0) so that NaN, for which every comparison is false, is rejected along with
    // zero and negatives; isfinite rejects infinity.
    if (!(*seconds > 0) || !std::isfinite(*seconds)) {
        return usage("--stats-interval must be a positive, finite number of seconds");
    }
    const auto duration = seconds_to_duration(*seconds);
    if (!duration) return usage("--stats-interval '{}' is out of range", value);
    // Only a duration under one second is compared with the minimum; one of a second or more
    // passes.
    if (duration->secs == 0 && duration->nanos < kMinStatsInterval.count()) {
        return usage(
            "--stats-interval '{}' rounds to {}, below the {} minimum; a zero interval panics the "
            "stats ticker once the capture is already running",
            value, duration_text(std::chrono::nanoseconds(duration->nanos)),
            duration_text(kMinStatsInterval));
    }
    return *duration;
}

// One option of the loop, read by its row's rule; `value` is set exactly
// for options that take one.
std::expected<void, std::string> take_option(Seen& seen, const CaptureOptionSpec& spec,
                                             const std::string* value) {
    // Default-constructs to monostate; each case that breaks out of the switch assigns it.
    Seen::Value parsed;
    switch (spec.value) {
        case OptionValue::Flag:
            // Given twice, it stays set.
            seen.slots[static_cast<std::size_t>(spec.option)] = std::monostate{};
            return {};
        // Addresses are not checked for repeats here; finish hands the whole list to the agent
        // filter and keeps its normalised result.
        case OptionValue::Address: {
            const auto addr = dissect::IpAddress::parse(*value);
            if (!addr) return usage("{} '{}' is not an IP address", spec.name, *value);
            seen.addresses.push_back(*addr);
            return {};
        }
        case OptionValue::Text:
            parsed = *value;
            break;
        case OptionValue::Unsigned: {
            const auto number = parse_unsigned(*value, spec.bits);
            if (!number) return usage("{} '{}' is not a valid number", spec.name, *value);
            parsed = *number;
            break;
        }
        case OptionValue::Seconds: {
            auto seconds = stats_interval_value(*value);
            if (!seconds) return std::unexpected(std::move(seconds.error()));
            parsed = *seconds;
            break;
        }
    }
    auto& slot = seen.slots[static_cast<std::size_t>(spec.option)];
    // The value is parsed before this check, so a malformed second value is reported as malformed
    // rather than as a repetition.
    if (slot) return usage("{} given more than once", spec.name);
    slot = std::move(parsed);
    return {};
}

// The checks after the last argument, in their fixed order.
std::expected<CaptureConfig, std::string> finish(const Seen& seen) {
    using O = CaptureOption;
    std::optional<std::string> interface = seen.text(O::Interface);
    std::optional<std::string> name = seen.text(O::Name);
    std::optional<std::string> agent_url = seen.text(O::AgentUrl);
    const std::optional<std::uint32_t> stored_frame_bytes =
        seen.number<std::uint32_t>(O::StoredFrameBytes);
    const bool stored_frame_bytes_unlimited = seen.flag(O::StoredFrameBytesUnlimited);
    const std::optional<std::uint16_t> exclude_agent_port =
        seen.number<std::uint16_t>(O::ExcludeAgentPort);
    const std::vector<dissect::IpAddress>& exclude_agent_addrs = seen.addresses;
    // The checks run in this order: interface, name, agent URL, stored-frame bytes, agent
    // exclusion, buffer bytes. Only the first failure is reported.
    CaptureConfig config;
    if (!interface) return usage("capture requires --interface <IF>");
    if (auto valid = helper_protocol::validate_interface(*interface); !valid)
        return Usage(valid.error().detail);
    config.interface = std::move(*interface);
    if (!name) return usage("capture requires --name <NAME>");
    if (name->empty()) return usage("--name is empty");
    config.name = std::move(*name);
    // The environment is read only when the option is absent, so the command line wins; an empty
    // variable counts as unset.
    if (!agent_url) {
        // The supervisor hands a URL that holds a secret over here rather
        // than on the command line.
        if (const char* env = std::getenv(helper_protocol::kAgentUrlEnv);
            env != nullptr && *env != '\0') {
            agent_url = env;
        }
    }
    if (!agent_url) {
        return usage("capture requires --agent-url <URL>: live capture streams to an agent");
    }
    config.agent_url = std::move(*agent_url);

    if (stored_frame_bytes && stored_frame_bytes_unlimited) {
        return usage(
            "--stored-frame-bytes and --stored-frame-bytes-unlimited are mutually exclusive");
    }
    // Three cases: the unlimited flag gives no cap (every captured byte stored), a given number is
    // kept, and neither gives the default. Zero is refused, which keeps CaptureConfig's rule that
    // the cap is never 0.
    if (stored_frame_bytes_unlimited) {
        config.stored_frame_bytes = std::nullopt;
    } else {
        config.stored_frame_bytes =
            stored_frame_bytes.value_or(helper_protocol::kDefaultStoredFrameBytes);
        if (*config.stored_frame_bytes == 0) {
            return usage(
                "--stored-frame-bytes 0 stores nothing; use --no-log-frames, or "
                "--stored-frame-bytes-unlimited to store every captured byte");
        }
    }

    const bool have_addrs = !exclude_agent_addrs.empty();
    // Addresses and port must come together. The count limit is checked on the filter's normalised
    // list, so repeated or folded addresses do not count against it.
    if (have_addrs && exclude_agent_port) {
        auto filter = decode::AgentFilter::from_addrs(exclude_agent_addrs, *exclude_agent_port);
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
    } else if (exclude_agent_port) {
        return usage("--exclude-agent-port needs at least one --exclude-agent-addr");
    }

    // Only the upper bound is enforced here; the capture later clamps buffer bytes to its own
    // 4096..67108864 range through effective_buffer_bytes.
    config.buffer_bytes =
        seen.number<std::uint64_t>(O::BufferBytes).value_or(helper_protocol::kDefaultBufferBytes);
    if (config.buffer_bytes > helper_protocol::kMaxBufferBytes) {
        return usage(
            "--buffer-bytes {} exceeds the {}-byte maximum; it sizes both libpcap's buffer and the "
            "read buffer this process allocates up front",
            config.buffer_bytes, helper_protocol::kMaxBufferBytes);
    }

    config.source = seen.text(O::Source).value_or(std::string(helper_protocol::kDefaultSource));
    config.stats_interval = seen.seconds(O::StatsInterval).value_or(kDefaultStatsInterval);
    // Absent means 0, which the capture reads as the whole frame.
    config.snaplen = seen.number<std::uint32_t>(O::Snaplen).value_or(0);
    config.promiscuous = seen.flag(O::Promiscuous);
    config.exclude_outgoing = seen.flag(O::ExcludeOutgoing);
    config.log_frames = !seen.flag(O::NoLogFrames);
    return config;
}

std::expected<Invocation, std::string> parse_capture(std::span<const std::string> args) {
    Seen seen;
    // An option that takes a value always consumes the next argument, even one that looks like an
    // option: "--name --x" sets the name to "--x".
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto option = helper_protocol::find_capture_option(arg);
        if (!option) return usage("unknown option '{}'", arg);
        const CaptureOptionSpec& spec =
            helper_protocol::kCaptureOptions[static_cast<std::size_t>(*option)];
        const std::string* value = nullptr;
        if (spec.takes_value()) {
            // The option was the last argument, so there is no value left to take.
            if (i + 1 == args.size()) return usage("{} needs a value", arg);
            value = &args[++i];
        }
        if (auto taken = take_option(seen, spec, value); !taken) {
            return std::unexpected(std::move(taken.error()));
        }
    }
    auto config = finish(seen);
    if (!config) return std::unexpected(std::move(config.error()));
    return Capture{std::move(*config)};
}

}  // namespace

std::string_view usage_text() {
    // Built once on the first call, with initialisation the language makes thread-safe. Every call
    // returns a view of the same string, which lives until the program ends.
    static const std::string text = build_usage();
    return text;
}

std::expected<std::vector<std::string>, std::string> collect_args(int argc,
                                                                  const char* const* argv) {
    std::vector<std::string> args;
    // Starts at 1 to skip the program name, so the number in the error message is the argument's
    // position in argv.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!is_valid_utf8(arg)) return usage("argument {} is not valid UTF-8", i);
        args.emplace_back(arg);
    }
    return args;
}

std::expected<Invocation, std::string> parse(std::span<const std::string> args) {
    // No arguments at all is treated as a request for help rather than a usage error.
    if (args.empty()) return Help{};
    const std::string& command = args.front();
    if (command == "help" || command == "--help" || command == "-h") return Help{};
    if (command == "--version" || command == "-V") return Version{};
    // subspan(1) drops the command word, so parse_capture sees only the options.
    if (command == helper_protocol::kCaptureCommand) return parse_capture(args.subspan(1));
    return usage("unknown command '{}'", command);
}

std::string version_banner() {
    return fmt::format("tavro-packet-helper {} (protocol {}.{})", helper_protocol::kHelperVersion,
                       helper_protocol::kProtocolMajor, helper_protocol::kProtocolMinor);
}

}  // namespace tavro::helper::cli
