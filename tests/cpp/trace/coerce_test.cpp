/*
 * Table tests for three coercions: coerce_numeric_to_value turns an integer or float into a target
 * DataType under a strict flag, coerce_key_to_value does the same for value-table keys, and
 * type_value_table_key retypes a CellValue key. Each row names either the expected cell or the
 * exact error text. check() compares the returned Result against that row, so the messages are
 * part of what is tested. The rows trace range and sign checks, truncation and saturation of
 * floats, and rounding into Float32.
 */
#include "trace/coerce.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace tavro::trace {
namespace {

using I = std::int64_t;
using U = std::uint64_t;
// Limits used both as inputs and as expected values in the tables below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr I kI64Min = std::numeric_limits<I>::min();
constexpr I kI64Max = std::numeric_limits<I>::max();
constexpr U kU64Max = std::numeric_limits<U>::max();

// Either the expected cell or the expected message.
struct Expect {
    // Holds a CellValue when success is expected and the message when failure is expected. The
    // implicit constructors let a table row write either a CellValue or a string literal.
    std::variant<CellValue, std::string> want;
    Expect(CellValue v) : want(std::move(v)) {}                  // NOLINT
    Expect(const char* message) : want(std::string(message)) {}  // NOLINT
};

// On an expected cell, asserts success and then compares. On an expected message, asserts failure
// and compares the to_string text exactly. An ASSERT here returns only from check, so the test's
// loop still runs the remaining rows.
void check(const Result<CellValue>& got, const Expect& expect) {
    if (const auto* cell = std::get_if<CellValue>(&expect.want)) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        // type() is empty when the result is a null cell, hence the "null" fallback in the
        // message.
        EXPECT_EQ(*got, *cell) << fmt::format("got {} ({}), want {}", *got,
                                              got->type() ? got->type()->name() : "null", *cell);
    } else {
        ASSERT_FALSE(got.has_value()) << fmt::format("got {}", *got);
        EXPECT_EQ(got.error().to_string(), std::get<std::string>(expect.want));
    }
}

// value is a NumericValue holding an I, a U or a double. what labels the row through SCOPED_TRACE.
struct NumericCase {
    const char* what;
    NumericValue value;
    DataType type;
    bool strict;
    Expect expect;
};

TEST(CoerceNumericToValue, Cases) {
    // Integers are range-checked against the target type. An unsigned value above the int64
    // maximum is refused with the 64-bit message before any narrower check. Non-strict floats
    // truncate toward zero, so 2.9 gives 2 and -2.9 gives -2. Strict mode refuses any float for an
    // integer type, and it is checked before NaN. A finite float past the 64-bit range is clamped
    // to the int64 or uint64 limit first and then range-checked, so 1e300 to Int8 reports
    // 9223372036854775807.
    const NumericCase cases[] = {
        // Signed path and ranges.
        {"int to Int8", I{-128}, DataType::Int8, true, CellValue::int8(-128)},
        {"int above Int8", I{128}, DataType::Int8, true, "value 128 out of range for Int8"},
        {"int below Int16", I{-32769}, DataType::Int16, true,
         "value -32769 out of range for Int16"},
        {"int at Int32 max", I{2147483647}, DataType::Int32, true, CellValue::int32(2147483647)},
        {"int above Int32", I{2147483648}, DataType::Int32, true,
         "value 2147483648 out of range for Int32"},
        {"int64 min to Int64", kI64Min, DataType::Int64, true, CellValue::int64(kI64Min)},
        {"uint above i64", U{9223372036854775808u}, DataType::Int64, true,
         "value 9223372036854775808 is out of range for 64-bit signed integer"},
        {"uint i64 max", U{9223372036854775807u}, DataType::Int64, true, CellValue::int64(kI64Max)},
        {"uint to Int8", U{7}, DataType::Int8, true, CellValue::int8(7)},
        // Unsigned path and ranges.
        {"int 300 to UInt8", I{300}, DataType::UInt8, true, "value 300 out of range for UInt8"},
        {"int -1 to UInt16", I{-1}, DataType::UInt16, true,
         "cannot convert negative value -1 to unsigned integer"},
        {"uint at UInt16 max", U{65535}, DataType::UInt16, true, CellValue::uint16(65535)},
        {"uint above UInt32", U{4294967296u}, DataType::UInt32, true,
         "value 4294967296 out of range for UInt32"},
        {"uint max to UInt64", kU64Max, DataType::UInt64, true, CellValue::uint64(kU64Max)},
        // Floats to integers.
        {"2.9 to Int32", 2.9, DataType::Int32, false, CellValue::int32(2)},
        {"-2.9 to Int32", -2.9, DataType::Int32, false, CellValue::int32(-2)},
        {"2.9 strict", 2.9, DataType::Int32, true,
         "strict mode: cannot convert float to integer type"},
        {"-2.9 strict unsigned", -2.9, DataType::UInt8, true,
         "strict mode: cannot convert float to integer type"},
        {"NaN strict reports strict first", kNaN, DataType::Int8, true,
         "strict mode: cannot convert float to integer type"},
        {"NaN", kNaN, DataType::Int64, false, "value NaN cannot be converted to integer"},
        {"inf", kInf, DataType::Int64, false, "value inf cannot be converted to integer"},
        {"-inf unsigned", -kInf, DataType::UInt64, false,
         "value -inf cannot be converted to integer"},
        {"negative float unsigned", -0.5, DataType::UInt8, false,
         "cannot convert negative value -0.5 to unsigned integer"},
        {"negative zero unsigned", -0.0, DataType::UInt8, false, CellValue::uint8(0)},
        // Saturation at the 64-bit range, then the type's range check.
        {"1e300 saturates Int64", 1e300, DataType::Int64, false, CellValue::int64(kI64Max)},
        {"-1e300 saturates Int64", -1e300, DataType::Int64, false, CellValue::int64(kI64Min)},
        {"2^63 saturates Int64", 0x1p63, DataType::Int64, false, CellValue::int64(kI64Max)},
        {"-2^63 is exact", -0x1p63, DataType::Int64, false, CellValue::int64(kI64Min)},
        {"1e300 saturates UInt64", 1e300, DataType::UInt64, false, CellValue::uint64(kU64Max)},
        {"2^64 saturates UInt64", 0x1p64, DataType::UInt64, false, CellValue::uint64(kU64Max)},
        {"1e300 to Int8 reports the saturated value", 1e300, DataType::Int8, false,
         "value 9223372036854775807 out of range for Int8"},
        {"1e20 to UInt32", 1e20, DataType::UInt32, false,
         "value 18446744073709551615 out of range for UInt32"},
        {"float to timestamp", 1.5e9, DataType::TimestampNs, false,
         CellValue::timestamp_ns(1500000000)},
        {"int to timestamp", I{-5}, DataType::TimestampNs, true, CellValue::timestamp_ns(-5)},
        {"uint above i64 to timestamp", kU64Max, DataType::TimestampNs, true,
         "value 18446744073709551615 is out of range for 64-bit signed integer"},
        // Floats.
        {"int to Float64", I{-3}, DataType::Float64, true, CellValue::float64(-3.0)},
        {"uint max to Float64 rounds", kU64Max, DataType::Float64, true,
         CellValue::float64(0x1p64)},
        {"float strict to Float32", 0.1, DataType::Float32, true, CellValue::float32(0.1f)},
        {"1e300 to Float32 is inf", 1e300, DataType::Float32, false,
         CellValue::float32(std::numeric_limits<float>::infinity())},
        {"-1e300 to Float32 is -inf", -1e300, DataType::Float32, false,
         CellValue::float32(-std::numeric_limits<float>::infinity())},
        {"just past FLT_MAX rounds down", 3.4028235e38, DataType::Float32, false,
         CellValue::float32(std::numeric_limits<float>::max())},
        {"at the overflow midpoint rounds to inf", 0x1p128 - 0x1p103, DataType::Float32, false,
         CellValue::float32(std::numeric_limits<float>::infinity())},
        {"uint max to Float32", kU64Max, DataType::Float32, true, CellValue::float32(0x1p64f)},
        // Non-numeric targets.
        {"to String", I{1}, DataType::String, false, "cannot coerce numeric value to String"},
        {"to Binary", 1.0, DataType::Binary, false, "cannot coerce numeric value to Binary"},
        {"to Boolean", U{1}, DataType::Boolean, true, "cannot coerce numeric value to Boolean"},
    };
    // Each row runs independently; SCOPED_TRACE adds the row's label to any failure inside check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(coerce_numeric_to_value(c.value, c.type, c.strict), c.expect);
    }
}

// NaN into Float32 must stay NaN. It is checked on the raw float with isnan, since a float NaN
// never compares equal to itself.
TEST(CoerceNumericToValue, NaNToFloat32StaysNaN) {
    const auto r = coerce_numeric_to_value(kNaN, DataType::Float32, true);
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(r->get_if<float>(), nullptr);
    EXPECT_TRUE(std::isnan(*r->get_if<float>()));
}

TEST(CoerceKeyToValue, Cases) {
    const NumericCase cases[] = {
        {"3.0 keys UInt8 as 3", 3.0, DataType::UInt8, true, CellValue::uint8(3)},
        {"-3.0 keys Int16", -3.0, DataType::Int16, true, CellValue::int16(-3)},
        {"3.5 is not exact", 3.5, DataType::UInt8, true,
         "value table key 3.5 is not an exact integer, so it cannot key a UInt8 field"},
        {"300.0 still range checked", 300.0, DataType::UInt8, true,
         "value 300 out of range for UInt8"},
        {"-1.0 to unsigned", -1.0, DataType::UInt8, true,
         "cannot convert negative value -1 to unsigned integer"},
        {"inf is not exact", kInf, DataType::Int64, true,
         "value table key inf is not an exact integer, so it cannot key a Int64 field"},
        {"NaN for an integer field", kNaN, DataType::Int8, true,
         "value table key NaN is not an exact integer, so it cannot key a Int8 field"},
        {"2^64 is past every integer", 0x1p64, DataType::UInt64, true,
         "value table key 1.8446744073709552e+19 is not an exact integer, so it cannot key a "
         "UInt64 field"},
        {"2^63 keys UInt64", 0x1p63, DataType::UInt64, true,
         CellValue::uint64(9223372036854775808u)},
        {"-2^63 keys Int64", -0x1p63, DataType::Int64, true, CellValue::int64(kI64Min)},
        {"NaN for Float64", kNaN, DataType::Float64, true,
         "value table key NaN cannot key a Float64 field"},
        {"NaN for Float32", kNaN, DataType::Float32, true,
         "value table key NaN cannot key a Float32 field"},
        {"-0.0 for Float64 is +0.0", -0.0, DataType::Float64, true, CellValue::float64(0.0)},
        {"-0.0 for Float32 is +0.0", -0.0, DataType::Float32, true, CellValue::float32(0.0f)},
        {"2.5 keys Float64", 2.5, DataType::Float64, true, CellValue::float64(2.5)},
        {"integral float for String", 1.0, DataType::String, true,
         "cannot coerce numeric value to String"},
        {"int strict", I{6}, DataType::UInt8, true, CellValue::uint8(6)},
        {"int out of range", I{300}, DataType::UInt8, true, "value 300 out of range for UInt8"},
    };
    // Every key is coerced with no strict flag; the strict column of these rows is not read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(coerce_key_to_value(c.value, c.type), c.expect);
    }
    // Both zeros key the same entry (the total order tells -0.0 from +0.0).
    EXPECT_EQ(*coerce_key_to_value(-0.0, DataType::Float64),
              *coerce_key_to_value(0.0, DataType::Float64));
}

// Text keys only a String field, and booleans key only a Boolean field. Numeric cells go through
// numeric coercion, so a UInt8 for String gets the numeric message, and a Float32 0.1 widens to
// the double nearest 0.1f. Null is refused for every field type, and binary is refused even for
// Binary. Refusals quote the key in its display form: NULL, true, 01ff.
TEST(TypeValueTableKey, Cases) {
    struct Case {
        const char* what;
        CellValue key;
        DataType type;
        Expect expect;
    };
    const Case cases[] = {
        {"text for String", CellValue::utf8("tcp"), DataType::String, CellValue::utf8("tcp")},
        {"text for UInt8", CellValue::utf8("tcp"), DataType::UInt8,
         "key tcp cannot key a UInt8 field"},
        {"UInt8 for String", CellValue::uint8(6), DataType::String,
         "cannot coerce numeric value to String"},
        {"UInt16 6 for UInt8", CellValue::uint16(6), DataType::UInt8, CellValue::uint8(6)},
        {"Int64 for UInt8", CellValue::int64(17), DataType::UInt8, CellValue::uint8(17)},
        {"Int64 300 for UInt8", CellValue::int64(300), DataType::UInt8,
         "value 300 out of range for UInt8"},
        {"Int64 -1 for UInt32", CellValue::int64(-1), DataType::UInt32,
         "cannot convert negative value -1 to unsigned integer"},
        {"Int8 for Int64", CellValue::int8(-7), DataType::Int64, CellValue::int64(-7)},
        {"timestamp gives Int", CellValue::timestamp_ns(-9), DataType::Int32, CellValue::int32(-9)},
        {"Float32 3.0 for UInt8", CellValue::float32(3.0f), DataType::UInt8, CellValue::uint8(3)},
        {"Float32 0.1 widened exactly", CellValue::float32(0.1f), DataType::Float64,
         CellValue::float64(static_cast<double>(0.1f))},
        {"Float64 3.5 for Int8", CellValue::float64(3.5), DataType::Int8,
         "value table key 3.5 is not an exact integer, so it cannot key a Int8 field"},
        {"boolean for Boolean", CellValue::boolean(false), DataType::Boolean,
         CellValue::boolean(false)},
        {"boolean for UInt8", CellValue::boolean(true), DataType::UInt8,
         "key true cannot key a UInt8 field"},
        {"UInt8 for Boolean", CellValue::uint8(1), DataType::Boolean,
         "cannot coerce numeric value to Boolean"},
        {"null", CellValue::null(), DataType::UInt8, "key NULL cannot key a UInt8 field"},
        {"null for String", CellValue::null(), DataType::String,
         "key NULL cannot key a String field"},
        {"binary for Binary", CellValue::binary(std::string("\x01\xff", 2)), DataType::Binary,
         "key 01ff cannot key a Binary field"},
    };
    // type_value_table_key takes the key as a CellValue, so each row feeds a typed cell rather
    // than a raw number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(type_value_table_key(c.key, c.type), c.expect);
    }
}

}  // namespace
}  // namespace tavro::trace
