#include "base/url_redaction.hpp"

#include <fmt/format.h>

namespace tavro {

std::string redact_url_user(std::string_view url) {
    constexpr std::string_view kSchemeSeparator = "://";
    const std::size_t sep = url.find(kSchemeSeparator);
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + kSchemeSeparator.size();
    // Everything up to the last '@' after the scheme goes, even past the
    // authority: a password holding '/' or '?' would otherwise show.
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, start), url.substr(at));
}

}  // namespace tavro
