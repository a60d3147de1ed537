#pragma once
// A strict JSON reader for the helper's status lines: RFC 8259 values,
// members kept in the order of the text (repeated keys included), integers
// told apart from floating-point numbers, and a nesting limit so that a
// hostile line costs bounded stack. Errors carry "at line L column C", the
// column being the bytes read on that line when reading stopped.
//
// The typed status line decoder walks the top-level object itself through
// `JsonReader`; the status reader's lenient classification uses
// `parse_json`. Both share one grammar and one depth limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavro::helper_protocol {

// Objects and arrays nest at most this deep, the outermost one counted.
inline constexpr int kJsonMaxDepth = 127;

struct JsonMember;

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // A number without fraction and exponent that fits 64 bits: `uint` when
    // it is not negative, `int` (always below zero) otherwise.
    std::uint64_t uint = 0;
    std::int64_t int_ = 0;
    // Every other number (1.0, 1e3, -0, integers past 64 bits).
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // in text order, repeats kept

    // The last member named `key` (a repeated key's last value wins), or null.
    const JsonValue* find_last(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// How a failure names a value it did not expect: "boolean `true`",
// "integer `-1`", "floating point `1.0`", "string \"x\"", "null", "map",
// "sequence".
std::string describe_json_value(const JsonValue& value);

// Reads one text from its first byte; the values it returns own their texts.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Skips blanks, tabs, line feeds and carriage returns.
    void skip_whitespace();
    // The next byte, if any (after the caller skipped what it wants skipped).
    std::optional<char> peek() const;
    bool at_end() const { return pos_ >= text_.size(); }
    // Consumes one byte known to be there.
    void advance() { ++pos_; }

    // A string, the reader at its opening quote.
    Result<std::string> read_string();
    // Any value inside `depth` enclosing containers; leading whitespace is
    // skipped.
    Result<JsonValue> read_value(int depth);
    // An object inside `depth` enclosing containers, the reader at its
    // opening brace: `on_member` gets each key in turn and must read that
    // member's value (inside depth + 1 containers) before returning.
    using MemberFn = std::function<Status(std::string key)>;
    Status read_object(int depth, const MemberFn& on_member);

    // `message` followed by the position where reading stopped.
    Error error_here(std::string_view message) const;
    // The same, counting the byte at the reading position as read (for a
    // byte that was looked at and refused).
    Error error_at_next(std::string_view message) const;

  private:
    Result<JsonValue> read_number();
    Result<JsonValue> read_literal(std::string_view word, JsonValue value);
    Result<JsonValue> read_array(int depth);
    Result<std::uint32_t> read_hex4();
    Error error_at(std::size_t consumed, std::string_view message) const;

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Parses a whole text as one JSON value (whitespace around it allowed).
Result<JsonValue> parse_json(std::string_view text);

}  // namespace tavro::helper_protocol
