// The helper's command line comes from whoever starts it: any arguments
// must parse or fail with a text, and what parses must hold the checked
// invariants. Arguments are the input split at NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helper/cli.hpp"
#include "helper_protocol/interface_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        args.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    const auto parsed = tavro::helper::cli::parse(args);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    if (const auto* capture = std::get_if<tavro::helper::cli::Capture>(&*parsed)) {
        const auto& c = capture->config;
        if (!tavro::helper_protocol::validate_interface(c.interface)) std::abort();
        if (c.name.empty() || c.buffer_bytes > 67108864) std::abort();
        if (c.stored_frame_bytes == 0u) std::abort();
        if (c.exclude_agent_addrs.size() > 8) std::abort();
        if (c.exclude_agent_addrs.empty() != !c.exclude_agent_port.has_value()) std::abort();
        if (c.stats_interval.nanos >= 1'000'000'000) std::abort();
        if (c.stats_interval.secs == 0 && c.stats_interval.nanos < 1'000'000) std::abort();
    }
    return 0;
}
