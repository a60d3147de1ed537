#include "base/url_redaction.hpp"

#include <fmt/format.h>

namespace tavro {

std::string redact_url_user(std::string_view url) {
    constexpr std::string_view kSchemeSeparator = "://";
    const std::size_t sep = url.find(kSchemeSeparator);
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + kSchemeSeparator.size();
    const std::string_view scheme = url.substr(0, start);
    // Everything up to the last '@' after the scheme goes, even past the
    // authority: a password holding '/' would otherwise show.
    const std::size_t at = url.rfind('@');
    const bool has_user = at != std::string_view::npos && at >= start;
    // A query or fragment may carry a token as well: only its mark stays.
    const std::size_t mark = url.find_first_of("?#", start);
    // A mark before the last '@' leaves no telling a password from a query:
    // all of it goes.
    if (has_user && mark != std::string_view::npos && mark < at) {
        return fmt::format("{}***", scheme);
    }
    std::string out = has_user ? fmt::format("{}***", scheme) : std::string(scheme);
    const std::size_t kept_from = has_user ? at : start;
    if (mark == std::string_view::npos) return out.append(url.substr(kept_from));
    out.append(url.substr(kept_from, mark + 1 - kept_from));
    return out.append("***");
}

}  // namespace tavro
