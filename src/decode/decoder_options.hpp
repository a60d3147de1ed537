#pragma once
// How a packet decoder names its events and stores frame bytes.

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::decode {

struct DecoderOptions {
    // Event-name prefix; the decoder cleans it with sanitize_event_prefix.
    std::string prefix;
    // Cap on the stored frame bytes; none stores the whole captured frame.
    std::optional<std::uint32_t> stored_frame_bytes;
    // Whether the frame column is filled at all.
    bool log_frames = false;
};

}  // namespace tavro::decode
