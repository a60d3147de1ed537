#pragma once
// Structured logging: events with a level, a target (the module path, such
// as "tavro_trace::router"), a message and named fields, filtered by
// "target=level,level" directives and written to one installed sink.
//
// Until a sink is installed nothing is enabled, so a library that logs costs
// its host one relaxed atomic load per event. The macros evaluate their
// message and fields only when the event passes the filter, and logging
// never throws.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavro::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Which events pass: the most specific directive whose target is the event's
// target or one of its parent modules ("a" covers "a" and "a::b", not "ab")
// decides; events that no directive covers fall to the bare level, and with
// no bare level they are off.
class Filter {
  public:
    // Enables nothing.
    Filter() = default;

    // Parses comma-separated directives: "level" sets the level for every
    // target, "target=level" for one target and its children, and a bare
    // "target" enables all its levels. Levels are trace, debug, info, warn,
    // error and off, in any case. A later directive for the same target
    // replaces an earlier one. Blank input, an unknown level or a malformed
    // target fails. With `targets` given (the targets the program logs
    // under), so does a directive whose target is none of them nor one of
    // their parent modules: a mistyped level ("verbose", "inf") reads as a
    // target, which would silence everything.
    static Result<Filter> parse(std::string_view directives,
                                std::span<const std::string_view> targets = {});

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level that any directive lets through; none when the
    // filter enables nothing. Lets callers reject most events without a
    // target lookup.
    std::optional<Level> max_level() const;

  private:
    // Threshold 0..4 is the lowest Level that passes; 5 is off.
    struct Directive {
        std::string target;
        std::uint8_t threshold;
    };
    std::vector<Directive> directives_;  // longest target first
    std::uint8_t default_threshold_ = kOff;

    static constexpr std::uint8_t kOff = 5;
};

// One event as a sink sees it; every view is valid only during the write.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const std::pair<std::string_view, std::string>> fields;
};

// Where events go. Called from any thread, so implementations synchronise
// themselves.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) noexcept = 0;
};

// Replaces the installed filter and sink (thread-safe).
void install(Filter filter, std::shared_ptr<Sink> sink);
// Back to enabling nothing.
void uninstall();

// The directives of the environment variable `env_var` (checked against
// `targets`, see Filter::parse), or `default_directives` when it is unset,
// blank or does not parse; and for one that does not parse, the message
// of the one line that says so (its target is the variable's name), naming
// what failed and the default that applies (else empty). No filter when
// even the default does not parse.
struct EnvDirectives {
    std::optional<Filter> filter;
    std::string complaint;
};
EnvDirectives directives_from_env(const char* env_var, std::string_view default_directives,
                                  std::span<const std::string_view> targets = {});

// Installs the stderr sink (one human-readable line per event) with
// directives_from_env; its complaint, if any, is written first, as a WARN
// whatever the filter. Never fails: a failure to set up the sink leaves
// logging off.
void init_stderr_from_env(const char* env_var, std::string_view default_directives,
                          std::span<const std::string_view> targets = {});

// The line the stderr sink writes for a record, without the timestamp
// prefix and the line feed: "LEVEL target: message name=value ...". Values
// with spaces, quotes, '=' or control characters, and empty values, are
// quoted with escapes.
std::string render_record(const Record& record);
// The same without the level and the target: "message name=value ...",
// for a sink that shows those apart.
std::string render_message(const Record& record);

// A named field; the value is formatted with {fmt} when the event is written.
template <typename T>
struct Field {
    std::string_view name;
    const T& value;
};

template <typename T>
Field<T> field(std::string_view name, const T& value) {
    return Field<T>{name, value};
}

namespace detail {

// Threshold of the installed filter's most verbose level (5 when off).
extern std::atomic<std::uint8_t> g_min_threshold;

bool enabled_slow(Level level, std::string_view target) noexcept;
void dispatch(const Record& record) noexcept;

template <typename T>
std::pair<std::string_view, std::string> render_field(const Field<T>& f) {
    return {f.name, fmt::format("{}", f.value)};
}

}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) < detail::g_min_threshold.load(std::memory_order_relaxed))
        return false;
    return detail::enabled_slow(level, target);
}

// Writes one event that the caller has checked with `enabled`.
template <typename... T>
void write(Level level, std::string_view target, std::string_view message,
           const Field<T>&... fields) {
    const std::array<std::pair<std::string_view, std::string>, sizeof...(T)> rendered{
        detail::render_field(fields)...};
    detail::dispatch(Record{level, target, message, rendered});
}

}  // namespace tavro::log

// TAVRO_LOG(level, target, message[, tavro::log::field("name", value)...]):
// the message and fields are evaluated only when the event is enabled, and
// an exception while formatting drops the event instead of escaping.
#define TAVRO_LOG(level, target, ...)                                     \
    do {                                                                  \
        const ::tavro::log::Level _tavro_lvl = (level);                   \
        const ::std::string_view _tavro_tgt = (target);                   \
        if (::tavro::log::enabled(_tavro_lvl, _tavro_tgt)) {              \
            try {                                                         \
                ::tavro::log::write(_tavro_lvl, _tavro_tgt, __VA_ARGS__); \
            } catch (...) {                                               \
            }                                                             \
        }                                                                 \
    } while (0)

#define TAVRO_LOG_TRACE(target, ...) TAVRO_LOG(::tavro::log::Level::Trace, target, __VA_ARGS__)
#define TAVRO_LOG_DEBUG(target, ...) TAVRO_LOG(::tavro::log::Level::Debug, target, __VA_ARGS__)
#define TAVRO_LOG_INFO(target, ...) TAVRO_LOG(::tavro::log::Level::Info, target, __VA_ARGS__)
#define TAVRO_LOG_WARN(target, ...) TAVRO_LOG(::tavro::log::Level::Warn, target, __VA_ARGS__)
#define TAVRO_LOG_ERROR(target, ...) TAVRO_LOG(::tavro::log::Level::Error, target, __VA_ARGS__)
