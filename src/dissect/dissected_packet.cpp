#include "dissect/dissected_packet.hpp"

namespace tavro::decode {

DissectedPacket::DissectedPacket() noexcept = default;

}  // namespace tavro::decode
