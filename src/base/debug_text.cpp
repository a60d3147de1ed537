/*
 * Wraps text or one character in quotes, escaped by the debug rules. The single-quote form swaps
 * the delimiter, so inside it a ' is escaped and a " is left as it is.
 */
#include "base/debug_text.hpp"

#include "base/escape.hpp"

namespace tavro {

std::string quoted_debug(std::string_view name) {
    std::string out = "\"";
    append_escaped(out, name, kDebugEscapes);
    out += '"';
    return out;
}

std::string quoted_debug(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, kDebugEscapes.with_quote('\''));
    out += '\'';
    return out;
}

}  // namespace tavro
