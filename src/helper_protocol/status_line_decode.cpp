// StatusLine::decode: the supervisor's strict reading of one status line.
//
// The line is read once, from its first byte: the first `type` member is
// the tag, every other member is kept whole in line order. Faults of that
// reading carry a position. The kept members are then matched against the
// tagged record's fields, and those faults carry none.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper_protocol/json_reader.hpp"
#include "helper_protocol/status_line.hpp"

namespace tavro::helper_protocol {

namespace {

// The record kind named by the line's `type` value, set by read_line before any other member is
// matched.
enum class Tag : std::uint8_t { Started, Status, Stopped };

// ---- one value to one field ------------------------------------------------

std::unexpected<Error> invalid_type(const JsonValue& v, std::string_view expected) {
    return failf("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// Unlike invalid_type, this reports a value of an accepted JSON kind that falls outside the
// target's range.
std::unexpected<Error> invalid_value(const JsonValue& v, std::string_view expected) {
    return failf("invalid value: {}, expected {}", describe_json_value(v), expected);
}

// A UInt value up to T's maximum is stored. A UInt above the maximum, such as 70000 for a u16, and
// any Int-kind value are reported as invalid values, while other kinds are invalid types.
template <typename T>
Result<T> to_unsigned(const JsonValue& v, std::string_view expected) {
    if (v.kind == JsonValue::Kind::UInt) {
        if (v.uint > std::numeric_limits<T>::max()) return invalid_value(v, expected);
        return static_cast<T>(v.uint);
    }
    if (v.kind == JsonValue::Kind::Int) return invalid_value(v, expected);
    return invalid_type(v, expected);
}

// A UInt value is accepted up to 2147483647, so 2147483648 fails. An Int value is checked against
// the lower bound, so -2147483648 passes and -2147483649 fails.
Result<std::int32_t> to_i32(const JsonValue& v) {
    constexpr std::string_view kExpected = "i32";
    if (v.kind == JsonValue::Kind::UInt) {
        if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return invalid_value(v, kExpected);
        }
        return static_cast<std::int32_t>(v.uint);
    }
    if (v.kind == JsonValue::Kind::Int) {
        if (v.int_ < std::numeric_limits<std::int32_t>::min()) return invalid_value(v, kExpected);
        return static_cast<std::int32_t>(v.int_);
    }
    return invalid_type(v, kExpected);
}

Result<std::string> to_string(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::String) return invalid_type(v, "a string");
    return v.text;
}

Result<bool> to_bool(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Bool) return invalid_type(v, "a boolean");
    return v.boolean;
}

// null and a missing member both leave an optional field absent.
template <typename T, typename F>
Result<std::optional<T>> to_optional(const JsonValue& v, F convert) {
    // Only null short-circuits here. Every other kind goes through convert, so a wrong kind still
    // fails with convert's invalid-type message.
    if (v.kind == JsonValue::Kind::Null) return std::optional<T>();
    TAVRO_ASSIGN_OR_RETURN(T value, convert(v));
    return std::optional<T>(std::move(value));
}

// ---- members to a record ---------------------------------------------------

// One field of a record: its key, whether a line must carry it, and how a
// member's value is stored into the record.
template <typename Record>
struct FieldRule {
    // Compared exactly, case and all, with each member's key.
    std::string_view key;
    bool required;
    // A plain function pointer, so each rule table can be a constant array of aggregates.
    // TAVRO_STORE's unary plus turns its captureless lambda into one.
    Status (*store)(const JsonValue&, Record&);
};

// `expr` may be several statements joined by semicolons, as in the `reason` rule. An error from
// TAVRO_ASSIGN_OR_RETURN inside it returns from the lambda as that rule's Status.
#define TAVRO_STORE(Record, expr)                  \
    +[](const JsonValue& v, Record& r) -> Status { \
        expr;                                      \
        return {};                                 \
    }

// Matches `members` in line order against `rules`: unknown keys are
// skipped, a repeated key fails, the first failing value ends matching;
// `aside` (when given) receives the members no rule names. Then the first
// required field not seen fails, in rule order.
template <typename Record>
Status match_members(std::span<const JsonMember* const> members,
                     std::span<const FieldRule<Record>> rules, Record& record,
                     std::vector<const JsonMember*>* aside) {
    // One flag per rule, at the rule's index, recording whether a member has been stored through
    // it.
    std::vector<bool> seen(rules.size(), false);
    for (const JsonMember* m : members) {
        std::size_t i = 0;
        while (i < rules.size() && rules[i].key != m->key) ++i;
        // No rule has this key. A repeated unknown key therefore never reaches the duplicate check
        // and never fails.
        if (i == rules.size()) {
            if (aside != nullptr) aside->push_back(m);
            continue;
        }
        // A second member with a known key fails even when both values would be valid.
        if (seen[i]) return failf("duplicate field `{}`", m->key);
        seen[i] = true;
        // A failed store ends matching at once, so later members go unexamined and the
        // missing-field check below does not run.
        TAVRO_TRY(rules[i].store(m->value, record));
    }
    // Required fields are checked in rule order, so a `started` line lacking both `pid` and
    // `ifindex` reports `pid`.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!seen[i] && rules[i].required) return failf("missing field `{}`", rules[i].key);
    }
    return {};
}

// Every Started field is required except `kernel_agent_filter`, which may be absent or null. Both
// leave it empty.
const std::array<FieldRule<Started>, 12> kStartedRules = {{
    {"protocol_major", true,
     TAVRO_STORE(Started,
                 TAVRO_ASSIGN_OR_RETURN(r.protocol_major, to_unsigned<std::uint16_t>(v, "u16")))},
    {"protocol_minor", true,
     TAVRO_STORE(Started,
                 TAVRO_ASSIGN_OR_RETURN(r.protocol_minor, to_unsigned<std::uint16_t>(v, "u16")))},
    {"helper_version", true,
     TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.helper_version, to_string(v)))},
    {"pid", true,
     TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.pid, to_unsigned<std::uint32_t>(v, "u32")))},
    {"interface", true, TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.interface, to_string(v)))},
    {"name", true, TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.name, to_string(v)))},
    {"source", true, TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.source, to_string(v)))},
    {"ifindex", true,
     TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.ifindex, to_unsigned<std::uint32_t>(v, "u32")))},
    {"link_type", true,
     TAVRO_STORE(Started,
                 TAVRO_ASSIGN_OR_RETURN(r.link_type, to_unsigned<std::uint16_t>(v, "u16")))},
    {"snaplen", true,
     TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.snaplen, to_unsigned<std::uint32_t>(v, "u32")))},
    {"promiscuous", true, TAVRO_STORE(Started, TAVRO_ASSIGN_OR_RETURN(r.promiscuous, to_bool(v)))},
    {"kernel_agent_filter", false,
     TAVRO_STORE(Started,
                 TAVRO_ASSIGN_OR_RETURN(r.kernel_agent_filter, to_optional<bool>(v, to_bool)))},
}};

// Any string is accepted for `reason`: text that from_name does not know becomes
// StopReason::Unknown instead of failing the line. A non-string value fails it.
const std::array<FieldRule<Stopped>, 4> kStoppedRules = {{
    {"reason", true,
     TAVRO_STORE(Stopped, TAVRO_ASSIGN_OR_RETURN(auto name, to_string(v));
                 r.reason = StopReason::from_name(name))},
    {"category", false,
     TAVRO_STORE(Stopped,
                 TAVRO_ASSIGN_OR_RETURN(r.category, to_optional<std::string>(v, to_string)))},
    {"errno", false,
     TAVRO_STORE(Stopped,
                 TAVRO_ASSIGN_OR_RETURN(r.sys_errno, to_optional<std::int32_t>(v, to_i32)))},
    {"detail", false,
     TAVRO_STORE(Stopped,
                 TAVRO_ASSIGN_OR_RETURN(r.detail, to_optional<std::string>(v, to_string)))},
}};

#undef TAVRO_STORE

// Instantiated once per counter index, so each rule gets its own captureless function that writes
// through the shared table's member pointer and range-checks the value as a u64.
template <std::size_t I>
Status store_counter(const JsonValue& v, Counters& c) {
    TAVRO_ASSIGN_OR_RETURN(c.*kCounterFields[I].member, to_unsigned<std::uint64_t>(v, "u64"));
    return {};
}

// Expands into one rule per counter in table order, required exactly when the table marks the
// counter Required on the line.
template <std::size_t... I>
constexpr std::array<FieldRule<Counters>, sizeof...(I)> make_counter_rules(
    std::index_sequence<I...>) {
    return {{{kCounterFields[I].name, kCounterFields[I].on_line == decode::CounterOnLine::Required,
              &store_counter<I>}...}};
}

// The counters as rules, from the shared key table.
constexpr auto kCounterRules =
    make_counter_rules(std::make_index_sequence<kCounterFields.size()>{});

// ---- reading the line ------------------------------------------------------

struct ReadLine {
    // Taken from the first `type` member, the only one read_line ever accepts.
    Tag tag;
    // Every member except `type`, in line order, with its value already read.
    std::vector<JsonMember> members;
};

// Faults found here carry a reader position, unlike those of the later matching step. The `type`
// member may stand anywhere in the object.
Result<ReadLine> read_line(std::string_view line) {
    JsonReader reader(line);
    reader.skip_whitespace();
    // A line that is not an object is read as one value only to describe it, so `[1]` reports an
    // invalid type. If that value is itself malformed, the reader's own error is returned instead.
    if (reader.peek() != '{') {
        TAVRO_ASSIGN_OR_RETURN(JsonValue other, reader.read_value(0));
        return std::unexpected(reader.error_here(fmt::format(
            "invalid type: {}, expected a status line object", describe_json_value(other))));
    }
    std::optional<Tag> tag;
    std::vector<JsonMember> members;
    // The callback runs once per key and must read that key's value, so both branches call
    // read_value before returning.
    TAVRO_TRY(reader.read_object(0, [&](std::string key) -> Status {
        if (key != "type") {
            TAVRO_ASSIGN_OR_RETURN(JsonValue value, reader.read_value(1));
            members.push_back(JsonMember{std::move(key), std::move(value)});
            return {};
        }
        // A repeated `type` is caught during reading, with a position. Repeats of other keys are
        // caught later in match_members, without one.
        if (tag) return std::unexpected(reader.error_here("duplicate field `type`"));
        TAVRO_ASSIGN_OR_RETURN(JsonValue value, reader.read_value(1));
        // The tag must be a string equal, byte for byte, to one of the three type constants. Any
        // other string names an unknown variant.
        if (value.kind != JsonValue::Kind::String) {
            return std::unexpected(reader.error_here(fmt::format(
                "invalid type: {}, expected variant identifier", describe_json_value(value))));
        }
        if (value.text == kStartedType) {
            tag = Tag::Started;
        } else if (value.text == kStatusType) {
            tag = Tag::Status;
        } else if (value.text == kStoppedType) {
            tag = Tag::Stopped;
        } else {
            return std::unexpected(reader.error_here(
                fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", value.text,
                            kStartedType, kStatusType, kStoppedType)));
        }
        return {};
    }));
    // Checked only after the whole object has been read, so a line with no `type` reports at the
    // reader's position past the object.
    if (!tag) return std::unexpected(reader.error_here("missing field `type`"));
    reader.skip_whitespace();
    // Only whitespace may follow the object, which is how a trailing line feed passes.
    if (!reader.at_end()) return std::unexpected(reader.error_at_next("trailing characters"));
    return ReadLine{*tag, std::move(members)};
}

}  // namespace

// Reading happens first and stops at the first positional fault. Only a line that reads cleanly
// reaches field matching.
Result<StatusLine> StatusLine::decode(std::string_view line) {
    TAVRO_ASSIGN_OR_RETURN(ReadLine read, read_line(line));
    // Pointers let the stopped case pass just its leftover members to the counter rules without
    // copying values. They point into read.members, which lives until this function returns.
    std::vector<const JsonMember*> members;
    members.reserve(read.members.size());
    for (const auto& m : read.members) members.push_back(&m);

    // Each case matches against its own rules only, so a member belonging to another record kind,
    // such as `reason` in a `status` line, is skipped as an unknown key.
    switch (read.tag) {
        case Tag::Started: {
            Started started;
            TAVRO_TRY(match_members<Started>(members, kStartedRules, started, nullptr));
            return StatusLine{std::move(started)};
        }
        case Tag::Status: {
            Counters counters;
            TAVRO_TRY(match_members<Counters>(members, kCounterRules, counters, nullptr));
            return StatusLine{counters};
        }
        case Tag::Stopped: {
            // Two passes: the stop's own fields first, so that their faults
            // come before any fault among the counters wherever they stand.
            Stopped stopped;
            // Collects the members that no Stopped rule names. The counter pass then skips any of
            // these that no counter names either.
            std::vector<const JsonMember*> aside;
            TAVRO_TRY(match_members<Stopped>(members, kStoppedRules, stopped, &aside));
            TAVRO_TRY(match_members<Counters>(aside, kCounterRules, stopped.counters, nullptr));
            return StatusLine{std::move(stopped)};
        }
    }
    // Reached only for a tag value outside the three enumerators, which read_line never produces.
    return fail("unreachable status line tag");
}

}  // namespace tavro::helper_protocol
