#pragma once
// One typed cell of a trace row. Rows are built per packet, so the cell is
// a plain variant: moving one moves its text or bytes without copying.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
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
                                 std::uint64_t, float, double, Timestamp, Bytes, std::string, bool>;

    // A null cell.
    CellValue() = default;

    static CellValue null() { return CellValue(); }
    static CellValue int8(std::int8_t v) { return CellValue(Storage(std::in_place_index<1>, v)); }
    static CellValue int16(std::int16_t v) { return CellValue(Storage(std::in_place_index<2>, v)); }
    static CellValue int32(std::int32_t v) { return CellValue(Storage(std::in_place_index<3>, v)); }
    static CellValue int64(std::int64_t v) { return CellValue(Storage(std::in_place_index<4>, v)); }
    static CellValue uint8(std::uint8_t v) { return CellValue(Storage(std::in_place_index<5>, v)); }
    static CellValue uint16(std::uint16_t v) {
        return CellValue(Storage(std::in_place_index<6>, v));
    }
    static CellValue uint32(std::uint32_t v) {
        return CellValue(Storage(std::in_place_index<7>, v));
    }
    static CellValue uint64(std::uint64_t v) {
        return CellValue(Storage(std::in_place_index<8>, v));
    }
    static CellValue float32(float v) { return CellValue(Storage(std::in_place_index<9>, v)); }
    static CellValue float64(double v) { return CellValue(Storage(std::in_place_index<10>, v)); }
    static CellValue timestamp_ns(std::int64_t ns) {
        return CellValue(Storage(std::in_place_index<11>, Timestamp{ns}));
    }
    static CellValue binary(std::string bytes) {
        return CellValue(Storage(std::in_place_index<12>, Bytes{std::move(bytes)}));
    }
    static CellValue binary(std::span<const std::uint8_t> bytes) {
        return binary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    static CellValue utf8(std::string text) {
        return CellValue(Storage(std::in_place_index<13>, std::move(text)));
    }
    static CellValue boolean(bool v) { return CellValue(Storage(std::in_place_index<14>, v)); }

    bool is_null() const { return storage_.index() == 0; }
    // The data type of a non-null cell; none for a null.
    std::optional<DataType> type() const {
        if (is_null()) return std::nullopt;
        return DataType::from_value(static_cast<std::uint8_t>(storage_.index() - 1));
    }
    // Whether the cell holds a value of exactly `type`.
    bool has_type(DataType type) const { return storage_.index() == std::size_t{type.value()} + 1; }

    // The value when the cell holds a T, else nullptr. Bytes and text are
    // told apart by Bytes and std::string.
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

  private:
    explicit CellValue(Storage s) : storage_(std::move(s)) {}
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
