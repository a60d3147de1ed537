/*
 * Converts numbers and value-table keys into typed cells. Every path ends in
 * coerce_numeric_to_value, which dispatches on the data type and calls to_number: integer targets
 * pass through a 64-bit signed or unsigned value that is then range-checked, float targets through
 * a double. Strict mode rejects any double bound for an integer type. Keys add their own rules: a
 * double key must be a whole number for integer fields and not a NaN for float fields.
 */
#include "trace/coerce.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/number_text.hpp"
#include "trace/type_traits.hpp"

namespace tavro::trace {

namespace {

constexpr std::string_view kStrictFloat = "strict mode: cannot convert float to integer type";

// Truncation toward zero, saturated by hand: casting a double outside the
// target range is undefined behaviour in C++. `f` must be finite.
std::int64_t saturating_trunc_i64(double f) {
    // 2^63 is exact in a double while INT64_MAX is not, so anything from 2^63 up saturates, and
    // -2^63 itself still casts exactly; 1e19 gives INT64_MAX, -3.7 gives -3.
    if (f >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

std::uint64_t saturating_trunc_u64(double f) {
    if (f >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    // Values in (-1, 0) truncate to 0, which is a defined cast, so only -1 and below need the
    // clamp.
    if (f <= -1.0) return 0;
    return static_cast<std::uint64_t>(f);
}

// Round-to-nearest narrowing to single precision. Past the largest float a
// plain cast is undefined behaviour, so the IEEE result is chosen by hand:
// anything from the midpoint between FLT_MAX and 2^128 on becomes infinity.
float round_to_f32(double d) {
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    if (std::isnan(d) || std::fabs(d) <= kFloatMax) return static_cast<float>(d);
    // FLT_MAX is 2^128 - 2^104, so the midpoint is 2^128 - 2^103; a tie rounds to even, and
    // FLT_MAX's all-ones mantissa is odd, so the tie itself goes to infinity, hence >=.
    constexpr double kOverflow = 0x1p128 - 0x1p103;
    const float magnitude = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                      : std::numeric_limits<float>::max();
    return std::signbit(d) ? -magnitude : magnitude;
}

Result<std::int64_t> to_signed(NumericValue value, bool strict) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            // 2^63 and above have no int64 form: 9223372036854775808 fails.
            return failf("value {} is out of range for 64-bit signed integer", *u);
        }
        return static_cast<std::int64_t>(*u);
    }
    const double f = std::get<double>(value);
    // Strict mode rejects every double before examining it, even 3.0 or a NaN.
    if (strict) return fail(std::string(kStrictFloat));
    if (!std::isfinite(f)) return failf("value {} cannot be converted to integer", float_text(f));
    return saturating_trunc_i64(f);
}

Result<std::uint64_t> to_unsigned(NumericValue value, bool strict) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i < 0) return failf("cannot convert negative value {} to unsigned integer", *i);
        return static_cast<std::uint64_t>(*i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u;
    const double f = std::get<double>(value);
    if (strict) return fail(std::string(kStrictFloat));
    if (!std::isfinite(f)) return failf("value {} cannot be converted to integer", float_text(f));
    // -0.0 is not below zero, so it passes and yields 0, while -0.5 fails.
    if (f < 0) return failf("cannot convert negative value {} to unsigned integer", float_text(f));
    return saturating_trunc_u64(f);
}

double to_f64(NumericValue value) {
    // uint64 values above 2^53 round to the nearest double.
    return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

// The value of type N that `value` converts to, or why it does not.
template <typename N>
Result<N> to_number(NumericValue value, DataType type, bool strict) {
    // Float targets never fail, so strict has no effect on them.
    if constexpr (std::is_floating_point_v<N>) {
        if constexpr (std::is_same_v<N, float>) {
            return round_to_f32(to_f64(value));
        } else {
            return to_f64(value);
        }
    } else if constexpr (std::is_signed_v<N>) {
        TAVRO_ASSIGN_OR_RETURN(const std::int64_t v, to_signed(value, strict));
        // Narrower types range-check the 64-bit result: non-strict 1e30 for int16 saturates to
        // INT64_MAX and then fails here, so saturation reaches callers only for 64-bit targets;
        // 300 for uint8 fails likewise.
        if constexpr (sizeof(N) < sizeof v) {
            if (v < std::numeric_limits<N>::min() || v > std::numeric_limits<N>::max()) {
                return failf("value {} out of range for {}", v, type);
            }
        }
        return static_cast<N>(v);
    } else {
        TAVRO_ASSIGN_OR_RETURN(const std::uint64_t v, to_unsigned(value, strict));
        if constexpr (sizeof(N) < sizeof v) {
            if (v > std::numeric_limits<N>::max())
                return failf("value {} out of range for {}", v, type);
        }
        return static_cast<N>(v);
    }
}

}  // namespace

Result<CellValue> coerce_numeric_to_value(NumericValue value, DataType type, bool strict) {
    return visit_type(type, [&](auto tag) -> Result<CellValue> {
        using Traits = typename decltype(tag)::Traits;
        using N = typename Traits::Number;
        // A type whose traits have no Number accepts no numeric value at all.
        if constexpr (std::is_void_v<N>) {
            return failf("cannot coerce numeric value to {}", type);
        } else {
            TAVRO_ASSIGN_OR_RETURN(const N v, to_number<N>(value, type, strict));
            return CellValue(std::in_place_type<typename Traits::Value>, typename Traits::Value{v});
        }
    });
}

Result<CellValue> coerce_key_to_value(NumericValue value, DataType type) {
    const auto* fp = std::get_if<double>(&value);
    // Integer keys take the strict path directly; no double reaches strict mode below, since it
    // goes either to a float target or through an exact integer first.
    if (fp == nullptr) return coerce_numeric_to_value(value, type, true);
    double f = *fp;
    if (type == DataType::Float32 || type == DataType::Float64) {
        if (std::isnan(f)) return failf("value table key NaN cannot key a {} field", type);
        if (f == 0.0) f = 0.0;  // -0.0 and 0.0 key the same entry
        return coerce_numeric_to_value(f, type, true);
    }
    // A whole, finite double becomes the integer it equals, then is range-checked for the field:
    // 3.0 for Int8 yields 3, while 2.5 or 2^64 fail.
    if (std::isfinite(f) && std::trunc(f) == f) {
        // Exact only inside the 64-bit ranges: [-2^63, 0) and [0, 2^64).
        if (f < 0 && f >= -0x1p63)
            return coerce_numeric_to_value(static_cast<std::int64_t>(f), type, true);
        if (f >= 0 && f < 0x1p64)
            return coerce_numeric_to_value(static_cast<std::uint64_t>(f), type, true);
    }
    return failf("value table key {} is not an exact integer, so it cannot key a {} field",
                 float_text(f), type);
}

Result<CellValue> type_value_table_key(const CellValue& key, DataType type) {
    // A String field accepts a text key as a fresh copy; a Boolean field returns a bool key
    // unchanged.
    if (type == DataType::String) {
        if (const auto* text = key.get_if<CellValue::Text>()) return CellValue::utf8(*text);
    }
    if (type == DataType::Boolean && key.get_if<bool>() != nullptr) return key;

    // Other keys become a number: timestamps give their nanoseconds, floats a double, integers are
    // widened to 64 bits by signedness; bools, text, bytes and nulls give none.
    const std::optional<NumericValue> numeric = std::visit(
        [](const auto& x) -> std::optional<NumericValue> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, CellValue::Timestamp>) {
                return NumericValue(x.ns);
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::nullopt;
            } else if constexpr (std::is_floating_point_v<T>) {
                return NumericValue(static_cast<double>(x));
            } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                return NumericValue(static_cast<std::int64_t>(x));
            } else if constexpr (std::is_integral_v<T>) {
                return NumericValue(static_cast<std::uint64_t>(x));
            } else {
                return std::nullopt;
            }
        },
        key.storage());
    // An int8 key 5 becomes int64 5 and takes the strict numeric path; a text key for a Boolean
    // field yields no number and fails below.
    if (numeric) return coerce_key_to_value(*numeric, type);
    return failf("key {} cannot key a {} field", key, type);
}

}  // namespace tavro::trace
