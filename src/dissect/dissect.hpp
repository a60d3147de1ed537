#pragma once
// Dissection of one captured frame into a DissectedPacket. A pure function:
// no state, no I/O, never fails. A short or malformed frame gives a record
// with exactly the fields whose bytes were captured.

#include "dissect/captured_frame.hpp"
#include "dissect/dissected_packet.hpp"
#include "dissect/link_type.hpp"

namespace tavro::dissect {

DissectedPacket dissect(LinkType link, const CapturedFrame& frame);

}  // namespace tavro::dissect
