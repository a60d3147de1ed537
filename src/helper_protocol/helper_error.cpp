/*
 * Maps error categories to and from their protocol names, and renders a HelperError as one line of
 * text.
 */
#include "helper_protocol/helper_error.hpp"

#include <array>
#include <utility>

namespace tavro::helper_protocol {

namespace {

// Indexed by Kind, so the entries must follow the enumerators' order; Other is the count, nine.
constexpr std::array<std::string_view, ErrorCategory::Other> kNames = {
    "permission_denied", "interface_not_found", "unsupported_interface",
    "bad_request",       "agent_unreachable",   "internal",
    "interface_gone",    "agent_refused",       "agent_unanswered",
};

}  // namespace

// A linear scan over the nine names; any other text, the empty one included, becomes Other holding
// it.
ErrorCategory ErrorCategory::from_name(std::string name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) return ErrorCategory(static_cast<Kind>(i));
    }
    ErrorCategory other(Other);
    other.other_ = std::move(name);
    return other;
}

std::string_view ErrorCategory::name() const {
    if (kind_ == Other) return other_;
    return kNames[kind_];
}

std::string HelperError::to_string() const {
    if (sys_errno) return fmt::format("{}: {} (errno {})", category.name(), detail, *sys_errno);
    return fmt::format("{}: {}", category.name(), detail);
}

}  // namespace tavro::helper_protocol
