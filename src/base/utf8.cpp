/*
 * Decodes one UTF-8 sequence at a time from the front of a view. is_valid_utf8 loops over the
 * text, stepping by each returned length and stopping at the first invalid sequence. Every failure
 * yields the same U+FFFD result of length 1, so a scanner resumes at the next byte. append_utf8
 * picks one to four bytes from the value's range.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace tavro {

namespace {

constexpr Utf8Char kInvalid{U'\uFFFD', 1, false};

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Utf8Char decode_utf8_front(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    // A sequence cut off by the view's end is refused before any of its continuation bytes are
    // read.
    if (n < len) return kInvalid;
    for (std::size_t i = 1; i < len; ++i) {
        if (!is_continuation(s[i])) return kInvalid;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, but a two-byte form must reach 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = decode_utf8_front(text);
        if (!c.valid) return false;
        text.remove_prefix(c.length);
    }
    return true;
}

// The value's range decides the length: U+00E9 is below 0x800, so it takes two bytes, C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace tavro
