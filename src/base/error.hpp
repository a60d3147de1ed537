#pragma once
// Errors are values: every fallible function returns Result<T>, and each
// boundary adds a context so the rendered chain reads "context: cause".

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps this error under a new outer context.
    [[nodiscard]] Error context(std::string ctx) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(ctx);
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string ctx) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(ctx));
    }

    // The outermost message, without causes.
    const std::string& message() const { return message_; }
    // Inner causes, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    // "message: cause: cause".
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context to the error of a result, leaving a value untouched.
template <typename T>
Result<T> with_context(Result<T> r, std::string ctx) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(ctx)));
    return r;
}

}  // namespace tavro

#define TAVRO_CONCAT_INNER(a, b) a##b
#define TAVRO_CONCAT(a, b) TAVRO_CONCAT_INNER(a, b)

// Propagates an error from a Status-returning expression.
#define TAVRO_TRY(expr)                                                     \
    do {                                                                    \
        auto&& _tavro_r = (expr);                                           \
        if (!_tavro_r) return std::unexpected(std::move(_tavro_r.error())); \
    } while (0)

#define TAVRO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp.error())); \
    lhs = std::move(*tmp)

// `TAVRO_ASSIGN_OR_RETURN(auto x, f());` binds the value or propagates the error.
// Its temporary is named by __COUNTER__, so that two on one line (a macro
// that expands to both) do not collide.
#define TAVRO_ASSIGN_OR_RETURN(lhs, expr) \
    TAVRO_ASSIGN_OR_RETURN_IMPL(TAVRO_CONCAT(_tavro_r_, __COUNTER__), lhs, expr)

// The same two for coroutines, which must co_return: `TAVRO_CO_TRY(co_await
// send());`, `TAVRO_CO_ASSIGN_OR_RETURN(auto x, co_await f());`. The result
// is held by value.
// GCC12-WORKAROUND: g++ 12 mishandles temporaries bound to references
// across a co_await.
#define TAVRO_CO_TRY(expr)                                                     \
    do {                                                                       \
        auto _tavro_r = (expr);                                                \
        if (!_tavro_r) co_return std::unexpected(std::move(_tavro_r.error())); \
    } while (0)

#define TAVRO_CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
    auto tmp = (expr);                                           \
    if (!tmp) co_return std::unexpected(std::move(tmp.error())); \
    lhs = std::move(*tmp)

#define TAVRO_CO_ASSIGN_OR_RETURN(lhs, expr) \
    TAVRO_CO_ASSIGN_OR_RETURN_IMPL(TAVRO_CONCAT(_tavro_r_, __COUNTER__), lhs, expr)

template <>
struct fmt::formatter<tavro::Error> : fmt::formatter<std::string> {
    auto format(const tavro::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
