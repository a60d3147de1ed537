/*
 * Builds raw frame bytes for dissector tests by chaining writers on one growing vector: each call
 * appends its bytes and returns the builder, so a frame reads top-down as
 * ethernet(...).ipv4(...).tcp(...). Length and offset fields are not computed from what follows:
 * callers pass them, and checksums are written as zero. patch edits a byte already written, and
 * frame wraps the bytes as a CapturedFrame. The kHost constants give fixed addresses for the IP
 * headers.
 */
#pragma once
// Small helpers that write protocol headers byte by byte for dissector tests.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "dissect/captured_frame.hpp"

namespace tavro::test_support {

using namespace tavro::dissect;  // support for the dissector tests

class FrameBytes {
  public:
    FrameBytes& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    // Most significant byte first: 0x0800 is written as 08 00.
    FrameBytes& be16(std::uint16_t v) {
        return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
    }
    // Least significant byte first: 0x0800 is written as 00 08.
    FrameBytes& le16(std::uint16_t v) {
        return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8));
    }
    FrameBytes& be32(std::uint32_t v) {
        return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v));
    }
    // Low half first, each half little-endian: 0x11223344 is written as 44 33 22 11.
    FrameBytes& le32(std::uint32_t v) {
        return le16(static_cast<std::uint16_t>(v)).le16(static_cast<std::uint16_t>(v >> 16));
    }
    FrameBytes& raw(std::initializer_list<std::uint8_t> bs) {
        bytes_.insert(bytes_.end(), bs.begin(), bs.end());
        return *this;
    }
    FrameBytes& raw(std::span<const std::uint8_t> bs) {
        bytes_.insert(bytes_.end(), bs.begin(), bs.end());
        return *this;
    }
    FrameBytes& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }

    // Ethernet II: destination 02:00:00:00:00:02, source 02:00:00:00:00:01.
    FrameBytes& ethernet(std::uint16_t ethertype) {
        return raw({0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01}).be16(ethertype);
    }
    FrameBytes& vlan_tag(std::uint16_t tci, std::uint16_t inner_type) {
        return be16(tci).be16(inner_type);
    }

    // A 20-byte IPv4 header (plus `options` zero bytes of options).
    FrameBytes& ipv4(std::uint8_t proto, std::array<std::uint8_t, 4> src,
                     std::array<std::uint8_t, 4> dst, std::uint16_t payload_len,
                     std::uint16_t flags_offset = 0, std::uint16_t id = 0x1234,
                     std::size_t options = 0) {
        auto header_len = static_cast<std::uint16_t>(20 + options);
        // Version 4 sits in the high nibble, with the header length in 4-byte words below it: no
        // options gives 0x45, and 4 option bytes give 0x46.
        u8(static_cast<std::uint8_t>(0x40 | header_len / 4)).u8(0);
        // The total length counts header plus payload, so a bare 8-byte UDP header gives 20 + 8 =
        // 28.
        be16(static_cast<std::uint16_t>(header_len + payload_len)).be16(id).be16(flags_offset);
        // TTL 64 and the protocol are followed by a zero checksum.
        u8(64).u8(proto).be16(0);
        raw(src).raw(dst);
        return zeros(options);
    }
    FrameBytes& ipv6(std::uint8_t next, std::array<std::uint8_t, 16> src,
                     std::array<std::uint8_t, 16> dst, std::uint16_t payload_len,
                     std::uint8_t hop_limit = 64) {
        // Version 6 with zero traffic class and flow label; payload_len does not count this
        // 40-byte header.
        be32(0x60000000).be16(payload_len).u8(next).u8(hop_limit);
        return raw(src).raw(dst);
    }
    // An extension header of 8 bytes (Hop-by-Hop, Routing, Destination Options).
    FrameBytes& ipv6_ext(std::uint8_t next) { return u8(next).u8(0).zeros(6); }
    FrameBytes& ipv6_fragment(std::uint8_t next, std::uint16_t offset_units, bool more,
                              std::uint32_t id) {
        // The offset in 8-byte units is shifted above three low bits, the lowest of which is the
        // more-fragments flag: offset_units 185 with more set gives 0x05C9.
        return u8(next)
            .u8(0)
            .be16(static_cast<std::uint16_t>(offset_units << 3 | (more ? 1 : 0)))
            .be32(id);
    }
    FrameBytes& tcp(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                    std::uint8_t flags, std::uint16_t window, std::uint8_t data_offset = 5) {
        be16(sport).be16(dport).be32(seq).be32(ack);
        // data_offset counts 32-bit words and fills the high nibble; the checksum and urgent
        // pointer are zero.
        u8(static_cast<std::uint8_t>(data_offset << 4)).u8(flags).be16(window).be16(0).be16(0);
        // Option space is zero-filled: data_offset 8 appends 12 bytes.
        return zeros(data_offset > 5 ? (data_offset - 5) * 4u : 0u);
    }
    FrameBytes& udp(std::uint16_t sport, std::uint16_t dport, std::uint16_t length) {
        // The length is written as given, not derived from any payload, and the checksum is zero.
        return be16(sport).be16(dport).be16(length).be16(0);
    }

    // Overwrites one byte already written.
    FrameBytes& patch(std::size_t offset, std::uint8_t v) {
        // at() throws for an offset not yet written, so patching never grows the frame.
        bytes_.at(offset) = v;
        return *this;
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // A frame over these bytes, its wire length the captured length unless given.
    dissect::CapturedFrame frame(std::uint32_t orig_len = 0) const {
        dissect::CapturedFrame f;
        f.data = bytes_;
        // A zero orig_len makes the wire length equal to the captured length.
        f.orig_len = orig_len != 0 ? orig_len : static_cast<std::uint32_t>(bytes_.size());
        return f;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

inline constexpr std::array<std::uint8_t, 4> kHostA = {10, 0, 0, 1};
inline constexpr std::array<std::uint8_t, 4> kHostB = {10, 0, 0, 2};
// 2001:db8::1 and 2001:db8::2, from the documentation prefix.
inline constexpr std::array<std::uint8_t, 16> kHost6A = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                         0,    0,    0,    0,    0, 0, 0, 1};
inline constexpr std::array<std::uint8_t, 16> kHost6B = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                         0,    0,    0,    0,    0, 0, 0, 2};

}  // namespace tavro::test_support
