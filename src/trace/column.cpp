/*
 * Keeps one column's rows in three buffers: validity bits, values (fixed-width values, Boolean
 * bits or int32 offsets) and String/Binary data bytes. Capacity grows in whole rows, doubling from
 * 64, and the added bytes are zero-filled, so unused bits and the first offset start at zero.
 * append_null and truncate rely on that: a null only leaves its bits unset, and truncate clears
 * bits back to zero instead of recording the end of the column.
 */
#include "trace/column.hpp"

#include <bit>
#include <cstring>

#include "trace/type_traits.hpp"

namespace tavro::trace {

namespace {

// Counts the valid rows of a validity bitmap, one popcount per byte.
std::size_t count_set_bits(std::span<const std::uint8_t> bitmap) {
    std::size_t n = 0;
    for (const std::uint8_t b : bitmap) n += static_cast<std::size_t>(std::popcount(b));
    return n;
}

// Clears the bits [from, to) of a bitmap.
void clear_bits(std::uint8_t* bits, std::size_t from, std::size_t to) {
    // Clears single bits up to a byte boundary, then zeroes whole bytes through the byte holding
    // bit to - 1. For from 5 and to 20 it clears bits 5 to 7, then bytes 1 and 2 (bits 8 to 23);
    // bits 20 to 23 lie past the rows and are zero already.
    for (; from < to && from % 8 != 0; ++from)
        bits[from / 8] &= static_cast<std::uint8_t>(~(1u << (from % 8)));
    if (from < to) std::memset(bits + from / 8, 0, (to + 7) / 8 - from / 8);
}

}  // namespace

// grow_rows(1) gives every column room for 64 rows up front, and a String or Binary column 65
// zeroed offsets.
Column::Column(DataType type) : type_(type), layout_(layout_of(type)), width_(width_of(type)) {
    grow_rows(1);
}

std::span<const std::uint8_t> Column::values() const {
    switch (layout_) {
        case Layout::Fixed:
            return {values_.data(), rows_ * width_};
        case Layout::Bool:
            return {values_.data(), bitmap_bytes()};
        case Layout::Bytes:
            break;
    }
    return {values_.data(), (rows_ + 1) * sizeof(std::int32_t)};
}

void Column::grow_rows(std::size_t rows) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 64);
    while (cap < rows) cap *= 2;
    // Whole 32-bit words of bits; resize zero-fills what it adds.
    const std::size_t bitmap = (cap + 31) / 32 * 4;
    validity_.resize(bitmap);
    switch (layout_) {
        case Layout::Fixed:
            values_.resize(cap * width_);
            break;
        case Layout::Bool:
            values_.resize(bitmap);
            break;
        case Layout::Bytes:
            values_.resize((cap + 1) * sizeof(std::int32_t));
            break;
    }
    cap_ = cap;
}

void Column::append_null() {
    if (rows_ == cap_) [[unlikely]]
        grow_rows(rows_ + 1);
    switch (layout_) {
        case Layout::Fixed:
            // A null's value bytes are zero, as the builders write them.
            std::memset(values_.data() + rows_ * width_, 0, width_);
            break;
        case Layout::Bool:
            break;
        case Layout::Bytes:
            reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
                static_cast<std::int32_t>(data_.size());
            break;
    }
    ++rows_;
    ++nulls_;
}

void Column::truncate(std::size_t rows) {
    if (rows >= rows_) return;
    switch (layout_) {
        case Layout::Fixed:
            break;
        case Layout::Bool:
            // Boolean bits must be cleared because append_bool ORs its bit in; fixed values are
            // overwritten by later appends.
            clear_bits(values_.data(), rows, rows_);
            break;
        case Layout::Bytes:
            data_.resize(static_cast<std::size_t>(
                reinterpret_cast<const std::int32_t*>(values_.data())[rows]));
            break;
    }
    clear_bits(validity_.data(), rows, rows_);
    rows_ = rows;
    // Nulls are recounted from the remaining validity bits, whose tail was cleared just above.
    nulls_ = rows - count_set_bits(validity());
}

void Column::reserve(std::size_t rows, std::size_t bytes) {
    if (rows > cap_) grow_rows(rows);
    if (layout_ == Layout::Bytes) data_.reserve(bytes);
}

}  // namespace tavro::trace
