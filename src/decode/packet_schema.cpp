/*
 * Builds the Arrow schemas of the packet and stats events from the field tables, with the column
 * lists computed at compile time. Each record member becomes a Column whose type follows the
 * member's type, nullable exactly when the member is a std::optional, and whose unit becomes field
 * metadata. time_ns leads both schemas, and only the packet schema ends with the frame bytes.
 * build_schema turns a column array into Arrow fields and tags the schema with its event type.
 */
#include "decode/packet_schema.hpp"

#include <arrow/type.h>

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "dissect/packet_fields.hpp"
#include "trace/data_type.hpp"
#include "trace/event_metadata.hpp"
#include "trace/type_traits.hpp"

namespace tavro::decode {

namespace {

using trace::DataType;

struct Column {
    std::string_view name;
    DataType type;  // built with DataType::to_arrow (TimestampNs is Timestamp(ns, "UTC"))
    bool nullable;
    std::string_view unit;  // empty: no field metadata
};

// Unwraps std::optional so that one trait yields both the value type and the nullability, e.g.
// std::optional<std::uint16_t> gives Value std::uint16_t and value true.
template <typename T>
struct Optional : std::false_type {
    using Value = T;
};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
    using Value = T;
};

// The column type of a record member: its number type, or a string for
// every text form (owned, inline or a static label).
template <typename M>
constexpr DataType column_type() {
    using V = typename Optional<M>::Value;
    // Text forms are tested first, so owned strings, inline texts and static labels all map to a
    // String column.
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return DataType::Kind::String;
    } else {
        constexpr std::optional<DataType> type = trace::data_type_of_value<V>();
        // A member type with no column type stops the build instead of producing a schema.
        static_assert(type.has_value(), "a record field of no column type");
        return *type;
    }
}

template <typename M>
constexpr Column field_column(const dissect::PacketField<M>& f) {
    return Column{f.name, column_type<M>(), Optional<M>::value, f.unit};
}

constexpr Column kTimeColumn{"time_ns", DataType::TimestampNs, false, ""};
constexpr Column kFrameColumn{"frame", DataType::Binary, true, ""};

// time_ns, the record's fields (nullable exactly when optional), frame.
template <std::size_t... I>
constexpr std::array<Column, 1 + kPacketRowWidth> packet_columns(std::index_sequence<I...>) {
    // Columns follow kPacketFields in order, as packet_row's cells do, so cell i fills column i+1
    // after time_ns.
    return {{kTimeColumn, field_column(std::get<I>(dissect::kPacketFields))..., kFrameColumn}};
}

constexpr auto kPacketColumns =
    packet_columns(std::make_index_sequence<dissect::kPacketFieldCount>());

template <typename M>
constexpr Column field_column(const StatsField<M>& f) {
    return Column{f.name, column_type<M>(), Optional<M>::value, f.unit};
}

// time_ns, then the sample's fields (nullable exactly when optional).
template <std::size_t... I>
constexpr std::array<Column, 1 + kPacketStatsRowWidth> stats_columns(std::index_sequence<I...>) {
    // Unlike the packet schema there is no trailing frame column, so every row cell maps to one
    // sample field.
    return {{kTimeColumn, field_column(std::get<I>(kStatsFields))...}};
}

constexpr auto kStatsColumns = stats_columns(std::make_index_sequence<kStatsFieldCount>());

template <std::size_t N>
std::shared_ptr<arrow::Schema> build_schema(const std::array<Column, N>& columns,
                                            std::string_view event_type) {
    arrow::FieldVector fields;
    // Every column becomes exactly one field, so N entries are reserved.
    fields.reserve(N);
    for (const Column& c : columns) {
        auto metadata = c.unit.empty() ? nullptr : trace::field_metadata_with_unit(c.unit);
        fields.push_back(
            arrow::field(std::string(c.name), c.type.to_arrow(), c.nullable, std::move(metadata)));
    }
    // The event type goes into schema-level metadata, separate from the per-field unit metadata.
    return arrow::schema(std::move(fields), trace::schema_metadata_with_event_type(event_type));
}

}  // namespace

// Each call builds a new schema object from the constant column list.
std::shared_ptr<arrow::Schema> build_packet_schema() {
    return build_schema(kPacketColumns, kPacketEventType);
}

std::shared_ptr<arrow::Schema> build_packet_stats_schema() {
    return build_schema(kStatsColumns, kPacketStatsEventType);
}

}  // namespace tavro::decode
