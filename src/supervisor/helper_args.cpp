/*
 * Builds the helper's argument vector from HelperSettings, and formats the stats interval as a
 * decimal number of seconds. Each option name and whether it takes a value come from the shared
 * kCaptureOptions table. Texts holding NUL and an agent list longer than kMaxAgentAddrs are
 * refused before any argument is built.
 */
#include "supervisor/helper_args.hpp"

#include <charconv>
#include <string_view>

namespace tavro::supervisor {

using helper_protocol::CaptureOption;

std::string seconds_text(std::uint64_t secs, std::uint32_t nanos) {
    // Example: secs 1 and nanos 500000000 give 1.5. Secs 0 and nanos 1000000 give 0.001.
    const double seconds = static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
    // Fixed notation of at most 2^64 s needs 21 digits; the shortest
    // round-trip fraction of a value above 1e-9 fits easily.
    char buf[400];
    // Fixed notation without a precision gives the shortest digits that read back as the same
    // double.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

Result<std::vector<std::string>> helper_args(const HelperSettings& s) {
    const struct {
        std::string_view what;
        const std::string& text;
    } texts[] = {{"the interface name", s.interface},
                 {"the capture name", s.name},
                 {"the source name", s.source},
                 {"the agent URL", s.agent_url}};
    for (const auto& t : texts) {
        // An argv entry ends at its first NUL, so such text would reach the helper cut short.
        if (t.text.find('\0') != std::string::npos) {
            return failf("{} holds a NUL byte, which a command line cannot carry", t.what);
        }
    }

    // The helper refuses more (with this text, exit 2, on stderr only):
    // refused here, where the caller sees why.
    if (s.agent_exclusion && s.agent_exclusion->addrs().size() > helper_protocol::kMaxAgentAddrs) {
        return failf(
            "exclude_agent_addrs: {} agent addresses exceeds the {} whose compiled filter still "
            "fits in BPF_MAXINSNS",
            s.agent_exclusion->addrs().size(), helper_protocol::kMaxAgentAddrs);
    }

    std::vector<std::string> args;
    // The option's row says whether a value follows its name.
    const auto add = [&](CaptureOption option, std::string value = {}) {
        // The table is indexed by the enum's value, so its rows must stay in the enum's order.
        const auto& spec = helper_protocol::kCaptureOptions[static_cast<std::size_t>(option)];
        args.emplace_back(spec.name);
        // A flag option ignores the value it is given, so Promiscuous and the others are passed
        // without one.
        if (spec.takes_value()) args.push_back(std::move(value));
    };
    args.emplace_back(helper_protocol::kCaptureCommand);
    add(CaptureOption::Interface, s.interface);
    add(CaptureOption::Name, s.name);
    add(CaptureOption::Source, s.source);
    add(CaptureOption::AgentUrl, s.agent_url);
    add(CaptureOption::Snaplen, std::to_string(s.snaplen));
    add(CaptureOption::BufferBytes, std::to_string(s.buffer_bytes));
    add(CaptureOption::StatsInterval, seconds_text(s.stats_interval_secs, s.stats_interval_nanos));
    if (s.promiscuous) add(CaptureOption::Promiscuous);
    if (s.exclude_outgoing) add(CaptureOption::ExcludeOutgoing);
    if (!s.log_frames) add(CaptureOption::NoLogFrames);
    if (s.stored_frame_bytes) {
        add(CaptureOption::StoredFrameBytes, std::to_string(*s.stored_frame_bytes));
    } else {
        // An unlimited store is still named explicitly, so the helper's own default for the cap
        // does not apply.
        add(CaptureOption::StoredFrameBytesUnlimited);
    }
    if (s.agent_exclusion) {
        // Each address becomes its own option, and the port follows once after all of them.
        for (const auto& addr : s.agent_exclusion->addrs()) {
            add(CaptureOption::ExcludeAgentAddr, std::string(addr.to_text().view()));
        }
        add(CaptureOption::ExcludeAgentPort, std::to_string(s.agent_exclusion->port()));
    }
    return args;
}

}  // namespace tavro::supervisor
