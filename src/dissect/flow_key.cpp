/*
 * Computes a flow id that both directions of a conversation share. Both public functions decide
 * which endpoint is lower, by address first and then by port. They then hand the endpoints to one
 * FNV-1a hasher in lower-first order. The packet's direction comes out as 0 when its source is the
 * lower endpoint and 1 otherwise, so the two directions of one conversation share flow_id and
 * differ only in direction. flow_key works on IpAddress values, while flow_key_same_family takes
 * raw octet spans straight from an IP header.
 */
#include "dissect/flow_key.hpp"

#include <bit>
#include <cstring>

#include "base/endian.hpp"

namespace tavro::dissect {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a: each byte is XORed in and then multiplied by the prime, so the order in which
// bytes are fed changes the hash.
struct Fnv1a {
    std::uint64_t hash = kFnvOffsetBasis;
    void byte(std::uint8_t b) {
        hash ^= b;
        hash *= kFnvPrime;
    }
    void bytes(std::span<const std::uint8_t> bs) {
        for (std::uint8_t b : bs) byte(b);
    }
    // High byte first, so a port hashes as its big-endian wire bytes.
    void port(std::uint16_t p) {
        byte(static_cast<std::uint8_t>(p >> 8));
        byte(static_cast<std::uint8_t>(p));
    }
};

template <typename U>
int three_way(U x, U y) {
    return x < y ? -1 : x > y ? 1 : 0;
}

// Two addresses of one family as unsigned big-endian numbers: <0, 0, >0.
int compare_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() == 4)
        return three_way(load_be<std::uint32_t>(a.data()), load_be<std::uint32_t>(b.data()));
    if (int high = three_way(load_be<std::uint64_t>(a.data()), load_be<std::uint64_t>(b.data()));
        high != 0) {
        return high;
    }
    return three_way(load_be<std::uint64_t>(a.data() + 8), load_be<std::uint64_t>(b.data() + 8));
}

// Hashes the endpoints in flow order; `forward` says whether the source comes first.
FlowKey hash_endpoints(bool forward, std::span<const std::uint8_t> src, std::uint16_t src_port,
                       std::span<const std::uint8_t> dst, std::uint16_t dst_port,
                       std::uint8_t ip_proto, std::uint8_t version) {
    Fnv1a h;
    h.byte(ip_proto);
    h.byte(version);
    h.bytes(forward ? src : dst);
    h.port(forward ? src_port : dst_port);
    h.bytes(forward ? dst : src);
    h.port(forward ? dst_port : src_port);
    return FlowKey{h.hash, static_cast<std::uint8_t>(forward ? 0 : 1)};
}

}  // namespace

FlowKey flow_key(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst,
                 std::uint16_t dst_port, std::uint8_t ip_proto) {
    auto order = src <=> dst;
    // Equal addresses fall back to the ports, and equal ports as well count as forward, so a
    // packet from an endpoint to itself gets direction 0.
    bool forward = order < 0 || (order == 0 && src_port <= dst_port);
    // A mixed IPv4/IPv6 pair hashes with version 6.
    std::uint8_t version = src.is_v4() && dst.is_v4() ? 4 : 6;
    return hash_endpoints(forward, src.octets(), src_port, dst.octets(), dst_port, ip_proto,
                          version);
}

FlowKey flow_key_same_family(std::span<const std::uint8_t> src, std::uint16_t src_port,
                             std::span<const std::uint8_t> dst, std::uint16_t dst_port,
                             std::uint8_t ip_proto) {
    int order = compare_octets(src, dst);
    bool forward = order < 0 || (order == 0 && src_port <= dst_port);
    // The octet count stands in for the family here: 4 octets hash as version 4, anything else as
    // 6.
    return hash_endpoints(forward, src, src_port, dst, dst_port, ip_proto, src.size() == 4 ? 4 : 6);
}

}  // namespace tavro::dissect
