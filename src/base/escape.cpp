/*
 * Walks UTF-8 text one decoded character at a time. For each valid character, put_escape first
 * tries the delimiter and backslash, then a named letter, then the control escape the rules pick.
 * When it declines, the character's original bytes are copied. An invalid sequence is written only
 * as its first byte, in the form rules.invalid chooses.
 */
#include "base/escape.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/utf8.hpp"

namespace tavro {

namespace {

// The letter of a named escape, or 0.
char escape_letter(char32_t c) {
    // '\0' maps to the letter '0', so NUL is written as \0. A letter is used only when rules.named
    // also lists the character.
    switch (c) {
        case U'\b':
            return 'b';
        case U'\f':
            return 'f';
        case U'\n':
            return 'n';
        case U'\r':
            return 'r';
        case U'\t':
            return 't';
        case U'\0':
            return '0';
        default:
            return 0;
    }
}

// Appends the escape of `c` and returns true, or false when the rules leave
// it as it is.
bool put_escape(std::string& out, char32_t c, const EscapeRules& rules) {
    // The quote is widened through unsigned char so that it compares as a byte value, not a
    // sign-extended char.
    if (c == U'\\' || c == static_cast<char32_t>(static_cast<unsigned char>(rules.quote))) {
        out += '\\';
        out += static_cast<char>(c);
        return true;
    }
    if (const char letter = escape_letter(c);
        letter != 0 && rules.named.find(static_cast<char>(c)) != std::string_view::npos) {
        out += '\\';
        out += letter;
        return true;
    }
    const bool line_separator = c == 0x2028 || c == 0x2029;
    // Controls are the characters below 0x20, plus those from 0x7F up to controls_end. With
    // kLogEscapes that is only 0x7F; with kDebugEscapes it is 0x7F to 0x9F. U+2028 and U+2029
    // count as controls only when line_separators is set.
    if (c >= 0x20 && (c < 0x7F || c >= rules.controls_end) &&
        !(line_separator && rules.line_separators)) {
        return false;
    }
    const auto code = static_cast<std::uint32_t>(c);
    switch (rules.control) {
        case EscapeRules::Control::HexByte:
            // A line separator is no byte: it gets its code point.
            if (code > 0xFF) {
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
            } else {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", code);
            }
            break;
        case EscapeRules::Control::JsonUnicode:
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
            break;
        case EscapeRules::Control::BracedUnicode:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
            break;
    }
    return true;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, const EscapeRules& rules) {
    while (!text.empty()) {
        // How many bytes to drop comes from c.length, whether or not the sequence was valid.
        const Utf8Char c = decode_utf8_front(text);
        if (!c.valid) {
            switch (rules.invalid) {
                case EscapeRules::Invalid::Raw:
                    out += text.front();
                    break;
                case EscapeRules::Invalid::Replace:
                    out += "\xEF\xBF\xBD";
                    break;
                case EscapeRules::Invalid::HexByte:
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                                   static_cast<unsigned char>(text.front()));
                    break;
            }
        } else if (!put_escape(out, c.code_point, rules)) {
            // The original bytes are copied rather than re-encoded, which keeps well-formed UTF-8
            // byte for byte.
            out.append(text.substr(0, c.length));
        }
        text.remove_prefix(c.length);
    }
}

void append_escaped(std::string& out, char32_t c, const EscapeRules& rules) {
    // With no input bytes to copy, a character left as it is gets encoded to UTF-8 here.
    if (!put_escape(out, c, rules)) append_utf8(out, c);
}

}  // namespace tavro
