/*
 * Parses command-line numbers strictly and turns seconds into a rounded duration. parse_unsigned
 * checks digit by digit with an overflow guard against a bit width. parse_float accepts only its
 * own decimal grammar or the infinity and NaN words before handing the digits to from_chars.
 * seconds_to_duration splits the double exactly and scales it in 128-bit arithmetic.
 */
#include "helper/strict_number.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tavro::helper {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// lower must already be lowercase; only ASCII A to Z in text are folded, so "InF" matches "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// digits [ '.' digits ] [ ('e' | 'E') [sign] digits ], with at least one
// mantissa digit and at least one exponent digit when there is an exponent.
bool is_decimal_float(std::string_view t) {
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    // Rejects texts such as "." and "e5" that have no mantissa digit, while "5." and ".5" pass.
    if (mantissa_digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // Trailing characters, as in "1.5x", fail here.
    return i == t.size();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits) {
    // A lone '+' leaves the text empty and is rejected by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const std::uint64_t max =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit exceeds max exactly when value > (max - digit) / 10, so the check
        // runs before the multiply can wrap. With bits 8, value 25 and digit 6: (255 - 6) / 10 =
        // 24, and 25 > 24 rejects 256.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is stripped before the word checks, so "-inf" and "+nan" are accepted.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double magnitude = 0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(text, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_float(text)) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                               std::chars_format::general);
        // For example, "1e400" reports out of range and strtod turns it into infinity, while
        // "1e-400" becomes a tiny value or zero.
        if (ec == std::errc::result_out_of_range || end != text.data() + text.size()) {
            // strtod gives the overflow as infinity and the underflow as the
            // nearest tiny value or zero; the grammar above is all it sees.
            const std::string copy(text);
            magnitude = std::strtod(copy.c_str(), nullptr);
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

std::optional<LongDuration> seconds_to_duration(double seconds) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // !(seconds > 0) also rejects NaN, since every comparison with NaN is false.
    if (!(seconds > 0) || !std::isfinite(seconds) || seconds >= kTwoTo64) return std::nullopt;
    // seconds = mantissa * 2^exponent exactly, with a 53-bit integer mantissa;
    // the nanosecond count is then exact in 128 bits before rounding.
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);
    // frexp gives a fraction in [0.5, 1), so scaling by 2^53 gives an exact integer mantissa. For
    // 1.5 s: fraction 0.75, exponent 1, mantissa 0.75 * 2^53, exponent -52, and the shift gives
    // 1500000000 ns.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    __extension__ typedef unsigned __int128 U128;
    const U128 scaled = static_cast<U128>(mantissa) * 1'000'000'000u;
    U128 ns = 0;
    if (exponent >= 0) {
        ns = scaled << exponent;  // below 2^64 s, so below 2^94 ns
    } else {
        const int shift = -exponent;
        // The scaled mantissa is below 2^83, so any shift of 84 or more rounds to zero; shifts of
        // 120 and up leave ns at 0 directly.
        if (shift < 120) {
            ns = scaled >> shift;
            const U128 rest = scaled & ((U128{1} << shift) - 1);
            const U128 half = U128{1} << (shift - 1);
            // Round half to even: a rest above half rounds up, and exactly half rounds up only
            // when ns is odd, so 2.5 ns gives 2 and 3.5 ns gives 4.
            if (rest > half || (rest == half && (ns & 1) != 0)) ++ns;
        }
    }
    // The total below 2^94 ns splits into whole seconds, which fit in 64 bits since seconds is
    // below 2^64, and a remainder below 10^9.
    return LongDuration{static_cast<std::uint64_t>(ns / 1'000'000'000u),
                        static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

}  // namespace tavro::helper
