#pragma once
// The helper's command line, built from validated capture settings with
// the option names of the helper's own parser (one shared table), so the
// two cannot drift: the parser accepts this list unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "decode/agent_filter.hpp"
#include "helper_protocol/capture_options.hpp"

namespace tavro::supervisor {

// What a live capture hands the helper; validated by the Python front end.
struct HelperSettings {
    std::string interface;
    std::string name;
    std::string source{helper_protocol::kDefaultSource};
    std::string agent_url;
    std::uint32_t snaplen = 0;
    std::uint64_t buffer_bytes = helper_protocol::kDefaultBufferBytes;
    // Whole seconds and nanoseconds (below 1e9): intervals may exceed what
    // a 64-bit nanosecond count holds.
    std::uint64_t stats_interval_secs = 1;
    std::uint32_t stats_interval_nanos = 0;
    bool promiscuous = false;
    bool exclude_outgoing = false;
    bool log_frames = true;
    // None: store every captured byte.
    std::optional<std::uint32_t> stored_frame_bytes = helper_protocol::kDefaultStoredFrameBytes;
    // None: the agent's traffic is not excluded.
    std::optional<decode::AgentFilter> agent_exclusion;
};

// The argument list after the program path, starting with "capture". Fails
// when a text holds a NUL byte, which a command line cannot carry, and for
// more agent addresses than the helper takes (its own limit and text).
Result<std::vector<std::string>> helper_args(const HelperSettings& settings);

// Seconds as the shortest decimal that reads back to the same double,
// without exponent: 1, 1.5, 0.001.
std::string seconds_text(std::uint64_t secs, std::uint32_t nanos);

}  // namespace tavro::supervisor
