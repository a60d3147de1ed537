#include "trace/cell_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tavro::trace {
namespace {

TEST(CellValue, TypeFollowsTheFactory) {
    const std::pair<CellValue, DataType> cases[] = {
        {CellValue::int8(1), DataType::Int8},
        {CellValue::int16(1), DataType::Int16},
        {CellValue::int32(1), DataType::Int32},
        {CellValue::int64(1), DataType::Int64},
        {CellValue::uint8(1), DataType::UInt8},
        {CellValue::uint16(1), DataType::UInt16},
        {CellValue::uint32(1), DataType::UInt32},
        {CellValue::uint64(1), DataType::UInt64},
        {CellValue::float32(1), DataType::Float32},
        {CellValue::float64(1), DataType::Float64},
        {CellValue::timestamp_ns(1), DataType::TimestampNs},
        {CellValue::binary("x"), DataType::Binary},
        {CellValue::utf8("x"), DataType::String},
        {CellValue::boolean(true), DataType::Boolean},
    };
    for (const auto& [cell, type] : cases) {
        EXPECT_EQ(cell.type(), type) << type.name();
        EXPECT_TRUE(cell.has_type(type)) << type.name();
        EXPECT_FALSE(cell.is_null());
    }
    EXPECT_TRUE(CellValue().is_null());
    EXPECT_EQ(CellValue().type(), std::nullopt);
    EXPECT_FALSE(CellValue::uint16(6).has_type(DataType::UInt8));
}

TEST(CellValue, MovingTextKeepsItsStorage) {
    std::string text(1000, 'x');
    const char* data = text.data();
    CellValue cell = CellValue::utf8(std::move(text));
    CellValue moved = std::move(cell);
    ASSERT_NE(moved.get_if<std::string>(), nullptr);
    EXPECT_EQ(moved.get_if<std::string>()->data(), data);

    std::string bytes(1000, '\0');
    const char* bdata = bytes.data();
    CellValue bin = CellValue::binary(std::move(bytes));
    ASSERT_NE(bin.get_if<CellValue::Bytes>(), nullptr);
    EXPECT_EQ(bin.get_if<CellValue::Bytes>()->data.data(), bdata);
}

TEST(CellValue, TotalOrderMakesAUsableMapKey) {
    std::map<CellValue, int> m;
    m[CellValue::uint8(6)] = 1;
    m[CellValue::uint16(6)] = 2;  // another kind: another key
    m[CellValue::float64(0.0)] = 3;
    m[CellValue::float64(-0.0)] = 4;
    m[CellValue::float64(std::nan(""))] = 5;
    m[CellValue::float64(std::nan(""))] = 6;  // the same NaN: the same key
    m[CellValue::utf8("a")] = 7;
    m[CellValue::null()] = 8;
    EXPECT_EQ(m.size(), 7u);
    EXPECT_EQ(m.at(CellValue::uint8(6)), 1);
    EXPECT_EQ(m.at(CellValue::float64(std::nan(""))), 6);
    EXPECT_LT(CellValue::uint8(5), CellValue::uint8(6));
    EXPECT_LT(CellValue::null(), CellValue::int8(-128));
    EXPECT_NE(CellValue::binary("a"), CellValue::utf8("a"));
}

TEST(CellValue, DisplayForm) {
    const std::pair<CellValue, const char*> cases[] = {
        {CellValue::null(), "NULL"},
        {CellValue::int8(-1), "-1"},
        {CellValue::uint8(255), "255"},
        {CellValue::uint64(18446744073709551615u), "18446744073709551615"},
        {CellValue::float32(0.1f), "0.1"},
        {CellValue::float64(2.5), "2.5"},
        {CellValue::float64(3.0), "3"},
        {CellValue::float64(std::nan("")), "NaN"},
        {CellValue::timestamp_ns(-5), "-5"},
        {CellValue::binary(std::string("\x00\xab", 2)), "00ab"},
        {CellValue::utf8("tcp"), "tcp"},
        {CellValue::boolean(false), "false"},
    };
    for (const auto& [cell, text] : cases) EXPECT_EQ(fmt::format("{}", cell), text);
}

}  // namespace
}  // namespace tavro::trace
