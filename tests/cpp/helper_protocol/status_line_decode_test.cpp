/*
 * Checks StatusLine::decode against a table of hand-built JSON lines, each expecting either one
 * exact decoded record or one exact error text, and adds a few standalone tests for number edge
 * cases, deep nesting and the from_name lookups of StopReason and ErrorCategory. Each line is
 * built from a Line, whose members keep their order, so a case can reorder, repeat or drop
 * members. Each builder of a line (started_line, status_line, stopped_line) has a matching record
 * builder, and the two must stay in step field for field. Errors found while matching fields to a
 * record carry no position; errors found while reading the JSON end with their line and column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper_protocol/helper_error.hpp"
#include "helper_protocol/status_line.hpp"

namespace tavro::helper_protocol {
namespace {

// A line's members as text, so a case can drop, replace or add one.
class Line {
  public:
    // Replaces the value of the first member with this key in place, so its position in the text
    // stays the same; only an absent key is appended at the end.
    Line& set(std::string key, std::string json) {
        for (auto& [k, v] : members_) {
            if (k == key) {
                v = std::move(json);
                return *this;
            }
        }
        members_.emplace_back(std::move(key), std::move(json));
        return *this;
    }
    // Appends even when the key is already present, which is how cases get a repeated member or
    // move `type` to the end after a drop.
    Line& add(std::string key, std::string json) {
        members_.emplace_back(std::move(key), std::move(json));
        return *this;
    }
    // Removes every member with this key; dropping a key that is not there changes nothing.
    Line& drop(std::string_view key) {
        std::erase_if(members_, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    // Joins the members in stored order with no blanks, pasting keys and values in raw, so each
    // value must already be valid JSON text and keys are not escaped. For example, the single
    // member type set to "\"status\"" gives {"type":"status"}.
    std::string text() const {
        std::string out = "{";
        for (const auto& [k, v] : members_) {
            // Size 1 means only the opening brace has been written so far, so the comma goes
            // before the second member and each one after it.
            if (out.size() > 1) out += ',';
            out += '"' + k + "\":" + v;
        }
        return out + "}";
    }

  private:
    // Key and raw JSON value pairs, kept in insertion order.
    std::vector<std::pair<std::string, std::string>> members_;
};

// A complete started line with the filter explicitly null; cases edit it member by member.
Line started_line() {
    return Line()
        .set("type", "\"started\"")
        .set("protocol_major", "1")
        .set("protocol_minor", "1")
        .set("helper_version", "\"0.1.0\"")
        .set("pid", "42")
        .set("interface", "\"en0\"")
        .set("name", "\"en0\"")
        .set("source", "\"Packet\"")
        .set("ifindex", "4")
        .set("link_type", "1")
        .set("snaplen", "262144")
        .set("promiscuous", "false")
        .set("kernel_agent_filter", "null");
}

// The record started_line decodes to. It leaves promiscuous and kernel_agent_filter at Started's
// defaults, which the table expects to equal the line's false and null.
Started started_record() {
    Started s;
    s.protocol_major = 1;
    s.protocol_minor = 1;
    s.helper_version = "0.1.0";
    s.pid = 42;
    s.interface = "en0";
    s.name = "en0";
    s.source = "Packet";
    s.ifindex = 4;
    s.link_type = 1;
    s.snaplen = 262144;
    return s;
}

// Every counter numbered by its position, from 1.
Line with_counters(Line line) {
    // Numbers each counter from 1 by its index in kCounterFields, so every counter has a distinct
    // value and a value routed to the wrong field fails the comparison.
    for (std::size_t i = 0; i < kCounterFields.size(); ++i) {
        line.set(std::string(kCounterFields[i].name), std::to_string(i + 1));
    }
    return line;
}

Counters counters_record() {
    Counters c;
    // Uses the same member pointers and numbering as with_counters, so this record equals what a
    // line from with_counters decodes to.
    for (std::size_t i = 0; i < kCounterFields.size(); ++i) c.*kCounterFields[i].member = i + 1;
    return c;
}

// Puts type first, then every counter.
Line status_line() {
    return with_counters(Line().set("type", "\"status\""));
}
// Puts type and reason first, then the counters; category, errno and detail are absent.
Line stopped_line() {
    return with_counters(Line().set("type", "\"stopped\"").set("reason", "\"signal\""));
}

// Leaves category, sys_errno and detail unset, matching a stopped line that omits them or sets
// them to null.
Stopped stopped_record() {
    Stopped s;
    s.reason = StopReason::Signal;
    s.counters = counters_record();
    return s;
}

// Returns depth opening brackets followed by as many closing ones, for example nested(3) is
// "[[[]]]".
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// One row of the table; name is only used in the trace that labels a failure.
struct Case {
    const char* name;
    std::string line;
    // The decode error's whole text, or empty when the line decodes to `ok`.
    std::string error;
    // Compared only when error is empty.
    StatusLine ok{};
};

// Builds the expected records first, each a copy of a base record with the fields its case
// changes.
std::vector<Case> cases() {
    Started no_filter = started_record();
    Started filter_true = started_record();
    filter_true.kernel_agent_filter = true;
    Started minor7 = started_record();
    minor7.protocol_minor = 7;
    Started escaped = started_record();
    // The bytes the case's JSON escapes must decode to, with the surrogate pair joined into one
    // four-byte UTF-8 sequence.
    escaped.interface = "a\"b\\/\xc3\xa9\xf0\x9f\x98\x80\n";
    // The three counters a status line may omit, which then decode as 0.
    Counters defaults = counters_record();
    defaults.packets_dropped_agent = 0;
    defaults.kernel_stats_errors = 0;
    defaults.tail_abandoned = 0;
    Counters max = counters_record();
    // Largest u64; one more is read as a floating-point number and refused.
    max.bytes_read = 18446744073709551615ULL;
    Stopped full = stopped_record();
    full.reason = StopReason::OpenError;
    full.category = "quota";
    // Smallest i32, the lower end of the errno range.
    full.sys_errno = -2147483648;
    full.detail = "interface name is empty";
    Stopped exploded = stopped_record();
    // Both an unrecognised reason and the literal "unknown" decode to Unknown.
    exploded.reason = StopReason::Unknown;
    Stopped errno_max = stopped_record();
    errno_max.sys_errno = 2147483647;
    Stopped refused = stopped_record();
    refused.reason = StopReason::AgentRefused;
    refused.category = "agent_refused";
    refused.detail = "UNIMPLEMENTED: Method not found!";
    // Shared tail of every unknown-variant message.
    const std::string kVariants = "expected one of `started`, `status`, `stopped`";

    // Column arithmetic for the depth cases: the prefix {"type":"status","x": is 21 characters, so
    // the 127th bracket sits at column 21 + 127 = 148. Counting the outer object, that is the
    // 128th level, which is refused, while 126 brackets (127 levels) still decode. With the prefix
    // {"x": of 5 characters, the same limit falls at 5 + 127 = 132. For trailing characters, the
    // blank is at size + 1 and the x at size + 2.
    return {
        // What decodes.
        {"started", started_line().text(), "", {no_filter}},
        {"started with trailing line feed", started_line().text() + "\r\n", "", {no_filter}},
        {"started with blanks around", " \t" + started_line().text() + " \n", "", {no_filter}},
        {"unknown member with an object is skipped",
         started_line().add("future", R"({"a":[1,{"b":null}],"type":2})").text(),
         "",
         {no_filter}},
        {"filter missing", started_line().drop("kernel_agent_filter").text(), "", {no_filter}},
        {"filter true",
         started_line().set("kernel_agent_filter", "true").text(),
         "",
         {filter_true}},
        {"minor is not compared", started_line().set("protocol_minor", "7").text(), "", {minor7}},
        {"type last",
         started_line().drop("type").add("type", "\"started\"").text(),
         "",
         {no_filter}},
        {"escapes and UTF-8",
         started_line().set("interface", R"("a\"b\\\/\u00e9\ud83d\ude00\n")").text(),
         "",
         {escaped}},
        {"status", status_line().text(), "", {counters_record()}},
        {"status without the defaulted counters",
         status_line()
             .drop("packets_dropped_agent")
             .drop("kernel_stats_errors")
             .drop("tail_abandoned")
             .text(),
         "",
         {defaults}},
        {"counter at u64 max",
         status_line().set("bytes_read", "18446744073709551615").text(),
         "",
         {max}},
        {"unknown member nested 126 deep",
         status_line().add("x", nested(126)).text(),
         "",
         {counters_record()}},
        {"stopped", stopped_line().text(), "", {stopped_record()}},
        {"stopped with category errno detail",
         stopped_line()
             .set("reason", "\"open_error\"")
             .set("category", "\"quota\"")
             .set("errno", "-2147483648")
             .set("detail", "\"interface name is empty\"")
             .text(),
         "",
         {full}},
        {"stopped with nulls",
         stopped_line().set("category", "null").set("errno", "null").set("detail", "null").text(),
         "",
         {stopped_record()}},
        {"reason nobody knows",
         stopped_line().set("reason", "\"exploded\"").text(),
         "",
         {exploded}},
        {"an agent that refused",
         stopped_line()
             .set("reason", "\"agent_refused\"")
             .set("category", "\"agent_refused\"")
             .set("detail", "\"UNIMPLEMENTED: Method not found!\"")
             .text(),
         "",
         {refused}},
        {"reason unknown is unknown",
         stopped_line().set("reason", "\"unknown\"").text(),
         "",
         {exploded}},
        {"errno at i32 max", stopped_line().set("errno", "2147483647").text(), "", {errno_max}},

        // Faults of matching: no position.
        {"missing name", started_line().drop("name").text(), "missing field `name`"},
        {"first missing in field order", started_line().drop("snaplen").drop("pid").text(),
         "missing field `pid`"},
        {"filter as a string", started_line().set("kernel_agent_filter", "\"yes\"").text(),
         R"(invalid type: string "yes", expected a boolean)"},
        {"promiscuous as an integer", started_line().set("promiscuous", "1").text(),
         "invalid type: integer `1`, expected a boolean"},
        {"link_type past u16", started_line().set("link_type", "70000").text(),
         "invalid value: integer `70000`, expected u16"},
        {"protocol_major past u16", started_line().set("protocol_major", "65536").text(),
         "invalid value: integer `65536`, expected u16"},
        {"negative pid", started_line().set("pid", "-1").text(),
         "invalid value: integer `-1`, expected u32"},
        {"ifindex past u32", started_line().set("ifindex", "4294967296").text(),
         "invalid value: integer `4294967296`, expected u32"},
        {"snaplen 1.0", started_line().set("snaplen", "1.0").text(),
         "invalid type: floating point `1.0`, expected u32"},
        {"snaplen 1.5", started_line().set("snaplen", "1.5").text(),
         "invalid type: floating point `1.5`, expected u32"},
        {"snaplen 1e3", started_line().set("snaplen", "1e3").text(),
         "invalid type: floating point `1000.0`, expected u32"},
        {"snaplen -0", started_line().set("snaplen", "-0").text(),
         "invalid type: floating point `-0.0`, expected u32"},
        {"pid as a map", started_line().set("pid", "{}").text(), "invalid type: map, expected u32"},
        {"pid as a sequence", started_line().set("pid", "[]").text(),
         "invalid type: sequence, expected u32"},
        {"name as null", started_line().set("name", "null").text(),
         "invalid type: null, expected a string"},
        {"name as true", started_line().set("name", "true").text(),
         "invalid type: boolean `true`, expected a string"},
        {"helper_version escaped in the message", started_line().set("pid", R"("a\"\\\n")").text(),
         R"(invalid type: string "a\"\\\n", expected u32)"},
        {"repeated member", started_line().add("pid", "7").text(), "duplicate field `pid`"},
        {"first failing member ends matching",
         started_line().set("pid", "-1").set("link_type", "70000").text(),
         "invalid value: integer `-1`, expected u32"},
        {"status without uptime_ns", status_line().drop("uptime_ns").text(),
         "missing field `uptime_ns`"},
        {"status without uptime_ns and decode_stall_ns",
         status_line().drop("decode_stall_ns").drop("uptime_ns").text(),
         "missing field `uptime_ns`"},
        {"status with bytes_read twice", status_line().add("bytes_read", "1").text(),
         "duplicate field `bytes_read`"},
        {"status uptime_ns as a string", status_line().set("uptime_ns", "\"1\"").text(),
         R"(invalid type: string "1", expected u64)"},
        {"counter past u64", status_line().set("bytes_read", "18446744073709551616").text(),
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"negative counter", status_line().set("bytes_read", "-9223372036854775808").text(),
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"counter below i64", status_line().set("bytes_read", "-9223372036854775809").text(),
         "invalid type: floating point `-9223372036854775808.0`, expected u64"},
        {"stopped with neither reason nor counters", R"({"type":"stopped"})",
         "missing field `reason`"},
        {"stopped without reason but with counters", stopped_line().drop("reason").text(),
         "missing field `reason`"},
        {"stopped fault of its own fields comes first",
         stopped_line()
             .set("uptime_ns", "\"x\"")
             .set("detail", "\"a\"")
             .add("detail", "\"b\"")
             .text(),
         "duplicate field `detail`"},
        {"stopped counter fault after its own fields",
         stopped_line().set("uptime_ns", "\"x\"").text(),
         R"(invalid type: string "x", expected u64)"},
        {"stopped counter missing", stopped_line().drop("kernel_drops").text(),
         "missing field `kernel_drops`"},
        {"errno past i32", stopped_line().set("errno", "2147483648").text(),
         "invalid value: integer `2147483648`, expected i32"},
        {"errno below i32", stopped_line().set("errno", "-2147483649").text(),
         "invalid value: integer `-2147483649`, expected i32"},
        {"errno as a float", stopped_line().set("errno", "13.0").text(),
         "invalid type: floating point `13.0`, expected i32"},
        {"null reason", stopped_line().set("reason", "null").text(),
         "invalid type: null, expected a string"},
        {"category as an integer", stopped_line().set("category", "5").text(),
         "invalid type: integer `5`, expected a string"},

        // Faults of reading: with position.
        {"type Started", R"({"type":"Started"})",
         "unknown variant `Started`, " + kVariants + " at line 1 column 17"},
        {"type hello after members", R"({"a":1,"type":"hello"})",
         "unknown variant `hello`, " + kVariants + " at line 1 column 21"},
        {"type twice", R"({"type":"status","type":"status"})",
         "duplicate field `type` at line 1 column 24"},
        {"type twice, second bogus", R"({"type":"status","type":5})",
         "duplicate field `type` at line 1 column 24"},
        {"type as an integer", R"({"type":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"type as a map", R"({"type":{}})",
         "invalid type: map, expected variant identifier at line 1 column 10"},
        {"no type", "{}", "missing field `type` at line 1 column 2"},
        {"no type with members", R"({"a":1})", "missing field `type` at line 1 column 7"},
        {"trailing characters", status_line().text() + " x",
         "trailing characters at line 1 column " + std::to_string(status_line().text().size() + 2)},
        {"two objects", R"({"type":"status"}{})", "trailing characters at line 1 column 18"},
        {"nested 127 deep", R"({"type":"status","x":)" + nested(127) + "}",
         "recursion limit exceeded at line 1 column 148"},
        {"nested past the limit in an unknown member", R"({"x":)" + nested(200) + "}",
         "recursion limit exceeded at line 1 column 132"},
        {"not an object", "[1]",
         "invalid type: sequence, expected a status line object at line 1 column 3"},
        {"a string", R"("started")",
         R"(invalid type: string "started", expected a status line object at line 1 column 9)"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"blank", " \n", "EOF while parsing a value at line 2 column 0"},
        {"cut short", R"({"type":"status")", "EOF while parsing an object at line 1 column 16"},
        {"cut in a string", R"({"type":"sta)", "EOF while parsing a string at line 1 column 12"},
        {"key not a string", R"({type:1})", "key must be a string at line 1 column 2"},
        {"no colon", R"({"type" 1})", "expected `:` at line 1 column 9"},
        {"no comma", R"({"type":"status" "a":1})", "expected `,` or `}` at line 1 column 18"},
        {"trailing comma", R"({"type":"status",})", "trailing comma at line 1 column 18"},
        {"array without comma", R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"bad literal", R"({"a":nul})", "expected ident at line 1 column 9"},
        {"bad value", R"({"a":+1})", "expected value at line 1 column 6"},
        {"leading zero", R"({"a":01})", "invalid number at line 1 column 7"},
        {"bare minus", R"({"a":-})", "invalid number at line 1 column 7"},
        {"dot without digits", R"({"a":1.})", "invalid number at line 1 column 8"},
        {"number out of range", R"({"a":1e400})", "number out of range at line 1 column 10"},
        {"raw control character", "{\"a\":\"x\ty\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"invalid escape", R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        {"lone surrogate", R"({"a":"\ud800"})", "lone surrogate in hex escape at line 1 column 12"},
        {"invalid UTF-8", "{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
    };
}

// Runs every case in one test. An ASSERT that fails returns from the test, so the cases after it
// are not checked in that run.
TEST(StatusLineDecode, Table) {
    for (const Case& c : cases()) {
        // Labels any failure with the case's name.
        SCOPED_TRACE(c.name);
        const auto got = StatusLine::decode(c.line);
        if (c.error.empty()) {
            // On failure, prints the decode error so the unexpected fault is visible.
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            // Compares the variant first so a wrong type reports readably before the whole-value
            // comparison.
            EXPECT_EQ(got->type(), c.ok.type());
            EXPECT_TRUE(*got == c.ok);
        } else {
            // The message is only evaluated when this assertion fails, that is when a value is
            // present, so dereferencing got here is reached only with a value.
            ASSERT_FALSE(got.has_value()) << "decoded as " << got->type();
            EXPECT_EQ(got.error().to_string(), c.error);
            // A decode error is expected to stand alone, with no chained causes.
            EXPECT_TRUE(got.error().causes().empty());
        }
    }
}

// Unlike 1e400, which is out of range, 1e-400 underflows to 0.0 and is then refused as a float
// where u64 is expected.
TEST(StatusLineDecode, TinyExponentIsAFloatNotAnError) {
    const auto got = StatusLine::decode(status_line().set("bytes_read", "1e-400").text());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "invalid type: floating point `0.0`, expected u64");
}

// 100,000 brackets with no closing ones still fail at column 148, the same place as 127 brackets,
// which shows reading stops at the depth limit instead of recursing through all of them.
TEST(StatusLineDecode, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string line = R"({"type":"status","x":)" + std::string(100'000, '[');
    const auto got = StatusLine::decode(line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "recursion limit exceeded at line 1 column 148");
}

// Matching is exact: capitalised, padded or empty names all give Unknown.
TEST(StopReasonFromName, ExactNamesOnly) {
    const std::pair<std::string_view, StopReason> table[] = {
        {"signal", StopReason::Signal},
        {"supervisor_gone", StopReason::SupervisorGone},
        {"open_error", StopReason::OpenError},
        {"read_error", StopReason::ReadError},
        {"sink_error", StopReason::SinkError},
        {"agent_unreachable", StopReason::AgentUnreachable},
        {"shutdown_timeout", StopReason::ShutdownTimeout},
        {"internal", StopReason::Internal},
        {"agent_refused", StopReason::AgentRefused},
        {"agent_unanswered", StopReason::AgentUnanswered},
        {"unknown", StopReason::Unknown},
        {"", StopReason::Unknown},
        {"Signal", StopReason::Unknown},
        {"signal ", StopReason::Unknown},
    };
    for (const auto& [name, want] : table) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StopReason::from_name(name), want);
    }
}

// Names outside the known set keep their text, including the empty one and a differently
// capitalised "Internal".
TEST(ErrorCategoryFromName, UnknownNamesSurviveAsOther) {
    EXPECT_EQ(ErrorCategory::from_name("internal").kind(), ErrorCategory::Internal);
    EXPECT_EQ(ErrorCategory::from_name("permission_denied").kind(),
              ErrorCategory::PermissionDenied);
    // Each text is copied into a std::string so that c.name() is compared against a string value.
    for (const std::string text : {"quota", "Internal", ""}) {
        SCOPED_TRACE(text);
        const ErrorCategory c = ErrorCategory::from_name(text);
        EXPECT_EQ(c.kind(), ErrorCategory::Other);
        EXPECT_EQ(c.name(), text);
    }
}

}  // namespace
}  // namespace tavro::helper_protocol
