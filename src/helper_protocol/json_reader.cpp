/*
 * Reads JSON text with one cursor, `pos_`, over a borrowed view. read_value dispatches on the
 * first byte to the string, number, literal, array and object readers, and each advances the
 * cursor past what it consumed and returns owned values. Objects go through a per-member callback
 * so a caller can handle each member itself, while read_value's callback collects them into a
 * JsonValue. Each container passes its depth plus one down to what it reads, errors report the
 * line and column of the consumed prefix, and parse_json lets only whitespace follow the value.
 */
#include "helper_protocol/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"

namespace tavro::helper_protocol {

namespace {

// ASCII digits only, independent of the locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Shortest text that reads back as `v`; a whole number keeps a ".0" so it
// cannot be taken for an integer.
std::string float_display(double v) {
    // The shortest round-trip form of a double fits well within 64 bytes; if to_chars failed, the
    // text is left empty.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, ec == std::errc() ? end : buf);
    // For example 3.0 prints as "3" and becomes "3.0", while "1e+300" already has an 'e';
    // infinities and NaN get no suffix.
    if (std::isfinite(v) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// Whether a decimal text that `from_chars` found out of range overflowed
// (rather than underflowed): its decimal exponent is positive.
bool overflows(std::string_view digits) {
    // The sign does not change the magnitude.
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    const std::size_t e = digits.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exp_text = digits.substr(e + 1);
        bool negative = false;
        if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
            negative = exp_text.front() == '-';
            exp_text.remove_prefix(1);
        }
        // Clamped at a billion so a very long exponent cannot overflow `long long`.
        for (const char c : exp_text)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
        digits = digits.substr(0, e);
    }
    // The value's order is the exponent plus the count of integer digits after leading zeros:
    // "1e400" gives 1 + 400 > 0 (overflow), "1e-400" gives 1 - 400 (underflow).
    const std::size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    const std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos)
        return exponent + static_cast<long long>(whole.size() - first) > 0;
    // 0.000ddd: the exponent of the first significant digit.
    const std::string_view frac =
        dot == std::string_view::npos ? std::string_view{} : digits.substr(dot + 1);
    // For "0.5e400", sig is 0, so 400 - 0 > 0 counts as overflow; "0.005e-400" gives -400 - 2 and
    // counts as underflow.
    const std::size_t sig = frac.find_first_not_of('0');
    // No significant digit means the value is zero, so it is not an overflow.
    if (sig == std::string_view::npos) return false;
    return exponent - static_cast<long long>(sig) > 0;
}

}  // namespace

// Scans from the back so that, of repeated keys, the last one wins; linear in the member count.
const JsonValue* JsonValue::find_last(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

// Int and UInt both read "integer"; floats go through float_display, so 1.0 is not shown as an
// integer.
std::string describe_json_value(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Bool:
            return fmt::format("boolean `{}`", value.boolean);
        case JsonValue::Kind::UInt:
            return fmt::format("integer `{}`", value.uint);
        case JsonValue::Kind::Int:
            return fmt::format("integer `{}`", value.int_);
        case JsonValue::Kind::Float:
            return fmt::format("floating point `{}`", float_display(value.number));
        case JsonValue::Kind::String:
            return fmt::format("string {}", quoted_debug(value.text));
        case JsonValue::Kind::Array:
            return "sequence";
        case JsonValue::Kind::Object:
            return "map";
    }
    // Reached only for a kind value outside the enumerators.
    return "value";
}

// Only the four JSON whitespace bytes; form feeds and Unicode spaces stop the skip.
void JsonReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

std::optional<char> JsonReader::peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
}

Error JsonReader::error_at(std::size_t consumed, std::string_view message) const {
    consumed = std::min(consumed, text_.size());
    const std::string_view read = text_.substr(0, consumed);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t last_lf = read.rfind('\n');
    const std::size_t column =
        last_lf == std::string_view::npos ? consumed : consumed - last_lf - 1;
    return Error(fmt::format("{} at line {} column {}", message, line, column));
}

Error JsonReader::error_here(std::string_view message) const {
    return error_at(pos_, message);
}

// At the end of the text there is no byte to count.
Error JsonReader::error_at_next(std::string_view message) const {
    return error_at(pos_ + (at_end() ? 0 : 1), message);
}

// Exactly four hex digits of either case, e.g. "00e9" gives 0xE9. The cursor moves past each digit
// read, so a failure leaves it inside the escape.
Result<std::uint32_t> JsonReader::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[pos_];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::unexpected(error_at_next("invalid escape"));
        }
        ++pos_;
        v = v * 16 + d;
    }
    return v;
}

// Precondition: the cursor is on the opening quote. On success the cursor is just past the closing
// quote and the result holds the decoded bytes.
Result<std::string> JsonReader::read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
        if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        // JSON forbids raw control bytes in strings, so an unescaped tab or line feed fails here.
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(
                error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A multi-byte sequence is checked against the rest of the text and copied unchanged;
            // a stray continuation or truncated sequence is refused.
            const Utf8Char u = decode_utf8_front(text_.substr(pos_));
            if (!u.valid) return std::unexpected(error_at_next("invalid unicode code point"));
            out.append(text_.substr(pos_, u.length));
            pos_ += u.length;
            continue;
        }
        ++pos_;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash that is the last byte of the text.
        if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
        const char e = text_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                TAVRO_ASSIGN_OR_RETURN(std::uint32_t cp, read_hex4());
                // A low surrogate may only follow a high one.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(error_here("lone surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        return std::unexpected(error_here("lone surrogate in hex escape"));
                    }
                    pos_ += 2;
                    TAVRO_ASSIGN_OR_RETURN(std::uint32_t low, read_hex4());
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return std::unexpected(error_here("lone surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                return std::unexpected(error_here("invalid escape"));
        }
    }
}

// Precondition: the cursor is on '-' or a digit, as read_value checks. The grammar is an optional
// minus, then 0 or digits not led by zero, then an optional fraction and exponent. Integers that
// fit 64 bits become UInt or Int, and every other number is converted by from_chars from its whole
// text.
Result<JsonValue> JsonReader::read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    bool integral = true;
    // Magnitude of the integer part while it fits; `overflow` past 64 bits.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_]))
            return std::unexpected(error_at_next("invalid number"));
    } else {
        while (!at_end() && is_digit(text_[pos_])) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // magnitude * 10 + d exceeds UINT64_MAX exactly when magnitude > (UINT64_MAX - d) /
            // 10: 18446744073709551615 fits, 18446744073709551616 sets the flag. Scanning goes on
            // so the whole number is consumed, and the wrapped magnitude is unused because the
            // flag sends the number to the float path.
            if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
            magnitude = magnitude * 10 + d;
            ++pos_;
        }
    }
    if (!at_end() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    JsonValue v;
    if (integral && !overflow) {
        if (!negative) {
            v.kind = JsonValue::Kind::UInt;
            v.uint = magnitude;
            return v;
        }
        // -0 has no integer form; it stays a floating-point value below.
        if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            v.kind = JsonValue::Kind::Int;
            v.int_ = static_cast<std::int64_t>(0 - magnitude);
            return v;
        }
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    v.kind = JsonValue::Kind::Float;
    // The text includes any minus sign, which from_chars accepts; it already matched the grammar
    // above.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v.number);
    // from_chars leaves the value untouched when out of range, so the value is set here: 1e-400
    // becomes 0.0, -1e-400 becomes -0.0, and 1e400 fails.
    if (ec == std::errc::result_out_of_range) {
        if (overflows(digits)) return std::unexpected(error_here("number out of range"));
        v.number = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return std::unexpected(error_here("invalid number"));
    }
    return v;
}

// The cursor stops at the first mismatch: "tru" at the end of the text is an EOF error, while
// "trux" counts the 'x' as read. A byte right after the word is left for the caller's next check.
Result<JsonValue> JsonReader::read_literal(std::string_view word, JsonValue value) {
    for (const char expected : word) {
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (text_[pos_] != expected) return std::unexpected(error_at_next("expected ident"));
        ++pos_;
    }
    return value;
}

Result<JsonValue> JsonReader::read_array(int depth) {
    ++pos_;  // '['
    // Checked after consuming the bracket. The outermost array is read at depth 0 and counts as 1,
    // so 127 nested containers pass and the 128th fails.
    if (depth + 1 > kJsonMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    skip_whitespace();
    if (peek() == ']') {
        ++pos_;
        return v;
    }
    for (;;) {
        TAVRO_ASSIGN_OR_RETURN(JsonValue item, read_value(depth + 1));
        v.items.push_back(std::move(item));
        skip_whitespace();
        const auto c = peek();
        if (!c) return std::unexpected(error_here("EOF while parsing a list"));
        if (*c == ']') {
            ++pos_;
            return v;
        }
        if (*c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
        ++pos_;
        skip_whitespace();
        // "[1,]" is refused, with the ']' counted as read.
        if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
    }
}

// Precondition: the cursor is on '{'. For each member, the key and colon are consumed before the
// callback, which must leave the cursor just past the value. Repeated keys are handed on as they
// come.
Status JsonReader::read_object(int depth, const MemberFn& on_member) {
    ++pos_;  // '{'
    // The same limit as read_array; the callback reads member values at depth + 1, so their
    // containers check depth + 2.
    if (depth + 1 > kJsonMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
    skip_whitespace();
    if (peek() == '}') {
        ++pos_;
        return {};
    }
    for (;;) {
        skip_whitespace();
        const auto q = peek();
        if (!q) return std::unexpected(error_here("EOF while parsing an object"));
        if (*q != '"') return std::unexpected(error_at_next("key must be a string"));
        TAVRO_ASSIGN_OR_RETURN(std::string key, read_string());
        skip_whitespace();
        const auto colon = peek();
        if (!colon) return std::unexpected(error_here("EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(error_at_next("expected `:`"));
        ++pos_;
        // A callback failure ends the object read and is returned unchanged.
        TAVRO_TRY(on_member(std::move(key)));
        skip_whitespace();
        const auto c = peek();
        if (!c) return std::unexpected(error_here("EOF while parsing an object"));
        if (*c == '}') {
            ++pos_;
            return {};
        }
        if (*c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
        ++pos_;
        skip_whitespace();
        // "{\"a\":1,}" is refused at the '}'.
        if (peek() == '}') return std::unexpected(error_at_next("trailing comma"));
    }
}

Result<JsonValue> JsonReader::read_value(int depth) {
    skip_whitespace();
    const auto c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    switch (*c) {
        case '{': {
            JsonValue v;
            v.kind = JsonValue::Kind::Object;
            // Members are appended in text order, repeats included, so find_last can pick the
            // final one.
            TAVRO_TRY(read_object(depth, [&](std::string key) -> Status {
                TAVRO_ASSIGN_OR_RETURN(JsonValue member, read_value(depth + 1));
                v.members.push_back(JsonMember{std::move(key), std::move(member)});
                return {};
            }));
            return v;
        }
        case '[':
            return read_array(depth);
        case '"': {
            JsonValue v;
            v.kind = JsonValue::Kind::String;
            TAVRO_ASSIGN_OR_RETURN(v.text, read_string());
            return v;
        }
        case 't': {
            JsonValue v;
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            return read_literal("true", std::move(v));
        }
        case 'f': {
            JsonValue v;
            v.kind = JsonValue::Kind::Bool;
            return read_literal("false", std::move(v));
        }
        case 'n':
            // A default JsonValue is Null.
            return read_literal("null", JsonValue{});
        default:
            // Here the first byte is '-' or a digit, as read_number requires.
            if (*c == '-' || is_digit(*c)) return read_number();
            return std::unexpected(error_at_next("expected value"));
    }
}

Result<JsonValue> parse_json(std::string_view text) {
    JsonReader reader(text);
    TAVRO_ASSIGN_OR_RETURN(JsonValue value, reader.read_value(0));
    reader.skip_whitespace();
    if (!reader.at_end()) return std::unexpected(reader.error_at_next("trailing characters"));
    return value;
}

}  // namespace tavro::helper_protocol
