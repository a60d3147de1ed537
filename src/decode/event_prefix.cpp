/*
 * Cleans a user-given event prefix and derives the packet and stats event names from it. Trimming
 * works on decoded UTF-8 code points; folding then works byte by byte on the trimmed text.
 */
#include "decode/event_prefix.hpp"

#include "base/unicode_class.hpp"
#include "base/utf8.hpp"

namespace tavro::decode {

namespace {

bool folds_to_underscore(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '.':
        case '/':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

// The text without leading and trailing White_Space characters. A byte that
// is not well-formed UTF-8 counts as a non-space character and stays.
std::string_view trim_unicode_space(std::string_view text) {
    // begin at size marks "no non-space seen"; with end at 0, empty or all-space text gives begin
    // >= end and an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8_front(text.substr(pos));
        if (!c.valid || !is_unicode_white_space(c.code_point)) {
            if (begin == text.size()) begin = pos;
            // end follows the last non-space character, so trailing whitespace is dropped.
            end = pos + c.length;
        }
        pos += c.length;
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

}  // namespace

std::string sanitize_event_prefix(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    std::string out;
    out.reserve(trimmed.size());
    for (const char c : trimmed) {
        if (!folds_to_underscore(c)) {
            out.push_back(c);
        } else if (out.empty() || out.back() != '_') {
            out.push_back('_');
        }
    }
    // " .my app/" folds to "_my_app_", and this strip leaves "my_app"; an empty or all-'_' result
    // falls back to "capture".
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return "capture";
    const std::size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string pkt_event_name(std::string_view prefix) {
    std::string name(prefix);
    name += "/packets";
    return name;
}

std::string pkt_stats_event_name(std::string_view prefix) {
    std::string name(prefix);
    name += "/stats";
    return name;
}

}  // namespace tavro::decode
