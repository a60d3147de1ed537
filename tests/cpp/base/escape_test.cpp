/*
 * Tests append_escaped under the three rule sets kLogEscapes, kJsonEscapes and kDebugEscapes, plus
 * quoted_debug for strings and single characters. Each row gives one input and the exact output of
 * every form, so the table shows where the forms differ: which controls get named escapes, hex
 * escapes or braced code points, and how each form treats bytes that are not valid UTF-8.
 */
#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/debug_text.hpp"

namespace tavro {
namespace {

// The texts each form wrote before the forms shared one escaper: log
// values, JSON strings and debug text, byte for byte.
TEST(Escape, EachRuleSetWritesItsOwnForm) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view log;
        std::string_view json;
        std::string_view debug;
    };
    const Case cases[] = {
        {"plain", "plain", "plain", "plain", "plain"},
        {"quote", "say \"hi\"", "say \\\"hi\\\"", "say \\\"hi\\\"", "say \\\"hi\\\""},
        {"backslash", "back\\slash", "back\\\\slash", "back\\\\slash", "back\\\\slash"},
        {"named_n_r_t", "\x0a\x0d\x09", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t"},
        {"named_b_f", "\x08\x0c", "\\x08\\x0c", "\\b\\f", "\\u{8}\\u{c}"},
        {"nul", std::string_view("nul\0end", 7), "nul\\x00end", "nul\\u0000end", "nul\\0end"},
        {"controls", "\x01\x1f", "\\x01\\x1f", "\\u0001\\u001f", "\\u{1}\\u{1f}"},
        {"del", "del\x7f", "del\\x7f", "del\x7f", "del\\u{7f}"},
        {"c1_control", "c1\xc2\x85", "c1\xc2\x85", "c1\xc2\x85", "c1\\u{85}"},
        {"two_byte", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"four_byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80",
         "\xf0\x9f\x98\x80"},
        {"invalid_byte", "bad\xff", "bad\xff", "bad\xef\xbf\xbd", "bad\\xff"},
        {"truncated", "cut\xe2\x82", "cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd", "cut\\xe2\\x82"},
        // Line and paragraph separators: a viewer may break a line there.
        {"line_separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u{2028}b\\u{2029}"},
        {"single_quote", "it's", "it's", "it's", "it's"},
        {"log_specials", "a=b c", "a=b c", "a=b c", "a=b c"},
        {"surrogate", "\xed\xa0\x80", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "\\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) {
        // Every failure is tagged with the row name, since one row checks several forms.
        SCOPED_TRACE(c.name);
        std::string log;
        append_escaped(log, c.input, kLogEscapes);
        EXPECT_EQ(log, c.log);
        std::string json;
        append_escaped(json, c.input, kJsonEscapes);
        EXPECT_EQ(json, c.json);
        std::string debug;
        append_escaped(debug, c.input, kDebugEscapes);
        EXPECT_EQ(debug, c.debug);
        // quoted_debug of a string must be exactly the debug form between double quotes.
        EXPECT_EQ(quoted_debug(c.input), "\"" + std::string(c.debug) + "\"");
    }
}

TEST(Escape, OneCharacterInDebugForm) {
    struct Case {
        char32_t c;
        std::string_view quoted;
    };
    // A single character is quoted with single quotes, so here a single quote is escaped and a
    // double quote is not, the reverse of the string form in the table above.
    const Case cases[] = {
        {U'\'', "'\\''"},          {U'"', "'\"'"},         {U'\x85', "'\\u{85}'"}, {U'a', "'a'"},
        {U'\u00e9', "'\xc3\xa9'"}, {U'\x1f', "'\\u{1f}'"}, {U'\0', "'\\0'"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_debug(c.c), c.quoted);
}

}  // namespace
}  // namespace tavro
