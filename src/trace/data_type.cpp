/*
 * Maps DataType to and from Arrow types and names through the per-kind traits of type_traits.hpp,
 * either by a compile-time scan over every kind or through visit_type.
 */
#include "trace/data_type.hpp"

#include <arrow/type.h>

#include "trace/type_traits.hpp"

namespace tavro::trace {

namespace {

template <std::size_t I = 0>
std::optional<DataType> kind_of_arrow(const arrow::DataType& type) {
    if constexpr (I == DataType::kCount) {
        return std::nullopt;
    } else {
        // Each step compares the Arrow id with kind I's traits, so the first kind whose arrow_id
        // matches wins; reaching kCount means no kind matched.
        if (type.id() == TypeTag<I>::Traits::arrow_id) return DataType(TypeTag<I>::kind);
        return kind_of_arrow<I + 1>(type);
    }
}

}  // namespace

std::optional<DataType> DataType::from_arrow(const arrow::DataType& type) {
    const std::optional<DataType> found = kind_of_arrow(type);
    // The id alone matches a timestamp of any unit, so the unit is checked after the match: a
    // millisecond timestamp gives none.
    if (found == DataType::TimestampNs &&
        static_cast<const arrow::TimestampType&>(type).unit() != arrow::TimeUnit::NANO) {
        return std::nullopt;
    }
    return found;
}

std::shared_ptr<arrow::DataType> DataType::to_arrow() const {
    return visit_type(*this, [](auto tag) { return decltype(tag)::Traits::arrow_type(); });
}

std::string_view DataType::name() const {
    return visit_type(*this, [](auto tag) { return decltype(tag)::Traits::name; });
}

}  // namespace tavro::trace
