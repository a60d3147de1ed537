#pragma once
// What a late subscriber must know about a segment's events: each event's
// fields in registration order with the value table of each field, and its
// event type. Entries are immutable and shared, so copying a catalog (as
// every segment update does) copies pointers, not tables.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/ipc_message.hpp"

namespace tavro::trace_pipeline {

struct CatalogField {
    trace::TraceEventFieldMetadata metadata;
    trace::ValueTable values;
};

struct CatalogEvent {
    std::string name;
    std::vector<CatalogField> fields;  // registration order
    std::optional<std::string> event_type;
};

class TraceEventCatalog {
  public:
    using Events = std::map<std::string, std::shared_ptr<const CatalogEvent>, std::less<>>;

    TraceEventCatalog() = default;

    // A new event is stored as given. For a known event the stored fields
    // keep their order, type and unit, fields with new names are appended,
    // and the event type is set only if none is stored yet.
    void upsert_schema(const trace::TraceEventSchema& schema);

    // Merges a value table into its field; the latest label of a key wins.
    // A table for an unknown event, or a field the event does not have, is
    // dropped.
    void update_field_named_values(const trace::TraceEventFieldNamedValues& table);

    const Events& events() const { return events_; }

  private:
    Events events_;
};

}  // namespace tavro::trace_pipeline
