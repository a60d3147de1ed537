#pragma once
// One row per DataType, as Arrow's type_traits.h: the value a cell holds,
// what a column stores per row and how, the Arrow type and the printed
// name. Code that maps a type to any of these visits its row (visit_type)
// instead of switching over the kinds, so that a type is added here (with
// its Kind and its CellValue alternative, which a static_assert below keeps
// in step) and nowhere else.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "trace/cell_value.hpp"
#include "trace/data_type.hpp"

namespace tavro::trace {

namespace type_traits_detail {

// What every row holds. Number is what a fixed-width column stores per row
// (void for the other layouts), and number() takes it from a cell's value.
template <typename V, typename N, ColumnLayout L, arrow::Type::type Id>
struct Row {
    using Value = V;
    using Number = N;
    static constexpr ColumnLayout layout = L;
    static constexpr arrow::Type::type arrow_id = Id;
    static constexpr std::size_t width = [] {
        if constexpr (std::is_void_v<N>) {
            return std::size_t{0};
        } else {
            return sizeof(N);
        }
    }();
};

template <typename N, arrow::Type::type Id>
struct NumberRow : Row<N, N, ColumnLayout::Fixed, Id> {
    static constexpr N number(N v) { return v; }
};

}  // namespace type_traits_detail

template <DataType::Kind K>
struct TypeTraits;

template <>
struct TypeTraits<DataType::Kind::Int8>
    : type_traits_detail::NumberRow<std::int8_t, arrow::Type::INT8> {
    static constexpr std::string_view name = "Int8";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::int8(); }
};
template <>
struct TypeTraits<DataType::Kind::Int16>
    : type_traits_detail::NumberRow<std::int16_t, arrow::Type::INT16> {
    static constexpr std::string_view name = "Int16";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::int16(); }
};
template <>
struct TypeTraits<DataType::Kind::Int32>
    : type_traits_detail::NumberRow<std::int32_t, arrow::Type::INT32> {
    static constexpr std::string_view name = "Int32";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::int32(); }
};
template <>
struct TypeTraits<DataType::Kind::Int64>
    : type_traits_detail::NumberRow<std::int64_t, arrow::Type::INT64> {
    static constexpr std::string_view name = "Int64";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::int64(); }
};
template <>
struct TypeTraits<DataType::Kind::UInt8>
    : type_traits_detail::NumberRow<std::uint8_t, arrow::Type::UINT8> {
    static constexpr std::string_view name = "UInt8";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::uint8(); }
};
template <>
struct TypeTraits<DataType::Kind::UInt16>
    : type_traits_detail::NumberRow<std::uint16_t, arrow::Type::UINT16> {
    static constexpr std::string_view name = "UInt16";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::uint16(); }
};
template <>
struct TypeTraits<DataType::Kind::UInt32>
    : type_traits_detail::NumberRow<std::uint32_t, arrow::Type::UINT32> {
    static constexpr std::string_view name = "UInt32";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::uint32(); }
};
template <>
struct TypeTraits<DataType::Kind::UInt64>
    : type_traits_detail::NumberRow<std::uint64_t, arrow::Type::UINT64> {
    static constexpr std::string_view name = "UInt64";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::uint64(); }
};
template <>
struct TypeTraits<DataType::Kind::Float32>
    : type_traits_detail::NumberRow<float, arrow::Type::FLOAT> {
    static constexpr std::string_view name = "Float32";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::float32(); }
};
template <>
struct TypeTraits<DataType::Kind::Float64>
    : type_traits_detail::NumberRow<double, arrow::Type::DOUBLE> {
    static constexpr std::string_view name = "Float64";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::float64(); }
};
// Nanoseconds only; from_arrow also checks the unit.
template <>
struct TypeTraits<DataType::Kind::TimestampNs>
    : type_traits_detail::Row<CellValue::Timestamp, std::int64_t, ColumnLayout::Fixed,
                              arrow::Type::TIMESTAMP> {
    static constexpr std::string_view name = "TimestampNs";
    static std::shared_ptr<arrow::DataType> arrow_type() {
        return arrow::timestamp(arrow::TimeUnit::NANO, "UTC");
    }
    static constexpr std::int64_t number(CellValue::Timestamp v) { return v.ns; }
};
template <>
struct TypeTraits<DataType::Kind::Binary>
    : type_traits_detail::Row<CellValue::Bytes, void, ColumnLayout::Bytes, arrow::Type::BINARY> {
    static constexpr std::string_view name = "Binary";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::binary(); }
    static std::string_view bytes(const CellValue::Bytes& v) { return v.data; }
};
template <>
struct TypeTraits<DataType::Kind::String>
    : type_traits_detail::Row<CellValue::Text, void, ColumnLayout::Bytes, arrow::Type::STRING> {
    static constexpr std::string_view name = "String";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::utf8(); }
    static std::string_view bytes(const CellValue::Text& v) { return v.view(); }
};
template <>
struct TypeTraits<DataType::Kind::Boolean>
    : type_traits_detail::Row<bool, void, ColumnLayout::Bool, arrow::Type::BOOL> {
    static constexpr std::string_view name = "Boolean";
    static std::shared_ptr<arrow::DataType> arrow_type() { return arrow::boolean(); }
};

// The kind of DataType value I, with its traits.
template <std::size_t I>
struct TypeTag {
    static constexpr DataType::Kind kind = static_cast<DataType::Kind>(I);
    using Traits = TypeTraits<kind>;
};

template <DataType::Kind K>
using KindTag = TypeTag<static_cast<std::size_t>(K)>;

// Calls f(TypeTag<type.value()>{}) and returns what it returns (the same
// type for every kind). A switch, so that the columnar buffer's per-cell
// dispatch is one jump, not a chain of comparisons (trace_pipeline_bench's
// BM_AppendRow shows the cost).
template <typename F>
decltype(auto) visit_type(DataType type, F&& f) {
    static_assert(DataType::kCount == 14, "a new DataType needs its case here");
    using K = DataType::Kind;
    switch (type.kind()) {
        case K::Int8:
            return std::forward<F>(f)(KindTag<K::Int8>{});
        case K::Int16:
            return std::forward<F>(f)(KindTag<K::Int16>{});
        case K::Int32:
            return std::forward<F>(f)(KindTag<K::Int32>{});
        case K::Int64:
            return std::forward<F>(f)(KindTag<K::Int64>{});
        case K::UInt8:
            return std::forward<F>(f)(KindTag<K::UInt8>{});
        case K::UInt16:
            return std::forward<F>(f)(KindTag<K::UInt16>{});
        case K::UInt32:
            return std::forward<F>(f)(KindTag<K::UInt32>{});
        case K::UInt64:
            return std::forward<F>(f)(KindTag<K::UInt64>{});
        case K::Float32:
            return std::forward<F>(f)(KindTag<K::Float32>{});
        case K::Float64:
            return std::forward<F>(f)(KindTag<K::Float64>{});
        case K::TimestampNs:
            return std::forward<F>(f)(KindTag<K::TimestampNs>{});
        case K::Binary:
            return std::forward<F>(f)(KindTag<K::Binary>{});
        case K::String:
            return std::forward<F>(f)(KindTag<K::String>{});
        case K::Boolean:
            return std::forward<F>(f)(KindTag<K::Boolean>{});
    }
    // A DataType is made only from the kinds above.
    std::abort();
}

// How columns of `type` store their rows, and the width of a fixed-width
// value (0 otherwise).
inline ColumnLayout layout_of(DataType type) {
    return visit_type(type, [](auto tag) { return decltype(tag)::Traits::layout; });
}
inline std::size_t width_of(DataType type) {
    return visit_type(type, [](auto tag) { return decltype(tag)::Traits::width; });
}

// The kind whose cells hold a T, or none.
template <typename T>
constexpr std::optional<DataType> data_type_of_value() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::optional<DataType> found;
        ((std::is_same_v<typename TypeTag<I>::Traits::Value, T> ? found = TypeTag<I>::kind : found),
         ...);
        return found;
    }(std::make_index_sequence<DataType::kCount>{});
}

// The cell of DataType value I holds its row's Value.
static_assert(std::variant_size_v<CellValue::Storage> == DataType::kCount + 1);
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<typename TypeTag<I>::Traits::Value,
                           std::variant_alternative_t<I + 1, CellValue::Storage>> &&
            ...);
}(std::make_index_sequence<DataType::kCount>{}));

}  // namespace tavro::trace
