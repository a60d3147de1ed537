#pragma once
// Strict UTF-8 decoding of outside text: overlong forms, surrogates, code
// points past U+10FFFF and truncated sequences are refused. And the
// encoder of a scalar value.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

struct Utf8Char {
    // The decoded scalar value, or U+FFFD when the sequence is invalid.
    char32_t code_point;
    // Bytes consumed: the whole sequence, or 1 for an invalid lead byte or
    // a broken sequence (the next byte is read afresh).
    std::size_t length;
    bool valid;
};

// Decodes the character at the front of `text`, which must not be empty.
Utf8Char decode_utf8_front(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `c`, a Unicode scalar value (at most U+10FFFF,
// not a surrogate).
void append_utf8(std::string& out, char32_t c);

}  // namespace tavro
