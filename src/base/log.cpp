/*
 * Filters log records and routes them to a sink. Filter::parse turns a comma-separated list of
 * directives into a default threshold plus per-target thresholds, sorted longest target first so
 * that enabled applies the most specific covering one. install publishes the filter and sink
 * together as one immutable snapshot and sets a global threshold, the lowest level any directive
 * admits. enabled_slow and dispatch read that snapshot without a lock. init_stderr_from_env builds
 * the filter from an environment variable, falling back to default directives, and installs a
 * stderr sink. Records are rendered as the message followed by key=value fields.
 */
#include "base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/escape.hpp"

namespace tavro::log {

namespace detail {
// Starts at the off threshold, so no level passes before install.
std::atomic<std::uint8_t> g_min_threshold{5};
}  // namespace detail

namespace {

// Filter and sink sit in one object, so a reader that loads the snapshot always sees a matching
// pair.
struct Installed {
    Filter filter;
    std::shared_ptr<Sink> sink;
};

// Swapped whole, read without a lock.
std::atomic<std::shared_ptr<const Installed>> g_installed;

// One above the threshold of "error" (4), so no Level reaches it.
constexpr std::uint8_t kOffThreshold = 5;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Only the input is lowercased, since the names are already lowercase: "WARN" gives 3.
std::optional<std::uint8_t> parse_threshold(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kNames{
        {{"trace", 0},
         {"debug", 1},
         {"info", 2},
         {"warn", 3},
         {"error", 4},
         {"off", kOffThreshold}}};
    for (const auto& [name, threshold] : kNames) {
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
                // b comes from the lowercase names, so only a needs lowering.
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return threshold;
        }
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    // A target must be non-empty and contain only letters, digits and "_:-.".
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Whether `directive` names `target` or one of its parent modules.
bool covers(std::string_view directive, std::string_view target) {
    // Matches on a module boundary only: "net" covers "net" and "net::http", but not "network".
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

bool needs_quotes(std::string_view v) {
    // Bytes above 0x7F do not force quotes; an empty value does, so it still shows as "".
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '"' || c == '=' || c == '\\';
    });
}

void append_quoted(std::string& out, std::string_view v) {
    out.push_back('"');
    append_escaped(out, v, kLogEscapes);
    out.push_back('"');
}

// One line per event on stderr, prefixed with the UTC time. spdlog
// serialises concurrent writers.
class StderrSink final : public Sink {
  public:
    // The pattern prints a UTC timestamp with fractional seconds and then the text. The level is
    // set to trace, and every record is flushed, so nothing is filtered or buffered here.
    StderrSink() : logger_("tavro", std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
        logger_.set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
        logger_.set_level(spdlog::level::trace);
        logger_.flush_on(spdlog::level::trace);
    }

    // Each record goes to spdlog at info level, since the rendered text already carries its own
    // level and the pattern does not print spdlog's. Exceptions are swallowed so the noexcept
    // holds.
    void write(const Record& record) noexcept override {
        try {
            logger_.log(spdlog::level::info, render_record(record));
        } catch (...) {
        }
    }

  private:
    spdlog::logger logger_;
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only for a value outside the enum.
    return "ERROR";
}

namespace {

// Whether the directive's `target` names one of `targets` or a parent
// module of one; any does without a list.
bool logged_under(std::string_view target, std::span<const std::string_view> targets) {
    // An empty targets list accepts every target.
    if (targets.empty()) return true;
    return std::any_of(targets.begin(), targets.end(),
                       [&](std::string_view known) { return covers(target, known); });
}

}  // namespace

// Parses directives such as "info,net=warn,net::http". A bare level sets the default, a bare
// target is enabled at trace, and target=level sets that target's threshold.
Result<Filter> Filter::parse(std::string_view directives,
                             std::span<const std::string_view> targets) {
    Filter filter;
    bool any = false;
    std::size_t pos = 0;
    // Using <= reads the final piece after the last comma. Empty pieces, as in ",," or a trailing
    // ",", are skipped. When comma equals the size, pos moves past the end and the loop ends.
    while (pos <= directives.size()) {
        std::size_t comma = directives.find(',', pos);
        if (comma == std::string_view::npos) comma = directives.size();
        const std::string_view piece = trim(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) continue;
        // Records whether any non-empty piece was seen, so input made only of commas and spaces is
        // refused below.
        any = true;

        std::string_view target;
        std::uint8_t threshold = 0;
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            target = trim(piece.substr(0, eq));
            const std::string_view word = trim(piece.substr(eq + 1));
            const auto parsed = parse_threshold(word);
            if (!parsed) return failf("invalid log level '{}' in directive '{}'", word, piece);
            if (!valid_target(target)) return failf("invalid log target in directive '{}'", piece);
            if (!logged_under(target, targets))
                return failf("'{}' names no target this program logs under", piece);
            threshold = *parsed;
        } else if (const auto parsed = parse_threshold(piece)) {
            // A later bare level replaces an earlier one.
            filter.default_threshold_ = *parsed;
            continue;
        } else {
            if (!valid_target(piece) || !logged_under(piece, targets)) {
                return failf(
                    "'{}' names neither a level (trace, debug, info, warn, error, off) nor a "
                    "target this program logs under",
                    piece);
            }
            target = piece;
            // Threshold 0 is trace, so a bare target logs everything under it.
            threshold = 0;
        }

        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        // For a repeated target the later directive wins, and the directive keeps its first
        // position.
        if (same != filter.directives_.end()) {
            same->threshold = threshold;
        } else {
            filter.directives_.push_back(Directive{std::string(target), threshold});
        }
    }
    if (!any) return fail("no log directives given");
    // Longest first, so enabled stops at the most specific match. Given
    // "net=warn,net::http=debug", target "net::http::client" meets "net::http" first and gets
    // debug. The sort is stable, so equal lengths keep the input order.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const auto lvl = static_cast<std::uint8_t>(level);
    for (const auto& d : directives_) {
        // The first covering directive decides, even when it is stricter than the default.
        if (covers(d.target, target)) return lvl >= d.threshold;
    }
    return lvl >= default_threshold_;
}

// The lowest threshold in use, from the default or any directive. If it reaches kOff, no level is
// ever logged.
std::optional<Level> Filter::max_level() const {
    std::uint8_t lowest = default_threshold_;
    for (const auto& d : directives_) lowest = std::min(lowest, d.threshold);
    if (lowest >= kOff) return std::nullopt;
    return static_cast<Level>(lowest);
}

void install(Filter filter, std::shared_ptr<Sink> sink) {
    const auto max = filter.max_level();
    // Without a sink, or when nothing can be logged, the fast threshold stays off.
    const std::uint8_t threshold = (sink && max) ? static_cast<std::uint8_t>(*max) : kOffThreshold;
    // Publish the filter before lowering the fast-path threshold, so an
    // event that passes the threshold always finds a filter to consult.
    detail::g_min_threshold.store(kOffThreshold, std::memory_order_relaxed);
    // Readers holding the previous snapshot keep it alive until they drop their copy.
    g_installed.store(
        std::make_shared<const Installed>(Installed{std::move(filter), std::move(sink)}));
    detail::g_min_threshold.store(threshold, std::memory_order_relaxed);
}

void uninstall() {
    // The threshold is raised before the snapshot goes, mirroring install, so events stop passing
    // the threshold before it is cleared.
    detail::g_min_threshold.store(kOffThreshold, std::memory_order_relaxed);
    g_installed.store(nullptr);
}

// An unset or blank variable gives the defaults with no complaint. An invalid one gives the
// defaults plus a complaint carrying the parse error. The defaults are parsed without the targets
// list, so any valid target is accepted there. If the defaults fail to parse, filter stays empty.
EnvDirectives directives_from_env(const char* env_var, std::string_view default_directives,
                                  std::span<const std::string_view> targets) {
    EnvDirectives out;
    if (const char* value = std::getenv(env_var); value != nullptr && !trim(value).empty()) {
        auto parsed = Filter::parse(value, targets);
        if (parsed) {
            out.filter = std::move(*parsed);
            return out;
        }
        out.complaint = fmt::format("{}; the default directives '{}' apply",
                                    parsed.error().to_string(), default_directives);
    }
    if (auto fallback = Filter::parse(default_directives)) out.filter = std::move(*fallback);
    return out;
}

void init_stderr_from_env(const char* env_var, std::string_view default_directives,
                          std::span<const std::string_view> targets) {
    try {
        EnvDirectives directives = directives_from_env(env_var, default_directives, targets);
        // With no usable filter, nothing is installed and logging stays off.
        if (!directives.filter) return;
        auto sink = std::make_shared<StderrSink>();
        if (!directives.complaint.empty()) {
            // The complaint is written straight to the sink before install, so it shows whatever
            // the filter says about Warn. Its target is the variable's name.
            sink->write(Record{Level::Warn, env_var, directives.complaint, {}});
        }
        install(std::move(*directives.filter), std::move(sink));
    } catch (...) {
        // Logging stays off; the program runs on without it.
    }
}

std::string render_record(const Record& record) {
    // The level is right-aligned to width 5: " WARN net: started port=80".
    return fmt::format("{:>5} {}: {}", level_name(record.level), record.target,
                       render_message(record));
}

// Fields follow the message in order. A value needing quotes is escaped: ("path", "a b") appends
// path="a b".
std::string render_message(const Record& record) {
    std::string line(record.message);
    for (const auto& [name, value] : record.fields) {
        line.push_back(' ');
        line.append(name);
        line.push_back('=');
        if (needs_quotes(value)) {
            append_quoted(line, value);
        } else {
            line.append(value);
        }
    }
    return line;
}

namespace detail {

// False with no snapshot or no sink, which is the case after uninstall.
bool enabled_slow(Level level, std::string_view target) noexcept {
    const auto installed = g_installed.load();
    return installed && installed->sink && installed->filter.enabled(level, target);
}

// No filter check is made here.
void dispatch(const Record& record) noexcept {
    const auto installed = g_installed.load();
    if (installed && installed->sink) installed->sink->write(record);
}

}  // namespace detail

}  // namespace tavro::log
