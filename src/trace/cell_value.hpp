#pragma once
// One typed cell of a trace row. Rows are built per packet, so the cell is
// a plain variant built in place, and its text keeps the usual per-packet
// texts (addresses, summaries) inline rather than on the heap.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "trace/data_type.hpp"

namespace tavro::trace {

class CellValue {
  public:
    // Nanoseconds since the Unix epoch; the zone is always "UTC".
    struct Timestamp {
        std::int64_t ns;
        friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
    };
    // Owned UTF-8 text. Up to kInline bytes live inside the cell, so that
    // the texts of a packet row (MACs, IPv6 addresses, a TCP summary with
    // ten-digit numbers) never touch the heap; longer text is one heap block.
    class Text {
      public:
        static constexpr std::size_t kInline = 88;

        Text() noexcept : size_(0) {}
        explicit Text(std::string_view s) { assign_new(s.data(), s.size()); }
        Text(const Text& other) { assign_new(other.data(), other.size_); }
        Text(Text&& other) noexcept { take(other); }
        Text& operator=(const Text& other) {
            if (this != &other) *this = Text(other);
            return *this;
        }
        Text& operator=(Text&& other) noexcept {
            if (this != &other) {
                release();
                take(other);
            }
            return *this;
        }
        ~Text() { release(); }

        const char* data() const { return on_heap() ? ptr_ : buf_; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::string_view view() const { return {data(), size_}; }
        operator std::string_view() const { return view(); }  // NOLINT: text reads as a view
        std::string str() const { return std::string(view()); }

        friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
            return a.view() <=> b.view();
        }
        friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
        friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

      private:
        // The size alone says where the characters are.
        bool on_heap() const { return size_ > kInline; }
        void assign_new(const char* s, std::size_t n) {
            size_ = n;
            char* out = buf_;
            if (on_heap()) out = ptr_ = new char[n];
            if (n != 0) std::memcpy(out, s, n);
        }
        // Takes other's characters (its heap block, or a copy of its inline
        // ones) and leaves it empty.
        void take(Text& other) noexcept {
            size_ = other.size_;
            if (on_heap()) {
                ptr_ = other.ptr_;
            } else {
                std::memcpy(buf_, other.buf_, size_);
            }
            other.size_ = 0;
        }
        void release() noexcept {
            if (on_heap()) delete[] ptr_;
        }

        std::size_t size_;
        union {
            char buf_[kInline];
            char* ptr_;
        };
    };

    // An owned byte string (kept in a std::string for its small-buffer
    // storage and cheap moves).
    struct Bytes {
        std::string data;
        friend auto operator<=>(const Bytes&, const Bytes&) = default;
    };

    // Alternative i + 1 holds the value of DataType value i; alternative 0
    // is a null.
    using Storage = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t,
                                 std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                                 std::uint64_t, float, double, Timestamp, Bytes, Text, bool>;

    // A null cell.
    CellValue() = default;

    static CellValue null() { return CellValue(); }
    static CellValue int8(std::int8_t v) { return CellValue(std::in_place_index<1>, v); }
    static CellValue int16(std::int16_t v) { return CellValue(std::in_place_index<2>, v); }
    static CellValue int32(std::int32_t v) { return CellValue(std::in_place_index<3>, v); }
    static CellValue int64(std::int64_t v) { return CellValue(std::in_place_index<4>, v); }
    static CellValue uint8(std::uint8_t v) { return CellValue(std::in_place_index<5>, v); }
    static CellValue uint16(std::uint16_t v) { return CellValue(std::in_place_index<6>, v); }
    static CellValue uint32(std::uint32_t v) { return CellValue(std::in_place_index<7>, v); }
    static CellValue uint64(std::uint64_t v) { return CellValue(std::in_place_index<8>, v); }
    static CellValue float32(float v) { return CellValue(std::in_place_index<9>, v); }
    static CellValue float64(double v) { return CellValue(std::in_place_index<10>, v); }
    static CellValue timestamp_ns(std::int64_t ns) {
        return CellValue(std::in_place_index<11>, Timestamp{ns});
    }
    static CellValue binary(std::string bytes) {
        return CellValue(std::in_place_index<12>, Bytes{std::move(bytes)});
    }
    static CellValue binary(std::span<const std::uint8_t> bytes) {
        return binary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    static CellValue utf8(std::string_view text) {
        return CellValue(std::in_place_index<13>, text);
    }
    static CellValue boolean(bool v) { return CellValue(std::in_place_index<14>, v); }

    bool is_null() const { return storage_.index() == 0; }
    // The data type of a non-null cell; none for a null.
    std::optional<DataType> type() const {
        if (is_null()) return std::nullopt;
        return DataType::from_value(static_cast<std::uint8_t>(storage_.index() - 1));
    }
    // Whether the cell holds a value of exactly `type`.
    bool has_type(DataType type) const { return storage_.index() == std::size_t{type.value()} + 1; }

    // The value when the cell holds a T, else nullptr. Bytes and text are
    // told apart by Bytes and Text.
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&storage_);
    }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&storage_);
    }

    const Storage& storage() const& { return storage_; }
    Storage&& storage() && { return std::move(storage_); }

    // A total order (floats by IEEE total order, so -0 and +0 differ and a
    // NaN equals itself), usable as a map key: the kind first, then the value.
    friend std::strong_ordering operator<=>(const CellValue& a, const CellValue& b);
    friend bool operator==(const CellValue& a, const CellValue& b) { return (a <=> b) == 0; }

    // Builds a T (one of Storage's value types) from args right in the
    // cell, for rows that construct cells where they are stored:
    // `row[i].emplace(std::in_place_type<CellValue::Text>, text)`.
    template <typename T, typename... Args>
    explicit CellValue(std::in_place_type_t<T> type, Args&&... args)
        : storage_(type, std::forward<Args>(args)...) {}

  private:
    template <std::size_t I, typename... Args>
    explicit CellValue(std::in_place_index_t<I> index, Args&&... args)
        : storage_(index, std::forward<Args>(args)...) {}

    Storage storage_;
};

// A row cell: absent and null both mean a null in the column.
using RowCell = std::optional<CellValue>;

}  // namespace tavro::trace

// The plain display form: "NULL", numbers in decimal (floats in their
// shortest form), timestamps as their nanoseconds, text as is, bytes in hex.
template <>
struct fmt::formatter<tavro::trace::CellValue> : fmt::formatter<std::string_view> {
    auto format(const tavro::trace::CellValue& v, format_context& ctx) const
        -> format_context::iterator;
};
