#include "dissect/address_text.hpp"

#include <cstring>

namespace tavro::dissect {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Every byte as two lower-case hex digits: one lookup per byte.
constexpr auto kHexPairs = [] {
    std::array<char, 512> table{};
    for (unsigned v = 0; v < 256; ++v) {
        table[2 * v] = kHex[v >> 4];
        table[2 * v + 1] = kHex[v & 0xF];
    }
    return table;
}();

// Every octet's decimal text, padded to three characters so one fixed-size
// copy moves it; `len` says how many of them count.
struct OctetText {
    char chars[3];
    std::uint8_t len;
};
constexpr auto kOctets = [] {
    std::array<OctetText, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        OctetText& t = table[v];
        if (v >= 100) {
            t = {{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                  static_cast<char>('0' + v % 10)},
                 3};
        } else if (v >= 10) {
            t = {{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0}, 2};
        } else {
            t = {{static_cast<char>('0' + v), 0, 0}, 1};
        }
    }
    return table;
}();

// A group in lower-case hexadecimal without leading zeros.
char* write_group(char* out, std::uint8_t hi, std::uint8_t lo) {
    const char* h = &kHexPairs[2 * hi];
    const char* l = &kHexPairs[2 * lo];
    if (hi >= 0x10) return put::padded<2>(put::padded<2>(out, h, 2), l, 2);
    if (hi != 0) return put::padded<2>(put::ch(out, h[1]), l, 2);
    if (lo >= 0x10) return put::padded<2>(out, l, 2);
    return put::ch(out, l[1]);
}

// For each set of zero groups (bit i: group i is 0), the longest run of two
// or more of them, the first of equally long runs: its start and length, or a
// length of 0 when there is none.
struct ZeroRun {
    std::uint8_t start;
    std::uint8_t len;
};
constexpr auto kZeroRuns = [] {
    std::array<ZeroRun, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        ZeroRun best{0, 0};
        for (unsigned i = 0; i < 8;) {
            if ((mask >> i & 1u) == 0) {
                ++i;
                continue;
            }
            unsigned j = i;
            while (j < 8 && (mask >> j & 1u) != 0) ++j;
            if (j - i >= 2 && j - i > best.len)
                best = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j - i)};
            i = j;
        }
        table[mask] = best;
    }
    return table;
}();

}  // namespace

char* write_mac(char* out, MacBytes mac) {
    if constexpr (std::endian::native == std::endian::little) {
        // Two eight-character words and the last character, assembled in
        // registers: "aa:bb:cc" then ":dd:ee:f" then "f".
        auto pair = [&](std::size_t i) {
            std::uint16_t chars;
            std::memcpy(&chars, &kHexPairs[2 * mac[i]], 2);
            return std::uint64_t{chars};
        };
        constexpr std::uint64_t kColon = ':';
        const std::uint64_t p5 = pair(5);
        const std::uint64_t first =
            pair(0) | kColon << 16 | pair(1) << 24 | kColon << 40 | pair(2) << 48;
        const std::uint64_t second =
            kColon | pair(3) << 8 | kColon << 24 | pair(4) << 32 | kColon << 48 | (p5 & 0xFF) << 56;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 8, &second, 8);
        out[16] = static_cast<char>(p5 >> 8);
        return out + kMacChars;
    } else {
        out = put::padded<2>(out, &kHexPairs[2 * mac[0]], 2);
        for (std::size_t i = 1; i < 6; ++i)
            out = put::padded<2>(put::ch(out, ':'), &kHexPairs[2 * mac[i]], 2);
        return out;
    }
}

char* write_ipv4(char* out, Ipv4Bytes addr) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out = put::ch(out, '.');
        const OctetText& t = kOctets[addr[i]];
        out = put::padded<3>(out, t.chars, t.len);
    }
    return out;
}

char* write_ipv6(char* out, Ipv6Bytes addr) {
    unsigned zero_groups = 0;
    for (unsigned i = 0; i < 8; ++i)
        zero_groups |= static_cast<unsigned>((addr[2 * i] | addr[2 * i + 1]) == 0) << i;

    // IPv4-mapped (::ffff:0:0/96) is the one form written with a dotted tail.
    if ((zero_groups & 0x3F) == 0x1F && addr[10] == 0xFF && addr[11] == 0xFF) {
        return write_ipv4(put::text(out, "::ffff:"), addr.subspan<12, 4>());
    }

    const ZeroRun run = kZeroRuns[zero_groups];
    const unsigned run_end = run.start + run.len;
    for (unsigned i = 0; i < 8; ++i) {
        if (run.len != 0 && i == run.start) {
            out = put::text(out, "::");
            i = run_end - 1;
            continue;
        }
        if (i != 0 && !(run.len != 0 && i == run_end)) out = put::ch(out, ':');
        out = write_group(out, addr[2 * i], addr[2 * i + 1]);
    }
    return out;
}

MacText format_mac(MacBytes mac) {
    MacText out;
    append_mac(out, mac);
    return out;
}

IpText format_ipv4(Ipv4Bytes addr) {
    IpText out;
    append_ipv4(out, addr);
    return out;
}

IpText format_ipv6(Ipv6Bytes addr) {
    IpText out;
    append_ipv6(out, addr);
    return out;
}

}  // namespace tavro::dissect
