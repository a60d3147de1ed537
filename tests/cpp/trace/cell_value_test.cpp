/*
 * Tests for CellValue, a cell that holds one typed value or null. Each factory must give the
 * matching DataType. Text must keep its characters through copies, moves and assignments on both
 * sides of the inline limit of Text. The ordering must be total and byte-wise, so cells can key a
 * std::map. A last table fixes the text that fmt prints for each kind. Each test builds cells only
 * through the static factories, and no state is shared between tests.
 */
#include "trace/cell_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tavro::trace {
namespace {

// type() and has_type() must agree with the listed DataType for every factory. The type name goes
// into each failure message, so a failing row can be told apart.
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
    // A default-built cell is null and has no type, so type() gives nullopt rather than any
    // DataType.
    EXPECT_TRUE(CellValue().is_null());
    EXPECT_EQ(CellValue().type(), std::nullopt);
    // has_type compares the exact kind, not whether the value would fit: a UInt16 holding 6 is not
    // a UInt8.
    EXPECT_FALSE(CellValue::uint16(6).has_type(DataType::UInt8));
}

TEST(CellValue, MovingTextKeepsItsStorage) {
    // 1000 characters puts the text on the heap. The data pointer is kept so the test can check
    // that the move hands that buffer over instead of copying it.
    CellValue cell = CellValue::utf8(std::string(1000, 'x'));
    const char* data = cell.get_if<CellValue::Text>()->data();
    CellValue moved = std::move(cell);
    ASSERT_NE(moved.get_if<CellValue::Text>(), nullptr);
    EXPECT_EQ(moved.get_if<CellValue::Text>()->data(), data);
    EXPECT_EQ(*moved.get_if<CellValue::Text>(), std::string(1000, 'x'));

    // The string is moved into binary(), and the Bytes data must sit at the string's old buffer,
    // so the factory must pass its argument on by move.
    std::string bytes(1000, '\0');
    const char* bdata = bytes.data();
    CellValue bin = CellValue::binary(std::move(bytes));
    ASSERT_NE(bin.get_if<CellValue::Bytes>(), nullptr);
    EXPECT_EQ(bin.get_if<CellValue::Bytes>()->data.data(), bdata);
}

// Text keeps up to kInline bytes inside the cell and longer text on the
// heap; every copy and move must keep the characters, across that edge too.
TEST(CellValue, TextKeepsItsCharactersAcrossCopiesAndMoves) {
    using Text = CellValue::Text;
    // Sizes sit one below, at and one above kInline, plus empty and long, so every copy and move
    // path crosses the edge in both directions.
    const std::size_t sizes[] = {0,   1, 17, Text::kInline - 1, Text::kInline, Text::kInline + 1,
                                 1000};
    for (std::size_t n : sizes) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
        const Text original(s);
        EXPECT_EQ(original.view(), s) << n;
        EXPECT_EQ(original.size(), n);

        Text copy(original);
        EXPECT_EQ(copy, original) << n;
        Text moved(std::move(copy));
        EXPECT_EQ(moved.view(), s) << n;

        // Assignment over text on the other side of the inline edge.
        Text short_text("x");
        // 500 characters forces heap storage in the target, so assignment is tried from each size
        // both into inline text and into heap text.
        Text long_text(std::string(500, 'y'));
        short_text = original;
        long_text = original;
        EXPECT_EQ(short_text.view(), s) << n;
        EXPECT_EQ(long_text.view(), s) << n;
        Text target_short("x");
        Text target_long(std::string(500, 'y'));
        target_short = std::move(short_text);
        target_long = std::move(long_text);
        EXPECT_EQ(target_short.view(), s) << n;
        EXPECT_EQ(target_long.view(), s) << n;

        // Self-assignment through a reference must leave the text as it was, for inline and heap
        // text alike.
        Text& self = target_short;
        target_short = self;
        EXPECT_EQ(target_short.view(), s) << n;

        const CellValue cell = CellValue::utf8(s);
        EXPECT_EQ(fmt::format("{}", cell), s) << n;
        EXPECT_EQ(CellValue(cell), cell) << n;
    }
}

// The comparison is by unsigned bytes: "\x7f" sorts before "\xc3\xa9" because 0x7f < 0xc3, and a
// prefix sorts before any longer text.
TEST(CellValue, TextOrdersByteWise) {
    EXPECT_LT(CellValue::utf8("a"), CellValue::utf8("b"));
    EXPECT_LT(CellValue::utf8("a"), CellValue::utf8("aa"));
    EXPECT_LT(CellValue::utf8(std::string(100, 'a')), CellValue::utf8(std::string(100, 'a') + "b"));
    EXPECT_LT(CellValue::utf8("\x7f"), CellValue::utf8("\xc3\xa9"));
}

// Eight insertions give seven keys. Only the two NaN insertions fall together, while uint8(6) and
// uint16(6) stay apart, and so do 0.0 and -0.0.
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
    // Null sorts below every value, even the smallest Int8.
    EXPECT_LT(CellValue::null(), CellValue::int8(-128));
    EXPECT_NE(CellValue::binary("a"), CellValue::utf8("a"));
}

// Float64 3.0 prints as "3", float32 0.1f as "0.1" rather than its widened digits, NaN as "NaN",
// and binary as lowercase hex pairs.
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
