/*
 * Tests validate_trace_name, which checks a source, event, field or value table name and returns a
 * NameError for the first rule it breaks. check_trace_name gives the same check as a Status. The
 * cases show the order of the rules: empty first, then a 128-byte length limit, then each
 * character in turn, then leading or trailing whitespace. Letters and digits pass, including
 * non-ASCII ones, as do space, '_' and '-'; '/' passes only in event and value table names. Each
 * refusal is checked through every NameError accessor and its full message, including how the name
 * and the offending character are escaped.
 */
#include "trace/trace_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::trace {
namespace {

using Reason = NameError::Reason;

// Each table row holds the kind and name to validate, plus a label used for SCOPED_TRACE.
struct NameCase {
    const char* what;
    NameKind kind;
    std::string name;
    std::optional<Reason> reason;  // none: valid
    std::string message;           // the full message when refused
};

// Three-byte character: U+20AC EURO SIGN is not alphanumeric, U+4E2D is.
const std::string kHan = "\xE4\xB8\xAD";

// Concatenates n copies of s. With the three-byte kHan, n copies make 3n bytes; for example, 43
// copies make 129.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ValidateTraceName, Cases) {
    // This is the fixed tail of every InvalidChar message.
    const std::string hint =
        "names may use letters, digits, spaces, '_', '-'; event names may use '/'";
    // One name sits exactly at the limit and the other is one byte over it.
    const std::string a128(128, 'a');
    const std::string a129(129, 'a');
    // The limit counts bytes, not characters: 42 three-byte characters are 126 bytes and pass,
    // while 43 are 129 and fail. Rule order shows in two rows. A name of 129 dots fails on length
    // before any dot is examined. A name with a leading space and a tab fails on the tab before
    // the whitespace rule applies. Quotes are escaped only inside the quoted name, apostrophes
    // only inside the quoted character, and control characters appear as escapes rather than raw
    // bytes.
    const NameCase cases[] = {
        {"plain", NameKind::Source, "Packet", std::nullopt, ""},
        {"spaces dash underscore", NameKind::Field, "ip proto_x-1", std::nullopt, ""},
        {"128 bytes pass", NameKind::Field, a128, std::nullopt, ""},
        {"129 bytes", NameKind::Source, a129, Reason::TooLong,
         "source name \"" + a129 + "\" is 129 bytes; the limit is 128"},
        {"43 three-byte chars are 129 bytes", NameKind::Event, repeat(kHan, 43), Reason::TooLong,
         "event name \"" + repeat(kHan, 43) + "\" is 129 bytes; the limit is 128"},
        {"42 three-byte chars pass", NameKind::Event, repeat(kHan, 42), std::nullopt, ""},
        {"slash in event", NameKind::Event, "a/b", std::nullopt, ""},
        {"slash in value table", NameKind::ValueTable, "a/b", std::nullopt, ""},
        {"slash in source", NameKind::Source, "a/b", Reason::InvalidChar,
         "source name \"a/b\" contains '/' (U+002F), which is not allowed; " + hint},
        {"slash in field", NameKind::Field, "a/b", Reason::InvalidChar,
         "field name \"a/b\" contains '/' (U+002F), which is not allowed; " + hint},
        {"leading space", NameKind::Field, " a", Reason::SurroundingWhitespace,
         "field name \" a\" has leading or trailing whitespace"},
        {"trailing space", NameKind::ValueTable, "a ", Reason::SurroundingWhitespace,
         "value table name \"a \" has leading or trailing whitespace"},
        {"only a space", NameKind::Source, " ", Reason::SurroundingWhitespace,
         "source name \" \" has leading or trailing whitespace"},
        {"tab is refused before the space rule", NameKind::Field, " a\tb", Reason::InvalidChar,
         "field name \" a\\tb\" contains '\\t' (U+0009), which is not allowed; " + hint},
        {"accented letter, digit, space, letter", NameKind::Field,
         "\xC3\xA9"
         "1 x",
         std::nullopt, ""},
        {"Arabic-Indic digit", NameKind::Field, "\xD9\xA3", std::nullopt, ""},
        {"superscript two is numeric", NameKind::Field, "x\xC2\xB2", std::nullopt, ""},
        {"dot", NameKind::Event, "a.b", Reason::InvalidChar,
         "event name \"a.b\" contains '.' (U+002E), which is not allowed; " + hint},
        {"colon", NameKind::Source, "a:b", Reason::InvalidChar,
         "source name \"a:b\" contains ':' (U+003A), which is not allowed; " + hint},
        {"quote is escaped in the name only", NameKind::Field, "a\"b", Reason::InvalidChar,
         "field name \"a\\\"b\" contains '\"' (U+0022), which is not allowed; " + hint},
        {"apostrophe is escaped in the char only", NameKind::Field, "a'b", Reason::InvalidChar,
         "field name \"a'b\" contains '\\'' (U+0027), which is not allowed; " + hint},
        {"backslash", NameKind::Field, "a\\", Reason::InvalidChar,
         "field name \"a\\\\\" contains '\\\\' (U+005C), which is not allowed; " + hint},
        {"non-ASCII symbol", NameKind::Field,
         "\xE2\x82\xAC"
         "5",
         Reason::InvalidChar,
         "field name \"\xE2\x82\xAC"
         "5\" contains '\xE2\x82\xAC' (U+20AC), which is not allowed; " +
             hint},
        {"ideographic space is not a space", NameKind::Field,
         "a\xE3\x80\x80"
         "b",
         Reason::InvalidChar,
         "field name \"a\xE3\x80\x80"
         "b\" contains '\xE3\x80\x80' (U+3000), which is not allowed; " +
             hint},
        {"astral code point", NameKind::Field, "\xF0\x9F\x98\x80", Reason::InvalidChar,
         "field name \"\xF0\x9F\x98\x80\" contains '\xF0\x9F\x98\x80' (U+1F600), which is not "
         "allowed; " +
             hint},
        {"control char escaped as \\u", NameKind::Field, "a\x1b", Reason::InvalidChar,
         "field name \"a\\u{1b}\" contains '\\u{1b}' (U+001B), which is not allowed; " + hint},
        {"NUL", NameKind::Field, std::string("a\0b", 3), Reason::InvalidChar,
         "field name \"a\\0b\" contains '\\0' (U+0000), which is not allowed; " + hint},
        // Malformed UTF-8 is refused as U+FFFD and shown byte by byte.
        {"lone continuation byte", NameKind::Source, "a\x80", Reason::InvalidChar,
         "source name \"a\\x80\" contains '\xEF\xBF\xBD' (U+FFFD), which is not allowed; " + hint},
        {"truncated sequence", NameKind::Source, "ab\xE4\xB8", Reason::InvalidChar,
         "source name \"ab\\xe4\\xb8\" contains '\xEF\xBF\xBD' (U+FFFD), which is not allowed; " +
             hint},
        {"overlong slash", NameKind::Event, "a\xC0\xAF", Reason::InvalidChar,
         "event name \"a\\xc0\\xaf\" contains '\xEF\xBF\xBD' (U+FFFD), which is not allowed; " +
             hint},
        {"encoded surrogate", NameKind::Field, "\xED\xA0\x80", Reason::InvalidChar,
         "field name \"\\xed\\xa0\\x80\" contains '\xEF\xBF\xBD' (U+FFFD), which is not allowed; " +
             hint},
        {"length before characters", NameKind::Field, std::string(129, '.'), Reason::TooLong,
         "field name \"" + std::string(129, '.') + "\" is 129 bytes; the limit is 128"},
    };
    // Valid rows must pass. Refused rows must fail with the expected reason, return the kind and
    // the unaltered name, and render exactly the expected message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = validate_trace_name(c.kind, c.name);
        if (!c.reason) {
            // r.error() runs only when the expectation fails, that is, only when r actually holds
            // an error.
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
            continue;
        }
        // ASSERT returns from the whole test, so a wrongly accepted name stops the remaining
        // cases.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().reason(), *c.reason);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().name(), c.name);
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

// Each of the four kinds refuses an empty name with Reason::Empty, and that message leaves out the
// quoted name.
TEST(ValidateTraceName, EmptyFailsFirstForEveryKind) {
    const std::pair<NameKind, const char*> kinds[] = {
        {NameKind::Source, "source name is empty"},
        {NameKind::Event, "event name is empty"},
        {NameKind::Field, "field name is empty"},
        {NameKind::ValueTable, "value table name is empty"}};
    for (const auto& [kind, message] : kinds) {
        const auto r = validate_trace_name(kind, "");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().reason(), Reason::Empty);
        EXPECT_EQ(r.error().to_string(), message);
    }
}

// len() reports the byte length, 129 for 43 three-byte characters, and limit() is the fixed 128.
// ch() and code() give the refused tab as a character and as the number 9.
TEST(ValidateTraceName, ErrorCarriesLengthAndCodePoint) {
    const auto too_long = validate_trace_name(NameKind::Event, repeat(kHan, 43));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().len(), 129u);
    EXPECT_EQ(NameError::limit(), 128u);

    const auto bad = validate_trace_name(NameKind::Field, "x\tb");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().ch(), U'\t');
    EXPECT_EQ(bad.error().code(), 9u);
}

TEST(CheckTraceName, ChainsAsError) {
    // with_context puts its label and ': ' before the message, and rfind at position 0 serves as a
    // starts-with test on the chained text.
    const Status s = with_context(check_trace_name(NameKind::Source, "a/b"), "create source");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string().rfind("create source: source name \"a/b\" contains '/'", 0),
              0u);
    // The same name is allowed as an event name, so this check succeeds.
    EXPECT_TRUE(check_trace_name(NameKind::Event, "a/b").has_value());
}

}  // namespace
}  // namespace tavro::trace
