#pragma once
// The failure type shared by the helper and the extension: a category a
// supervisor can act on, the system error number when there is one, and an
// actionable detail. The category's name is what a `stopped` status line
// carries, so a reader maps the name back with `ErrorCategory::from_name`.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::helper_protocol {

class ErrorCategory {
  public:
    // Order and names are part of the status protocol.
    enum Kind : std::uint8_t {
        PermissionDenied,
        InterfaceNotFound,
        UnsupportedInterface,
        BadRequest,
        AgentUnreachable,
        Internal,
        // The interface went away while the capture ran.
        InterfaceGone,
        // The capture reached an agent, which refused every publish call.
        AgentRefused,
        // The capture reached an agent, which answered none of its calls.
        AgentUnanswered,
        // A name outside the nine, kept as written (a newer helper's category).
        Other,
    };

    // One of the nine named categories; `Other` this way carries an empty name.
    constexpr ErrorCategory(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

    // Any name: one of the nine, else `Other` holding the text unchanged.
    static ErrorCategory from_name(std::string name);

    Kind kind() const { return kind_; }
    // "permission_denied" ... "agent_unanswered", or the kept text for `Other`.
    std::string_view name() const;

    friend bool operator==(const ErrorCategory&, const ErrorCategory&) = default;

  private:
    Kind kind_;
    std::string other_;
};

// `errno` is a macro, so the field that carries the system error number is
// `sys_errno`.
struct HelperError {
    ErrorCategory category = ErrorCategory::Internal;
    std::optional<std::int32_t> sys_errno;
    std::string detail;

    bool is_permission_denied() const { return category.kind() == ErrorCategory::PermissionDenied; }

    // "category: detail", or "category: detail (errno N)".
    std::string to_string() const;

    friend bool operator==(const HelperError&, const HelperError&) = default;
};

}  // namespace tavro::helper_protocol

template <>
struct fmt::formatter<tavro::helper_protocol::ErrorCategory> : fmt::formatter<std::string_view> {
    auto format(const tavro::helper_protocol::ErrorCategory& c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(c.name(), ctx);
    }
};

template <>
struct fmt::formatter<tavro::helper_protocol::HelperError> : fmt::formatter<std::string> {
    auto format(const tavro::helper_protocol::HelperError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
