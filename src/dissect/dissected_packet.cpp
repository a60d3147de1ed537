/*
 * Defines the out-of-line default constructor the header declares.
 */
#include "dissect/dissected_packet.hpp"

namespace tavro::dissect {

DissectedPacket::DissectedPacket() noexcept = default;

}  // namespace tavro::dissect
