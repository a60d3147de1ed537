#include "trace/trace_name.hpp"

#include <iterator>

#include "trace/unicode_class.hpp"
#include "trace/utf8.hpp"

namespace tavro::trace {

namespace {

constexpr std::string_view kHint = "names may use letters, digits, spaces, '_', '-'; event names may use '/'";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends one character in quoted debug form; `quote` is the delimiter that
// must be escaped.
void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\t': out += "\\t"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\0': out += "\\0"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (is_control(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    // Re-encode the scalar value as UTF-8.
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

// The name enclosed in double quotes; a byte that is not well-formed UTF-8
// shows as \xNN so that the message itself stays valid text.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    while (!name.empty()) {
        const Utf8Char c = decode_utf8_front(name);
        if (c.valid) {
            append_escaped(out, c.code_point, '"');
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(name[0]));
        }
        name.remove_prefix(c.length);
    }
    out += '"';
    return out;
}

std::string quoted_char(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out += '\'';
    return out;
}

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
        case NameKind::Source: return "source";
        case NameKind::Event: return "event";
        case NameKind::Field: return "field";
        case NameKind::ValueTable: return "value table";
    }
    return "name";
}

std::string NameError::to_string() const {
    const std::string_view word = name_kind_word(kind_);
    switch (reason_) {
        case Reason::Empty: return fmt::format("{} name is empty", word);
        case Reason::TooLong:
            return fmt::format("{} name {} is {} bytes; the limit is {}", word, quoted_name(name_), len_, limit());
        case Reason::SurroundingWhitespace:
            return fmt::format("{} name {} has leading or trailing whitespace", word, quoted_name(name_));
        case Reason::InvalidChar:
            return fmt::format("{} name {} contains {} (U+{:04X}), which is not allowed; {}", word, quoted_name(name_),
                               quoted_char(ch_), code(), kHint);
    }
    return {};
}

std::expected<void, NameError> validate_trace_name(NameKind kind, std::string_view name) {
    if (name.empty()) return std::unexpected(NameError::empty(kind));
    if (name.size() > kMaxTraceNameBytes) return std::unexpected(NameError::too_long(kind, std::string(name)));
    for (std::string_view rest = name; !rest.empty();) {
        const Utf8Char c = decode_utf8_front(rest);
        // A malformed byte is refused as U+FFFD, which is not alphanumeric.
        if (!c.valid || !char_allowed(c.code_point, kind)) {
            return std::unexpected(NameError::invalid_char(kind, std::string(name), c.code_point));
        }
        rest.remove_prefix(c.length);
    }
    if (name.front() == ' ' || name.back() == ' ') {
        return std::unexpected(NameError::surrounding_whitespace(kind, std::string(name)));
    }
    return {};
}

}  // namespace tavro::trace
