#pragma once
// How far into a frame the dissector reads: a bound worked out from the
// frame's own headers, so that a capture copying frames out of a ring takes
// the few hundred bytes a jumbo frame's row needs instead of the whole frame.
// It walks the same header chain as the dissector (link header, VLAN tags,
// the IP header with IPv6's extension headers) and then allows for the
// deepest transport step; where it knows less, it allows more.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dissect/link_type.hpp"

namespace tavro::dissect {

// The most bytes the dissector may read of any frame: a link header with
// four tags, an IPv6 header with eight extension headers of 2048 bytes and
// a transport step; about 16.6 KiB.
inline constexpr std::size_t kMaxFrameReach = 20480;

// At least as many leading bytes as the dissector reads of `frame` (a frame
// whose bytes past this differ gives the same record), at most
// kMaxFrameReach; may exceed the frame's size.
std::size_t frame_reach(LinkType link, std::span<const std::uint8_t> frame);

}  // namespace tavro::dissect
