#pragma once
// The Arrow metadata keys that carry an event's type (schema metadata) and
// a field's unit (field metadata).

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::trace {

inline constexpr std::string_view kEventTypeMetadataKey = "tavro.event.type";
inline constexpr std::string_view kFieldUnitMetadataKey = "tavro.field.unit";

// The schema's event type, or none without metadata or without the key.
std::optional<std::string> event_type_of(const arrow::Schema& schema);

// The field's unit, or none.
std::optional<std::string> unit_of_field(const arrow::Field& field);

// A fresh metadata map holding only the unit, to attach to a field.
std::shared_ptr<const arrow::KeyValueMetadata> field_metadata_with_unit(std::string_view unit);

// A fresh metadata map holding only the event type, to attach to a schema.
std::shared_ptr<const arrow::KeyValueMetadata> schema_metadata_with_event_type(
    std::string_view event_type);

}  // namespace tavro::trace
