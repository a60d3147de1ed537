/*
 * Hashes a flow so both directions give one key. Endpoints are ordered by address, then port, and
 * fed with the protocol and family into 64-bit FNV-1a.
 */
#include "decode/flow_key.hpp"

#include <span>

namespace tavro::decode {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct Fnv1a {
    std::uint64_t hash = kFnvOffsetBasis;
    void byte(std::uint8_t b) {
        hash ^= b;
        hash *= kFnvPrime;
    }
    void bytes(std::span<const std::uint8_t> bs) {
        for (std::uint8_t b : bs) byte(b);
    }
    void port(std::uint16_t p) {
        // Ports go in big-endian, high byte first.
        byte(static_cast<std::uint8_t>(p >> 8));
        byte(static_cast<std::uint8_t>(p));
    }
};

}  // namespace

FlowKey flow_key(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst, std::uint16_t dst_port,
                 std::uint8_t ip_proto) {
    auto src_order = src <=> dst;
    // Equal addresses are ordered by port; fully equal endpoints count as forward, direction 0.
    bool forward = src_order < 0 || (src_order == 0 && src_port <= dst_port);

    const IpAddress& first = forward ? src : dst;
    const IpAddress& second = forward ? dst : src;
    std::uint16_t first_port = forward ? src_port : dst_port;
    std::uint16_t second_port = forward ? dst_port : src_port;

    Fnv1a h;
    h.byte(ip_proto);
    // Family byte is 4 only when both ends are IPv4; any other pair hashes as 6.
    h.byte(src.is_v4() && dst.is_v4() ? 4 : 6);
    h.bytes(first.octets());
    h.port(first_port);
    h.bytes(second.octets());
    h.port(second_port);
    return FlowKey{h.hash, static_cast<std::uint8_t>(forward ? 0 : 1)};
}

}  // namespace tavro::decode
