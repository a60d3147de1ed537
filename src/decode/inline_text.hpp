#pragma once
// A short text kept inside its owner: the per-packet texts (addresses, info)
// are built here so that dissecting a frame allocates nothing. Each user picks
// a capacity that holds its longest possible text; an append that would not
// fit is cut at the capacity rather than overflow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::decode {

template <std::size_t N>
class InlineText {
    static_assert(N > 0 && N < 65536);

public:
    static constexpr std::size_t capacity = N;

    constexpr InlineText() = default;
    explicit InlineText(std::string_view s) { append(s); }

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    InlineText& append(std::string_view s) {
        std::size_t n = std::min(s.size(), N - size_);
        std::copy_n(s.data(), n, data_ + size_);
        size_ = static_cast<std::uint16_t>(size_ + n);
        return *this;
    }
    InlineText& push_back(char c) {
        if (size_ < N) data_[size_++] = c;
        return *this;
    }
    // Unsigned decimal, no padding.
    InlineText& append_dec(std::uint64_t v) {
        char buf[20];
        char* end = buf + sizeof buf;
        char* p = end;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return append(std::string_view(p, static_cast<std::size_t>(end - p)));
    }
    // Hexadecimal zero-padded to at least `width` digits.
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

    friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
    friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }

private:
    char data_[N];
    std::uint16_t size_ = 0;
};

}  // namespace tavro::decode
