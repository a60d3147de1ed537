#pragma once
// One column of the column writer (see column_writer.hpp): its values in
// reusable buffers, appended in the layout Arrow's IPC body holds.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "trace/byte_buffer.hpp"
#include "trace/data_type.hpp"

namespace tavro::trace {

// One column of a batch.
class Column {
  public:
    using Layout = ColumnLayout;

    // Most bytes one String or Binary column holds within one batch: what
    // Arrow's builders accept with 32-bit offsets (2^31 - 2).
    static constexpr std::size_t kMaxBytes = std::numeric_limits<std::int32_t>::max() - 1;

    explicit Column(DataType type);

    DataType type() const { return type_; }
    Layout layout() const { return layout_; }
    // Value width in bytes of a fixed-width column, 0 otherwise.
    std::size_t width() const { return width_; }
    std::size_t rows() const { return rows_; }
    std::size_t null_count() const { return nulls_; }

    // The appends store through typed pointers (not bytes) so that the
    // compiler need not assume they change the column's own fields: a
    // packet batch row takes 800 instructions so, 809 with memcpy stores
    // (callgrind).
    template <typename T>
    [[gnu::always_inline]] void append(T v) {
        assert(layout_ == Layout::Fixed && sizeof(T) == width_);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        reinterpret_cast<T*>(values_.data())[rows_] = v;
        set_valid();
    }
    [[gnu::always_inline]] void append_bool(bool v) {
        assert(layout_ == Layout::Bool);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        words(values_)[rows_ >> 5] |= std::uint32_t{v} << (rows_ & 31);
        set_valid();
    }
    // Appends one String or Binary value; false, and nothing appended, when
    // the column would pass its byte limit.
    [[nodiscard, gnu::always_inline]] bool append_bytes(const void* data, std::size_t n) {
        assert(layout_ == Layout::Bytes);
        if (n > limit_ - data_.size()) [[unlikely]]
            return false;
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        data_.append(data, n);
        reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
            static_cast<std::int32_t>(data_.size());
        set_valid();
        return true;
    }
    // The same for a value at `src` that may be read for `Readable` bytes
    // (an inline text's whole buffer): short values copy without a call.
    template <std::size_t Readable>
    [[nodiscard, gnu::always_inline]] bool append_bytes_over(const void* src, std::size_t n) {
        assert(layout_ == Layout::Bytes && n <= Readable);
        if (n > limit_ - data_.size()) [[unlikely]]
            return false;
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        data_.append_over<Readable>(src, n);
        reinterpret_cast<std::int32_t*>(values_.data())[rows_ + 1] =
            static_cast<std::int32_t>(data_.size());
        set_valid();
        return true;
    }
    [[nodiscard, gnu::always_inline]] bool append_text(std::string_view s) {
        return append_bytes(s.data(), s.size());
    }
    // A value, or a null for none (fixed-width columns).
    template <typename T>
    [[gnu::always_inline]] void append(const std::optional<T>& v) {
        if (v) {
            append(*v);
            return;
        }
        assert(layout_ == Layout::Fixed && sizeof(T) == width_);
        if (rows_ == cap_) [[unlikely]]
            grow_rows(rows_ + 1);
        reinterpret_cast<T*>(values_.data())[rows_] = T{};  // a null's bytes are zero
        ++rows_;
        ++nulls_;
    }
    // Whether `n` more bytes fit the column's limit.
    bool fits_bytes(std::size_t n) const { return n <= limit_ - data_.size(); }
    void append_null();

    // Drops the rows from `rows` on (undoing a partly appended row).
    void truncate(std::size_t rows);
    // No rows; the memory is kept.
    void clear() { truncate(0); }
    // Room for `rows` rows and, for String and Binary, `bytes` data bytes.
    void reserve(std::size_t rows, std::size_t bytes);

    // The column's byte limit (kMaxBytes unless lowered).
    std::size_t byte_limit() const { return limit_; }
    // TEST-ONLY: lowers the limit, so that tests reach it without gigabytes.
    void set_byte_limit(std::size_t limit) { limit_ = limit; }

    // Buffer views for the encoder and for readers (the helper's sort):
    // validity bits (one per row, 1 = valid; meaningful for every row even
    // without nulls), fixed values or Boolean bits or int32 offsets
    // (rows + 1 entries), and String/Binary data.
    std::span<const std::uint8_t> validity() const { return {validity_.data(), bitmap_bytes()}; }
    std::span<const std::uint8_t> values() const;
    std::span<const std::uint8_t> data() const { return data_.bytes(); }

  private:
    static std::uint32_t* words(ByteBuffer& b) {
        return reinterpret_cast<std::uint32_t*>(b.data());
    }
    std::size_t bitmap_bytes() const { return (rows_ + 7) / 8; }
    void set_valid() {
        words(validity_)[rows_ >> 5] |= std::uint32_t{1} << (rows_ & 31);
        ++rows_;
    }
    // Room for at least `rows` rows in the validity and value buffers.
    void grow_rows(std::size_t rows);

    DataType type_;
    Layout layout_;
    std::size_t width_ = 0;
    std::size_t rows_ = 0;
    std::size_t cap_ = 0;  // rows the validity and value buffers hold
    std::size_t nulls_ = 0;
    std::size_t limit_ = kMaxBytes;
    // Both sized for cap_ rows, whole 32-bit words of bits, every bit past
    // rows_ zero. Their own sizes are not the column's: see validity() and
    // values().
    ByteBuffer validity_;
    ByteBuffer values_;  // fixed values, Boolean bits, or offsets (first entry 0)
    ByteBuffer data_;    // String and Binary bytes
};

}  // namespace tavro::trace
