#pragma once
// One frame to dissect, borrowed from whoever captured or read it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavro::dissect {

struct CapturedFrame {
    // The frame as captured; its size is the captured length.
    std::span<const std::uint8_t> data;
    // Capture time, nanoseconds since the Unix epoch (the row time; the
    // dissector does not read it).
    std::int64_t time_ns = 0;
    // The interface the frame came from, when known.
    std::optional<std::string_view> iface;
    // The frame's length on the wire.
    std::uint32_t orig_len = 0;
};

}  // namespace tavro::dissect
