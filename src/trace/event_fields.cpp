/*
 * Works over an event's field list in column order: FieldIndex maps names to list positions,
 * validate_field_names checks each name, and build_event_arrow_schema turns the list into an Arrow
 * schema.
 */
#include "trace/event_fields.hpp"

#include <arrow/type.h>

#include "trace/trace_name.hpp"

namespace tavro::trace {

FieldIndex FieldIndex::create(const std::vector<TraceEventFieldMetadata>& fields) {
    FieldIndex index;
    for (std::size_t i = 0; i < fields.size(); ++i)
        index.positions_.insert_or_assign(fields[i].name, i);
    return index;
}

std::optional<std::size_t> FieldIndex::position(std::string_view name) const {
    const auto it = positions_.find(name);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

Status validate_field_names(const std::vector<TraceEventFieldMetadata>& fields) {
    for (const auto& f : fields) {
        if (auto ok = check_trace_name(NameKind::Field, f.name); !ok) return ok;
    }
    return {};
}

std::shared_ptr<arrow::Schema> build_event_arrow_schema(
    const std::vector<TraceEventFieldMetadata>& fields) {
    arrow::FieldVector columns;
    columns.reserve(fields.size() + 1);
    // Because time_ns comes first, field i of the list becomes column i + 1 of the schema.
    columns.push_back(
        arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), false));
    for (const auto& f : fields)
        columns.push_back(arrow::field(f.name, f.data_type.to_arrow(), true));
    return arrow::schema(std::move(columns));
}

}  // namespace tavro::trace
