/*
 * Reads and builds the single-key Arrow metadata maps that tag a schema with its event type and a
 * field with its unit; both readers share one lookup helper and both builders one single-entry
 * constructor.
 */
#include "trace/event_metadata.hpp"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

namespace tavro::trace {

namespace {

std::optional<std::string> lookup(const std::shared_ptr<const arrow::KeyValueMetadata>& metadata,
                                  std::string_view key) {
    // A schema or field without metadata has a null map, which is answered as no value, the same
    // as a missing key.
    if (!metadata) return std::nullopt;
    const int i = metadata->FindKey(key);
    // FindKey gives a negative index when the key is absent.
    if (i < 0) return std::nullopt;
    return metadata->value(i);
}

std::shared_ptr<const arrow::KeyValueMetadata> single_entry(std::string_view key,
                                                            std::string_view value) {
    return arrow::key_value_metadata({std::string(key)}, {std::string(value)});
}

}  // namespace

std::optional<std::string> event_type_of(const arrow::Schema& schema) {
    return lookup(schema.metadata(), kEventTypeMetadataKey);
}

std::optional<std::string> unit_of_field(const arrow::Field& field) {
    return lookup(field.metadata(), kFieldUnitMetadataKey);
}

std::shared_ptr<const arrow::KeyValueMetadata> field_metadata_with_unit(std::string_view unit) {
    return single_entry(kFieldUnitMetadataKey, unit);
}

std::shared_ptr<const arrow::KeyValueMetadata> schema_metadata_with_event_type(
    std::string_view event_type) {
    return single_entry(kEventTypeMetadataKey, event_type);
}

}  // namespace tavro::trace
