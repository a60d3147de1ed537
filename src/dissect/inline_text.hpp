#pragma once
// A short text kept inside its owner: the per-packet texts (addresses, info)
// are built here so that dissecting a frame allocates nothing. Each user picks
// a capacity that holds its longest possible text; an append that would not
// fit is cut at the capacity rather than overflow.
//
// Builders write straight into the buffer (numbers included) because this
// runs for every captured packet.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavro::dissect {

namespace inline_text_detail {

// "00" "01" ... "99": two decimal digits per lookup.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::uint64_t kPowersOf10[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// 1 to 20: log10 estimated from the bit width (1233/4096 ~ log10 2), then
// corrected by one comparison.
constexpr std::size_t decimal_digits(std::uint64_t v) {
    const std::size_t t = static_cast<std::size_t>(std::bit_width(v | 1)) * 1233 >> 12;
    return t - ((v | 1) < kPowersOf10[t]) + 1;
}

// Writes the decimal digits of v so that the last one lands at end[-1]; the
// general form, for numbers past 32 bits.
inline void write_decimal_backwards(char* end, std::uint64_t v) {
    while (v >= 100) {
        std::memcpy(end -= 2, kDigitPairs + (v % 100) * 2, 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(end - 2, kDigitPairs + v * 2, 2);
    } else {
        end[-1] = static_cast<char>('0' + v);
    }
}

}  // namespace inline_text_detail

// Writers for room already made sure of (InlineText::reserve_tail, or a local
// buffer of the builder's maximum length), so no write checks bounds. Each
// takes where to write and returns where the text now ends; the position
// stays in a register, which a cursor object written through char* would not.
namespace put {

template <std::size_t M>
inline char* text(char* out, const char (&literal)[M]) {
    std::memcpy(out, literal, M - 1);
    return out + M - 1;
}
inline char* text(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}
inline char* ch(char* out, char c) {
    *out = c;
    return out + 1;
}
// Copies K characters but keeps only the first n, as a fixed-size copy is
// cheaper than a variable one. The room must hold all K.
template <std::size_t K>
inline char* padded(char* out, const char* chars, std::size_t n) {
    std::memcpy(out, chars, K);
    return out + n;
}
namespace detail {

inline char* pair(char* out, std::uint32_t two_digits) {
    std::memcpy(out, inline_text_detail::kDigitPairs + two_digits * 2, 2);
    return out + 2;
}
// 0 to 9999 without leading zeros.
inline char* up_to_4(char* out, std::uint32_t v) {
    if (v < 100) {
        if (v < 10) return ch(out, static_cast<char>('0' + v));
        return pair(out, v);
    }
    if (v < 1000) return pair(ch(out, static_cast<char>('0' + v / 100)), v % 100);
    return pair(pair(out, v / 100), v % 100);
}
// 0 to 9999 as exactly four digits.
inline char* exactly_4(char* out, std::uint32_t v) {
    return pair(pair(out, v / 100), v % 100);
}

}  // namespace detail

// Up to 20 characters. Packet fields fit 32 bits; those are split into
// groups of four digits that convert independently of each other. Inlined
// into each summary builder: a call per number costs more than the digits.
[[gnu::always_inline]] inline char* dec(char* out, std::uint64_t v) {
    if (v > 0xFFFFFFFFu) {
        out += inline_text_detail::decimal_digits(v);
        inline_text_detail::write_decimal_backwards(out, v);
        return out;
    }
    auto n = static_cast<std::uint32_t>(v);
    if (n < 10000) return detail::up_to_4(out, n);
    if (n < 100000000) return detail::exactly_4(detail::up_to_4(out, n / 10000), n % 10000);
    const std::uint32_t low8 = n % 100000000;
    out = detail::up_to_4(out, n / 100000000);
    return detail::exactly_4(detail::exactly_4(out, low8 / 10000), low8 % 10000);
}

}  // namespace put

template <std::size_t N>
class InlineText {
    static_assert(N > 0 && N < 65536);

  public:
    static constexpr std::size_t capacity = N;

    // Leaves the characters unset: only the first size() are ever read, and
    // zeroing them would cost more than building the text (dissect_bench's
    // BM_DissectMix shows it).
    constexpr InlineText() noexcept {}
    explicit InlineText(std::string_view s) { append(s); }

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    // Makes room for n more characters and returns where they go, or nullptr
    // (and no change) when they do not fit.
    char* extend(std::size_t n) {
        if (n > N - size_) return nullptr;
        char* out = data_ + size_;
        size_ = static_cast<std::uint16_t>(size_ + n);
        return out;
    }

    // For builders that write an unknown number of characters up to `room`:
    // where they go when at least `room` are free (nothing changes until
    // commit), else nullptr.
    char* reserve_tail(std::size_t room) { return room <= N - size_ ? data_ + size_ : nullptr; }
    void commit(std::size_t n) {
        size_ = static_cast<std::uint16_t>(size_ + (n < N - size_ ? n : N - size_));
    }

    InlineText& append(std::string_view s) {
        std::size_t n = s.size() < N - size_ ? s.size() : N - size_;
        if (n != 0) std::memcpy(data_ + size_, s.data(), n);
        size_ = static_cast<std::uint16_t>(size_ + n);
        return *this;
    }
    // A literal's length is known here, so the copy compiles to a few moves.
    template <std::size_t M>
    InlineText& append(const char (&literal)[M]) {
        if (char* out = extend(M - 1)) {
            std::memcpy(out, literal, M - 1);
            return *this;
        }
        return append(std::string_view(literal, M - 1));
    }
    InlineText& push_back(char c) {
        if (size_ < N) data_[size_++] = c;
        return *this;
    }
    // Unsigned decimal, no padding.
    InlineText& append_dec(std::uint64_t v) {
        return append_built<20>([v](char* at) { return put::dec(at, v); });
    }
    // Hexadecimal zero-padded to at least `width` digits (at most 16).
    InlineText& append_hex(std::uint64_t v, int width, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char buf[16];
        char* end = buf + sizeof buf;
        char* p = end;
        do {
            *--p = digits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (end - p < width && p > buf) *--p = '0';
        return append(std::string_view(p, static_cast<std::size_t>(end - p)));
    }

    // Appends what `build` (char* -> char*, see put) writes, at most Max
    // characters; cut at the capacity when less room is left.
    template <std::size_t Max, typename Build>
    InlineText& append_built(Build&& build) {
        if (char* at = reserve_tail(Max)) {
            commit(static_cast<std::size_t>(build(at) - at));
            return *this;
        }
        char buf[Max];
        return append(std::string_view(buf, static_cast<std::size_t>(build(buf) - buf)));
    }

    friend bool operator==(const InlineText& a, const InlineText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }

  private:
    char data_[N];
    std::uint16_t size_ = 0;
};

}  // namespace tavro::dissect
