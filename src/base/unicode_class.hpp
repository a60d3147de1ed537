#pragma once
// Unicode character classes used by the trace name rule and by the
// sanitizers of user-given names. The tables are generated from the Unicode
// Character Database by tools/unicode/gen_unicode_tables.py.

#include <string_view>

namespace tavro {

// The Unicode version the tables were generated from, e.g. "15.0.0".
std::string_view unicode_version();

// Derived property Alphabetic.
bool is_alphabetic(char32_t c);

// General categories Nd, Nl and No.
bool is_numeric(char32_t c);

// Property White_Space.
bool is_unicode_white_space(char32_t c);

inline bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

}  // namespace tavro
