/*
 * Tests the log module: parsing and matching Filter directives, installing a sink, the TAVRO_LOG_*
 * macros, rendering a record as a line, and setting up stderr logging from an environment
 * variable. RecordingSink copies each record under a mutex so tests can inspect level, target,
 * message and fields afterwards. The LogTest fixture installs a filter with such a sink and
 * uninstalls it in TearDown, because the installed logger is global. The cases show that the
 * longest matching target wins, that disabled events evaluate no arguments, and that a failure
 * while formatting drops the event. They also show how a rejected environment value falls back to
 * default directives with one warning line.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tavro::log::Filter;
using tavro::log::Level;

// Holds owned copies of a record's level, target, message and fields, so tests can compare them
// after the logging call has returned.
struct Captured {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingSink final : public tavro::log::Sink {
  public:
    // Copies the record while holding mu_, so concurrent writes and a records() call never touch
    // records_ at the same time; records() returns a copy taken under the same lock.
    void write(const tavro::log::Record& r) noexcept override {
        std::lock_guard lock(mu_);
        Captured c{r.level, std::string(r.target), std::string(r.message), {}};
        for (const auto& [n, v] : r.fields) c.fields.emplace_back(std::string(n), v);
        records_.push_back(std::move(c));
    }
    std::vector<Captured> records() {
        std::lock_guard lock(mu_);
        return records_;
    }

  private:
    std::mutex mu_;
    std::vector<Captured> records_;
};

class LogTest : public ::testing::Test {
  protected:
    // Calls value() on the parse result, so the directives passed here must parse.
    std::shared_ptr<RecordingSink> install(std::string_view directives) {
        auto sink = std::make_shared<RecordingSink>();
        tavro::log::install(Filter::parse(directives).value(), sink);
        return sink;
    }
    // Uninstalling after each test keeps one test's sink from receiving the next test's events.
    void TearDown() override { tavro::log::uninstall(); }
};

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // Worked case: under "tavro_packet_helper=info,warn", the target tavro_packet_helper::run
    // matches the tavro_packet_helper directive, so Info passes and Debug does not.
    // tavro_trace::router matches only the bare warn, so Info fails there and Warn passes.
    const Case cases[] = {
        // The helper's default: INFO for its own targets, WARN elsewhere.
        {"tavro_packet_helper=info,warn", Level::Info, "tavro_packet_helper::run", true},
        {"tavro_packet_helper=info,warn", Level::Info, "tavro_packet_helper", true},
        {"tavro_packet_helper=info,warn", Level::Debug, "tavro_packet_helper::run", false},
        {"tavro_packet_helper=info,warn", Level::Info, "tavro_trace::router", false},
        {"tavro_packet_helper=info,warn", Level::Warn, "tavro_trace::router", true},
        // A directive covers whole module path segments only.
        {"tavro_packet_helper=info,warn", Level::Info, "tavro_packet_helperx::run", false},
        {"tavro_packet=debug", Level::Debug, "tavro_packet_helper", false},
        {"tavro_packet=debug", Level::Debug, "tavro_packet::supervisor", true},
        // The longest matching target wins, whatever the order given.
        {"tavro_trace=warn,tavro_trace::router=trace", Level::Trace, "tavro_trace::router", true},
        {"tavro_trace::router=trace,tavro_trace=warn", Level::Info, "tavro_trace::source", false},
        // A bare target enables all its levels; nothing else is on.
        {"tavro_trace", Level::Trace, "tavro_trace::store", true},
        {"tavro_trace", Level::Error, "tavro_packet", false},
        // "off", case-insensitive names, a later duplicate replaces.
        {"debug,tavro_trace=off", Level::Error, "tavro_trace::router", false},
        {"WARN", Level::Warn, "x", true},
        {"x=debug,x=error", Level::Warn, "x", false},
        {" info , x = trace ", Level::Trace, "x::y", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives << ": " << f.error().to_string();
        // Each failure message names the directives, the level and the target of the case that
        // went wrong.
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
            << c.directives << " / " << tavro::log::level_name(c.level) << " / " << c.target;
    }
}

TEST(LogFilter, MalformedDirectivesFail) {
    // An empty string, separators only, an unknown level, a missing target, a space inside a
    // target, bracketed span syntax and a second '=' are each rejected.
    for (const char* bad :
         {"", " , ", "x=loud", "=info", "a b=info", "tavro[span]=info", "x=info=debug"}) {
        EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    // max_level is the most verbose level any directive enables, Info here because warn is less
    // verbose. "off" alone and a default Filter give nullopt, since they enable nothing.
    EXPECT_EQ(Filter::parse("tavro_packet_helper=info,warn")->max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("error,x=trace")->max_level(), Level::Trace);
    EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
    EXPECT_EQ(Filter().max_level(), std::nullopt);
}

TEST_F(LogTest, EnabledEventCarriesTargetMessageAndFields) {
    auto sink = install("tavro_trace=debug");
    const std::uint64_t id = 7;
    // Fields keep their call order and are stored as text, so the integer id appears as "7".
    TAVRO_LOG_DEBUG("tavro_trace::router", fmt::format("Unsubscribe sink_id={}", id),
                    tavro::log::field("sink_id", id),
                    tavro::log::field("source", std::string("Packet")));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].target, "tavro_trace::router");
    EXPECT_EQ(records[0].message, "Unsubscribe sink_id=7");
    EXPECT_THAT(records[0].fields,
                ::testing::ElementsAre(std::pair<std::string, std::string>{"sink_id", "7"},
                                       std::pair<std::string, std::string>{"source", "Packet"}));
}

TEST_F(LogTest, FilteredEventEvaluatesNothing) {
    auto sink = install("tavro_packet_helper=info,warn");
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    // The filter rejects both events, so neither the message expression nor the field expression
    // runs: the macro checks level and target before evaluating any argument.
    TAVRO_LOG_DEBUG("tavro_packet_helper::run", expensive(), tavro::log::field("f", expensive()));
    TAVRO_LOG_INFO("tavro_trace::router", expensive());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(sink->records().empty());

    // The enabled event evaluates its message exactly once.
    TAVRO_LOG_INFO("tavro_packet_helper::run", expensive());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(sink->records().size(), 1u);
}

TEST_F(LogTest, NothingIsEnabledUntilInstalled) {
    tavro::log::uninstall();
    EXPECT_FALSE(tavro::log::enabled(Level::Error, "tavro_packet"));
    // A filter without a sink enables nothing either.
    tavro::log::install(Filter::parse("trace").value(), nullptr);
    EXPECT_FALSE(tavro::log::enabled(Level::Error, "tavro_packet"));
}

struct Throwing {};

}  // namespace

// A formatter that always throws, used to make formatting a field fail.
template <>
struct fmt::formatter<Throwing> : fmt::formatter<std::string_view> {
    auto format(const Throwing&, format_context&) const -> format_context::iterator {
        throw std::runtime_error("boom");
    }
};

namespace {

TEST_F(LogTest, FormattingFailureDropsTheEventWithoutThrowing) {
    auto sink = install("trace");
    Throwing t;
    // Both a throwing field formatter and a throwing message expression are caught inside the
    // macro; the event is dropped and the sink receives nothing.
    EXPECT_NO_THROW(TAVRO_LOG_WARN("x", "message", tavro::log::field("bad", t)));
    EXPECT_NO_THROW(TAVRO_LOG_WARN("x", (throw std::runtime_error("in message"), std::string())));
    EXPECT_TRUE(sink->records().empty());
}

TEST(LogRender, QuotesValuesThatWouldBreakTheLine) {
    const std::pair<std::string_view, std::string> fields[] = {
        {"source", "Packet"}, {"name", "two words"}, {"empty", ""}, {"q", "a\"b\nc"}};
    // Plain values are written bare after name=. Values that are empty or contain spaces, quotes
    // or newlines are quoted, with quotes and newlines escaped.
    const tavro::log::Record r{Level::Warn, "tavro_trace::source", "dropped", fields};
    EXPECT_EQ(tavro::log::render_record(r),
              " WARN tavro_trace::source: dropped source=Packet name=\"two words\" empty=\"\" "
              "q=\"a\\\"b\\nc\"");
}

TEST(LogStderr, EnvironmentDirectivesElseDefault) {
    struct Case {
        const char* env;  // nullptr: unset
        bool helper_debug_shown;
        bool helper_info_shown;
    };
    // The default 'tavro_packet_helper=info,warn' applies when the variable is unset or does not
    // parse, so debug is hidden and info shown. "error" hides both lines.
    const Case cases[] = {
        {nullptr, false, true},
        {"not a=directive", false, true},
        {"tavro_packet_helper=debug", true, true},
        {"error", false, false},
    };
    for (const auto& c : cases) {
        if (c.env) {
            ::setenv("TAVRO_LOG_TEST_DIRECTIVES", c.env, 1);
        } else {
            ::unsetenv("TAVRO_LOG_TEST_DIRECTIVES");
        }
        // The capture starts only after this call, so any line init_stderr_from_env writes itself
        // is not part of out.
        tavro::log::init_stderr_from_env("TAVRO_LOG_TEST_DIRECTIVES",
                                         "tavro_packet_helper=info,warn");
        ::testing::internal::CaptureStderr();
        TAVRO_LOG_DEBUG("tavro_packet_helper::run", "debug line");
        TAVRO_LOG_INFO("tavro_packet_helper::run", "info line",
                       tavro::log::field("interface", "eth0"));
        const std::string out = ::testing::internal::GetCapturedStderr();
        tavro::log::uninstall();
        const char* label = c.env ? c.env : "(unset)";
        // Levels are padded to five characters, so INFO is preceded by a space and DEBUG is not.
        EXPECT_EQ(out.find("DEBUG tavro_packet_helper::run: debug line") != std::string::npos,
                  c.helper_debug_shown)
            << label << ": " << out;
        EXPECT_EQ(out.find(" INFO tavro_packet_helper::run: info line interface=eth0\n") !=
                      std::string::npos,
                  c.helper_info_shown)
            << label << ": " << out;
    }
    ::unsetenv("TAVRO_LOG_TEST_DIRECTIVES");
}

}  // namespace

namespace {

// Directives checked against the targets a program logs under: a word that
// is no level reads as a target, and one the program never logs under
// would silence everything; it fails to parse instead, and the line that
// says so names it and the default that applies.
TEST(LogFilter, ADirectiveNamingNoKnownTargetFallsToTheDefaultWithOneLine) {
    using tavro::log::Filter;
    // The targets this program logs under. A directive must name one of them, a parent module of
    // one, or a level; a bare Filter::parse with no list accepts any word as a target.
    constexpr std::array<std::string_view, 3> kTargets{"app", "app::run", "lib::io"};
    const struct {
        const char* env;
        // Empty: the directives parse and no line is written.
        std::string complaint;
    } cases[] = {
        {"verbose",
         "'verbose' names neither a level (trace, debug, info, warn, error, off) nor a target "
         "this program logs under; the default directives 'app=info,warn' apply"},
        {"inf", "'inf' names neither a level"},
        {"info,aap=debug", "'aap=debug' names no target this program logs under"},
        {"app=verbose", "invalid log level 'verbose' in directive 'app=verbose'"},
        // A target, its parent module, or a bare level.
        {"app::run=debug", ""},
        {"lib=trace,warn", ""},
        // Targets are as the program spells them.
        {"APP", "'APP' names neither a level"},
        {"Debug", ""},
        // A child module of a target logs under none.
        {"app::run::deep=debug", "names no target"},
        // Blank is unset.
        {"  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        ::setenv("TAVRO_LOG_TEST_DIRECTIVES", c.env, 1);
        // directives_from_env always yields a filter. When the value is rejected, complaint holds
        // the reason and the filter holds the default directives.
        const auto directives =
            tavro::log::directives_from_env("TAVRO_LOG_TEST_DIRECTIVES", "app=info,warn", kTargets);
        ASSERT_TRUE(directives.filter);
        if (c.complaint.empty()) {
            EXPECT_EQ(directives.complaint, "");
        } else {
            // Only a fragment of the complaint is compared, but every complaint must end by naming
            // the default that applies.
            EXPECT_NE(directives.complaint.find(c.complaint), std::string::npos)
                << directives.complaint;
            EXPECT_TRUE(
                directives.complaint.ends_with("; the default directives 'app=info,warn' apply"));
            // The default is what applies.
            EXPECT_TRUE(directives.filter->enabled(tavro::log::Level::Info, "app::run"));
            // lib::io matches only the bare warn in the default, so Info is off for it, while
            // app::run passes Info through the app directive.
            EXPECT_FALSE(directives.filter->enabled(tavro::log::Level::Info, "lib::io"));
        }

        ::testing::internal::CaptureStderr();
        tavro::log::init_stderr_from_env("TAVRO_LOG_TEST_DIRECTIVES", "app=info,warn", kTargets);
        const std::string out = ::testing::internal::GetCapturedStderr();
        tavro::log::uninstall();
        if (c.complaint.empty()) {
            EXPECT_EQ(out, "");
        } else {
            // A rejected value produces exactly one line on stderr: a WARN record whose target is
            // the variable's name.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_NE(out.find(" WARN TAVRO_LOG_TEST_DIRECTIVES: "), std::string::npos) << out;
            EXPECT_NE(out.find(c.complaint), std::string::npos) << out;
        }
    }
    // Without a list every target goes, as before.
    EXPECT_TRUE(Filter::parse("verbose"));
    ::unsetenv("TAVRO_LOG_TEST_DIRECTIVES");
}

}  // namespace
