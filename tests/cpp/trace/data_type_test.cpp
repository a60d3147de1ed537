/*
 * Checks that each trace DataType keeps one fixed mapping in every direction: its numeric value, a
 * wire value one above it, and its name both from name() and through fmt. It also checks an Arrow
 * type going out and coming back. A table of fourteen cases drives the first test. The other two
 * tests pin down which Arrow types from_arrow accepts: for timestamps only the nanosecond unit
 * matters, and each nearby or nested Arrow type listed is refused.
 */
#include "trace/data_type.hpp"

#include <arrow/type.h>
#include <gtest/gtest.h>

namespace tavro::trace {
namespace {

TEST(DataType, ArrowMappingBothWays) {
    // One table row holds the enum constant, its expected value(), the name shared by name() and
    // fmt, and the Arrow type it must map to.
    struct Case {
        DataType type;
        std::uint8_t value;
        const char* name;
        std::shared_ptr<arrow::DataType> arrow;
    };
    const Case cases[] = {
        {DataType::Int8, 0, "Int8", arrow::int8()},
        {DataType::Int16, 1, "Int16", arrow::int16()},
        {DataType::Int32, 2, "Int32", arrow::int32()},
        {DataType::Int64, 3, "Int64", arrow::int64()},
        {DataType::UInt8, 4, "UInt8", arrow::uint8()},
        {DataType::UInt16, 5, "UInt16", arrow::uint16()},
        {DataType::UInt32, 6, "UInt32", arrow::uint32()},
        {DataType::UInt64, 7, "UInt64", arrow::uint64()},
        {DataType::Float32, 8, "Float32", arrow::float32()},
        {DataType::Float64, 9, "Float64", arrow::float64()},
        {DataType::TimestampNs, 10, "TimestampNs", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")},
        {DataType::Binary, 11, "Binary", arrow::binary()},
        {DataType::String, 12, "String", arrow::utf8()},
        {DataType::Boolean, 13, "Boolean", arrow::boolean()},
    };
    // SCOPED_TRACE tags any failure with the case name. Each row is checked both ways: to_arrow
    // must equal the row's Arrow type, and from_arrow and from_value must lead back to the same
    // constant. For example, Int32 has value 2 and wire value 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type.value(), c.value);
        EXPECT_EQ(c.type.wire_value(), c.value + 1u);
        EXPECT_EQ(c.type.name(), c.name);
        EXPECT_EQ(fmt::format("{}", c.type), c.name);
        EXPECT_TRUE(c.type.to_arrow()->Equals(*c.arrow)) << c.type.to_arrow()->ToString();
        EXPECT_EQ(DataType::from_arrow(*c.arrow), c.type);
        EXPECT_EQ(DataType::from_value(c.value), c.type);
    }
    // 14 is one past the last value in the table, so the lookup gives no type rather than wrapping
    // or clamping.
    EXPECT_EQ(DataType::from_value(14), std::nullopt);
}

// to_arrow always yields the UTC zone (see the table above), but the reverse mapping ignores the
// zone: no zone and a different zone both give TimestampNs.
TEST(DataType, FromArrowAcceptsNanosecondTimestampsInAnyZone) {
    EXPECT_EQ(DataType::from_arrow(*arrow::timestamp(arrow::TimeUnit::NANO)),
              DataType::TimestampNs);
    EXPECT_EQ(DataType::from_arrow(*arrow::timestamp(arrow::TimeUnit::NANO, "Europe/Paris")),
              DataType::TimestampNs);
}

// These are near misses: other timestamp units (even with UTC), large and view variants of binary
// and string, fixed-size binary, half floats, dates, times, durations, intervals, and nested,
// dictionary and decimal types. Each must give nullopt, and a failure prints the refused type.
TEST(DataType, FromArrowRefusesEveryOtherType) {
    const std::shared_ptr<arrow::DataType> others[] = {
        arrow::null(),
        arrow::float16(),
        arrow::date32(),
        arrow::date64(),
        arrow::time32(arrow::TimeUnit::MILLI),
        arrow::time64(arrow::TimeUnit::NANO),
        arrow::duration(arrow::TimeUnit::NANO),
        arrow::month_interval(),
        arrow::timestamp(arrow::TimeUnit::SECOND),
        arrow::timestamp(arrow::TimeUnit::MILLI),
        arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
        arrow::fixed_size_binary(4),
        arrow::large_binary(),
        arrow::binary_view(),
        arrow::large_utf8(),
        arrow::utf8_view(),
        arrow::list(arrow::int8()),
        arrow::struct_({arrow::field("a", arrow::int8())}),
        arrow::map(arrow::utf8(), arrow::int8()),
        arrow::dictionary(arrow::int8(), arrow::utf8()),
        arrow::decimal128(10, 2),
    };
    for (const auto& t : others) EXPECT_EQ(DataType::from_arrow(*t), std::nullopt) << t->ToString();
}

}  // namespace
}  // namespace tavro::trace
