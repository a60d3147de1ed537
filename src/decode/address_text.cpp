/*
 * Turns MAC, IPv4 and IPv6 addresses into text in fixed-capacity buffers. MAC bytes go through a
 * nibble table; IPv6 is split into eight 16-bit groups, written with a dotted tail when
 * IPv4-mapped, else with its longest zero run compressed.
 */
#include "decode/address_text.hpp"

namespace tavro::decode {

MacText format_mac(const std::array<std::uint8_t, 6>& mac) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Exactly 17 bytes: six hex pairs and five colons; the last byte skips its colon, so index 17
    // is never written.
    char buf[17];
    for (std::size_t i = 0; i < 6; ++i) {
        buf[i * 3] = kHex[mac[i] >> 4];
        buf[i * 3 + 1] = kHex[mac[i] & 0xF];
        if (i != 5) buf[i * 3 + 2] = ':';
    }
    return MacText(std::string_view(buf, sizeof buf));
}

IpText format_ipv4(const std::array<std::uint8_t, 4>& addr) {
    IpText out;
    append_ipv4(out, addr);
    return out;
}

IpText format_ipv6(const std::array<std::uint8_t, 16>& addr) {
    std::uint16_t groups[8];
    // Groups are big-endian: bytes 0x20,0x01 give group 0x2001.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);

    IpText out;
    // IPv4-mapped (::ffff:0:0/96) is the one form written with a dotted tail.
    bool mapped = true;
    for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
    if (mapped && groups[5] == 0xFFFF) {
        out.append("::ffff:");
        append_ipv4(out, {addr[12], addr[13], addr[14], addr[15]});
        return out;
    }

    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int best_start = -1;
    // Starting at 1 means a lone zero group never becomes "::"; the strict comparison keeps the
    // first of equal runs, so 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out.append("::");
            // Jumps past the run; the loop's ++i lands on the group after it.
            i += best_len - 1;
            continue;
        }
        // No colon right after "::"; with no run, best_start + best_len is 0, so only the first
        // group goes without one.
        if (i != 0 && i != best_start + best_len) out.push_back(':');
        out.append_hex(groups[i], 1, false);
    }
    return out;
}

}  // namespace tavro::decode
