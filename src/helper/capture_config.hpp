#pragma once
// The validated options of one capture, as the command line gave them;
// read by the capture set-up, start-up and the run loop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dissect/ip_address.hpp"
#include "helper/long_duration.hpp"
#include "helper_protocol/capture_options.hpp"

namespace tavro::helper {

struct CaptureConfig {
    std::string interface;
    std::string name;
    std::string source{helper_protocol::kDefaultSource};
    std::string agent_url;
    // 0 means the whole frame.
    std::uint32_t snaplen = 0;
    bool promiscuous = false;
    std::uint64_t buffer_bytes = helper_protocol::kDefaultBufferBytes;
    bool exclude_outgoing = false;
    LongDuration stats_interval{1, 0};
    bool log_frames = true;
    // Absent: store every captured byte. Never 0.
    std::optional<std::uint32_t> stored_frame_bytes = helper_protocol::kDefaultStoredFrameBytes;
    // Normalised (IPv4-mapped folded, duplicates dropped), at most 8; when
    // empty the port is absent, otherwise present.
    std::vector<dissect::IpAddress> exclude_agent_addrs;
    std::optional<std::uint16_t> exclude_agent_port;

    friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

}  // namespace tavro::helper
