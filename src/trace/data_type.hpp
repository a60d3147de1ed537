#pragma once
// The one-byte type of a trace event field and its mapping to Arrow types
// and to the agent protocol.

#include <arrow/type_fwd.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tavro::trace {

// How a column stores its rows: fixed-width values, bits, or int32 offsets
// and data bytes.
enum class ColumnLayout : std::uint8_t { Fixed, Bool, Bytes };

class DataType {
  public:
    // The numeric values are part of the data model; the agent protocol
    // sends value + 1 so that 0 can mean "unspecified".
    enum class Kind : std::uint8_t {
        Int8 = 0,
        Int16 = 1,
        Int32 = 2,
        Int64 = 3,
        UInt8 = 4,
        UInt16 = 5,
        UInt32 = 6,
        UInt64 = 7,
        Float32 = 8,
        Float64 = 9,
        TimestampNs = 10,
        Binary = 11,
        String = 12,
        Boolean = 13,
    };
    using enum Kind;
    static constexpr std::uint8_t kCount = 14;

    constexpr DataType(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

    // The type for a one-byte value, or none past Boolean.
    static constexpr std::optional<DataType> from_value(std::uint8_t value) {
        if (value >= kCount) return std::nullopt;
        return DataType(static_cast<Kind>(value));
    }

    // The type of an Arrow type, or none for every Arrow type that has no
    // trace counterpart. Timestamps are accepted in nanoseconds only, with
    // any time zone or none.
    static std::optional<DataType> from_arrow(const arrow::DataType& type);

    // The Arrow type that columns of this type are built with; TimestampNs
    // gives Timestamp(nanosecond, "UTC").
    std::shared_ptr<arrow::DataType> to_arrow() const;

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint8_t value() const { return static_cast<std::uint8_t>(kind_); }
    // The enumeration value on the agent wire.
    constexpr std::uint32_t wire_value() const { return std::uint32_t{value()} + 1; }

    // The name that messages print ("Int8", "TimestampNs", ...).
    std::string_view name() const;

    friend constexpr bool operator==(DataType, DataType) = default;

  private:
    Kind kind_;
};

}  // namespace tavro::trace

template <>
struct fmt::formatter<tavro::trace::DataType> : fmt::formatter<std::string_view> {
    auto format(tavro::trace::DataType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.name(), ctx);
    }
};
