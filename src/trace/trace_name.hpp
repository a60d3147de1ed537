#pragma once
// The rule every source, event, field and value-table name must meet.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavro::trace {

enum class NameKind : std::uint8_t { Source = 0, Event = 1, Field = 2, ValueTable = 3 };

// "source", "event", "field" or "value table": the first word of every
// name message.
std::string_view name_kind_word(NameKind kind);

inline constexpr std::size_t kMaxTraceNameBytes = 128;

class NameError {
  public:
    enum class Reason : std::uint8_t { Empty, TooLong, InvalidChar, SurroundingWhitespace };

    static NameError empty(NameKind kind) { return NameError(kind, Reason::Empty, {}, 0, 0); }
    static NameError too_long(NameKind kind, std::string name) {
        const auto len = static_cast<std::uint64_t>(name.size());
        return NameError(kind, Reason::TooLong, std::move(name), len, 0);
    }
    static NameError invalid_char(NameKind kind, std::string name, char32_t ch) {
        return NameError(kind, Reason::InvalidChar, std::move(name), 0, ch);
    }
    static NameError surrounding_whitespace(NameKind kind, std::string name) {
        return NameError(kind, Reason::SurroundingWhitespace, std::move(name), 0, 0);
    }

    NameKind kind() const { return kind_; }
    Reason reason() const { return reason_; }
    // A copy of the refused name (empty for Reason::Empty).
    const std::string& name() const { return name_; }
    // TooLong: the name's length in bytes.
    std::uint64_t len() const { return len_; }
    static constexpr std::uint64_t limit() { return kMaxTraceNameBytes; }
    // InvalidChar: the first refused character (U+FFFD for a byte that is
    // not well-formed UTF-8).
    char32_t ch() const { return ch_; }
    std::uint32_t code() const { return static_cast<std::uint32_t>(ch_); }

    // The user-facing message.
    std::string to_string() const;
    Error to_error() const { return Error(to_string()); }

    friend bool operator==(const NameError&, const NameError&) = default;

  private:
    NameError(NameKind kind, Reason reason, std::string name, std::uint64_t len, char32_t ch)
        : kind_(kind), reason_(reason), name_(std::move(name)), len_(len), ch_(ch) {}

    NameKind kind_;
    Reason reason_;
    std::string name_;
    std::uint64_t len_;
    char32_t ch_;
};

// Checks a name: not empty, at most 128 bytes, only Unicode letters and
// digits, spaces, '_' and '-' ('/' too for events and value tables), no
// leading or trailing space. The name is never changed.
std::expected<void, NameError> validate_trace_name(NameKind kind, std::string_view name);

// The same check as a Status, for callers that chain contexts.
inline Status check_trace_name(NameKind kind, std::string_view name) {
    auto r = validate_trace_name(kind, name);
    if (!r) return std::unexpected(r.error().to_error());
    return {};
}

}  // namespace tavro::trace

template <>
struct fmt::formatter<tavro::trace::NameError> : fmt::formatter<std::string> {
    auto format(const tavro::trace::NameError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
