#include "helper_protocol/interface_name.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/unicode_class.hpp"
#include "base/utf8.hpp"

namespace tavro::helper_protocol {

namespace {

HelperError bad_request(std::string detail) {
    return HelperError{ErrorCategory::BadRequest, std::nullopt, std::move(detail)};
}

// A character in quoted debug form; whitespace other than a blank is not
// printable, so it shows as its code point.
std::string char_text(char32_t c) {
    const bool named_escape = c == U'\t' || c == U'\n' || c == U'\r' || c == U'\0';
    if (c != U' ' && !named_escape && is_unicode_white_space(c)) {
        return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
    }
    return quoted_debug(c);
}

}  // namespace

std::expected<std::string, HelperError> validate_interface(std::string_view name) {
    if (name == "any") {
        return std::unexpected(HelperError{
            ErrorCategory::UnsupportedInterface, std::nullopt,
            "the 'any' pseudo-device is not supported by the capture helper: it yields cooked SLL "
            "framing, which this decoder does not read \u2014 bind a real interface instead"});
    }
    if (name.empty()) return std::unexpected(bad_request("interface name is empty"));
    if (name.size() > kMaxInterfaceNameBytes) {
        return std::unexpected(
            bad_request(fmt::format("interface name is {} bytes, the kernel limit is {}",
                                    name.size(), kMaxInterfaceNameBytes)));
    }
    for (std::string_view rest = name; !rest.empty();) {
        const Utf8Char c = decode_utf8_front(rest);
        // Names come as valid UTF-8 (arguments are checked when collected);
        // a stray byte decodes as U+FFFD, which is neither of the illegal kinds.
        if (c.code_point == U'\0' || c.code_point == U'/' || is_unicode_white_space(c.code_point)) {
            return std::unexpected(bad_request(fmt::format(
                "interface name contains an illegal character {}", char_text(c.code_point))));
        }
        rest.remove_prefix(c.length);
    }
    return std::string(name);
}

}  // namespace tavro::helper_protocol
