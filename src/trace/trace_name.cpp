/*
 * Checks source, event, field and value-table names and words their refusals. validate_trace_name
 * runs its checks in a fixed order: empty, then byte length, then each UTF-8 character, then a
 * space at either end. It returns the first failure as a NameError, and to_string turns that into
 * a message naming the kind.
 */
#include "trace/trace_name.hpp"

#include "base/debug_text.hpp"
#include "base/unicode_class.hpp"
#include "base/utf8.hpp"

namespace tavro::trace {

namespace {

constexpr std::string_view kHint =
    "names may use letters, digits, spaces, '_', '-'; event names may use '/'";

// ASCII passes only from a fixed list, so a tab or '.' is refused; a code point at or above U+0080
// passes when is_alphanumeric accepts it.
bool char_allowed(char32_t c, NameKind kind) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        if (c == ' ' || c == '-' || c == '_') return true;
        return c == '/' && (kind == NameKind::Event || kind == NameKind::ValueTable);
    }
    return is_alphanumeric(c);
}

}  // namespace

std::string_view name_kind_word(NameKind kind) {
    switch (kind) {
        case NameKind::Source:
            return "source";
        case NameKind::Event:
            return "event";
        case NameKind::Field:
            return "field";
        case NameKind::ValueTable:
            return "value table";
    }
    // Reached only for a value outside the four enumerators.
    return "name";
}

std::string NameError::to_string() const {
    const std::string_view word = name_kind_word(kind_);
    switch (reason_) {
        case Reason::Empty:
            return fmt::format("{} name is empty", word);
        case Reason::TooLong:
            return fmt::format("{} name {} is {} bytes; the limit is {}", word, quoted_debug(name_),
                               len_, limit());
        case Reason::SurroundingWhitespace:
            return fmt::format("{} name {} has leading or trailing whitespace", word,
                               quoted_debug(name_));
        case Reason::InvalidChar:
            // The code point prints as at least four hex digits, so a tab shows as U+0009.
            return fmt::format("{} name {} contains {} (U+{:04X}), which is not allowed; {}", word,
                               quoted_debug(name_), quoted_debug(ch_), code(), kHint);
    }
    return {};
}

std::expected<void, NameError> validate_trace_name(NameKind kind, std::string_view name) {
    if (name.empty()) return std::unexpected(NameError::empty(kind));
    // The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and are
    // refused.
    if (name.size() > kMaxTraceNameBytes)
        return std::unexpected(NameError::too_long(kind, std::string(name)));
    for (std::string_view rest = name; !rest.empty();) {
        const Utf8Char c = decode_utf8_front(rest);
        // A malformed byte is refused as U+FFFD, which is not alphanumeric.
        if (!c.valid || !char_allowed(c.code_point, kind)) {
            return std::unexpected(NameError::invalid_char(kind, std::string(name), c.code_point));
        }
        rest.remove_prefix(c.length);
    }
    // This runs after the character loop, so a name with both a refused character and a trailing
    // space reports the character. Only ' ' is tested here, because other ASCII whitespace was
    // already refused as a character.
    if (name.front() == ' ' || name.back() == ' ') {
        return std::unexpected(NameError::surrounding_whitespace(kind, std::string(name)));
    }
    return {};
}

}  // namespace tavro::trace
