/*
 * Keeps the catalog copy-on-write. Each change builds a fresh CatalogEvent from the stored one and
 * then replaces the map's pointer. Any catalog copy that still shares the old entry keeps seeing
 * it unchanged, because entries are never modified in place.
 */
#include "trace_pipeline/trace_event_catalog.hpp"

#include <algorithm>

namespace tavro::trace_pipeline {

void TraceEventCatalog::upsert_schema(const trace::TraceEventSchema& schema) {
    auto it = events_.find(schema.name);
    if (it == events_.end()) {
        auto entry = std::make_shared<CatalogEvent>();
        entry->name = schema.name;
        entry->event_type = schema.event_type;
        entry->fields.reserve(schema.fields.size());
        for (const auto& f : schema.fields) entry->fields.push_back(CatalogField{f, {}});
        events_.emplace(schema.name, std::move(entry));
        return;
    }
    // The stored entry is copied rather than changed, since other catalog copies may hold the same
    // const pointer.
    auto entry = std::make_shared<CatalogEvent>(*it->second);
    for (const auto& f : schema.fields) {
        // Fields match by name only: a known field keeps its stored metadata even if the new
        // schema describes it differently.
        const bool known =
            std::any_of(entry->fields.begin(), entry->fields.end(),
                        [&](const CatalogField& c) { return c.metadata.name == f.name; });
        if (!known) entry->fields.push_back(CatalogField{f, {}});
    }
    if (!entry->event_type && schema.event_type) entry->event_type = schema.event_type;
    it->second = std::move(entry);
}

void TraceEventCatalog::update_field_named_values(const trace::TraceEventFieldNamedValues& table) {
    auto it = events_.find(table.event_name);
    // No copy is made when the table is dropped.
    if (it == events_.end()) return;
    const auto& fields = it->second->fields;
    const auto pos = std::find_if(fields.begin(), fields.end(), [&](const CatalogField& c) {
        return c.metadata.name == table.field_name;
    });
    if (pos == fields.end()) return;

    auto entry = std::make_shared<CatalogEvent>(*it->second);
    // pos points into the old entry's fields. Its offset selects the same field in the copy,
    // because the copy keeps the same order.
    auto& values = entry->fields[static_cast<std::size_t>(pos - fields.begin())].values;
    for (const auto& [key, label] : table.values) values.insert_or_assign(key, label);
    it->second = std::move(entry);
}

}  // namespace tavro::trace_pipeline
