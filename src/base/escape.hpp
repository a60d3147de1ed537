#pragma once
// One string escaper for every quoted text the code writes (log values,
// JSON strings, debug text), parameterised by the rules each form follows.
// Unicode text is walked by character: what the rules leave alone is copied
// as it came, so well-formed UTF-8 stays byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

struct EscapeRules {
    // How a control character is written.
    enum class Control : std::uint8_t {
        HexByte,       // \x1f
        JsonUnicode,   // \u001f
        BracedUnicode  // \u{1f}
    };
    // How a byte that is not well-formed UTF-8 is written.
    enum class Invalid : std::uint8_t {
        Raw,      // as it is
        Replace,  // U+FFFD
        HexByte   // \xff
    };

    // The delimiter, written as a backslash and itself (as is a backslash).
    char quote;
    // Characters written as a backslash and a letter: any of "\b\f\n\r\t\0"
    // (the last as \0).
    std::string_view named;
    // Controls are the characters below 0x20 and those from 0x7F up to
    // (excluding) controls_end; 0x7F for none there.
    char32_t controls_end;
    Control control;
    Invalid invalid;
    // Whether U+2028 and U+2029 are escaped as controls: a viewer may break
    // a line at either, so a text that shows as one line must escape them.
    bool line_separators;

    constexpr EscapeRules with_quote(char q) const {
        EscapeRules r = *this;
        r.quote = q;
        return r;
    }
};

// Log values (key="value"): bytes past ASCII pass as they are.
inline constexpr EscapeRules kLogEscapes{
    '"', "\n\r\t", 0x80, EscapeRules::Control::HexByte, EscapeRules::Invalid::Raw, true};
// JSON strings: always valid UTF-8.
inline constexpr EscapeRules kJsonEscapes{
    '"',  "\b\f\n\r\t", 0x7F, EscapeRules::Control::JsonUnicode, EscapeRules::Invalid::Replace,
    false};
// Debug text for messages: C1 controls escaped too, odd bytes shown.
inline constexpr EscapeRules kDebugEscapes{'"',
                                           std::string_view("\t\n\r\0", 4),
                                           0xA0,
                                           EscapeRules::Control::BracedUnicode,
                                           EscapeRules::Invalid::HexByte,
                                           true};

// Appends `text` escaped by `rules`, without the delimiters.
void append_escaped(std::string& out, std::string_view text, const EscapeRules& rules);
// Appends one Unicode scalar value escaped by `rules`.
void append_escaped(std::string& out, char32_t c, const EscapeRules& rules);

}  // namespace tavro
