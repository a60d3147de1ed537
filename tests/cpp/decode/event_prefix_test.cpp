/*
 * Pins down how sanitize_event_prefix turns free text into an event-name prefix. Blanks, including
 * Unicode spaces, and underscores are trimmed from the ends. Each run of separators inside (dots,
 * colons, slashes, at-signs, ASCII whitespace) becomes one underscore, and an empty result falls
 * back to "capture". Other bytes, invalid UTF-8 included, pass unchanged.
 */
#include "decode/event_prefix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavro::decode {
namespace {

struct PrefixCase {
    std::string_view name;
    std::string input;
    std::string_view expected;
};

TEST(SanitizeEventPrefix, Cases) {
    // An underscore absorbs a following separator run ("a_ b" gives "a_b") but not a preceding one
    // ("a _b" gives "a__b"); a no-break space inside the text is kept, though it is trimmed at the
    // ends.
    const PrefixCase cases[] = {
        {"plain", "eth0", "eth0"},
        {"blanks around", "  eth0 ", "eth0"},
        {"dots and colon", " lab.bench:eth0 ", "lab_bench_eth0"},
        {"run of dots and slash", "a.../b", "a_b"},
        {"underscore then blank folds", "a_ b", "a_b"},
        {"blank then underscore keeps both", "a _b", "a__b"},
        {"at-sign", "wifi@home", "wifi_home"},
        {"tab inside", "a\tb", "a_b"},
        {"line feed and carriage return", "a\r\nb", "a_b"},
        {"only separators", ".", "capture"},
        {"dot slash", "./", "capture"},
        {"two at-signs", "@@", "capture"},
        {"empty", "", "capture"},
        {"only whitespace", " \t\n ", "capture"},
        {"underscores trimmed", "__a__", "a"},
        {"only underscores", "___", "capture"},
        {"underscores inside kept", "a__b", "a__b"},
        {"no-break space inside kept", "a\u00a0b", "a\u00a0b"},
        {"unicode spaces around trimmed", "\u3000\u00a0eth0\u2003\u0085", "eth0"},
        {"other characters pass", "a#b,c", "a#b,c"},
        {"non-ascii letters pass", "caf\u00e9.n\u00ba1", "caf\u00e9_n\u00ba1"},
        {"invalid utf-8 byte stays", "\xff.a", "\xff_a"},
        {"separator after leading whitespace", " .x", "x"},
    };
    for (const PrefixCase& c : cases) {
        EXPECT_EQ(sanitize_event_prefix(c.input), c.expected) << c.name;
    }
}

TEST(EventNames, PrefixSlashWord) {
    EXPECT_EQ(pkt_event_name("capture"), "capture/packets");
    EXPECT_EQ(pkt_stats_event_name("capture"), "capture/stats");
    EXPECT_EQ(pkt_event_name(sanitize_event_prefix("lab.bench")), "lab_bench/packets");
}

}  // namespace
}  // namespace tavro::decode
