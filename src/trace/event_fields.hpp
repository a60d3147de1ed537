#pragma once
// The fields of a registered event: name checks, the name-to-position
// index callers resolve once, and the event's Arrow schema.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "trace/ipc_message.hpp"

namespace tavro::trace {

class FieldIndex {
  public:
    // Positions in list order; of two fields with one name the later wins.
    static FieldIndex create(const std::vector<TraceEventFieldMetadata>& fields);

    std::optional<std::size_t> position(std::string_view name) const;

  private:
    std::map<std::string, std::size_t, std::less<>> positions_;
};

// Every field name must be a valid field name; the first failure is returned.
Status validate_field_names(const std::vector<TraceEventFieldMetadata>& fields);

// "time_ns" (Timestamp nanoseconds, "UTC", not nullable) followed by one
// nullable column per field, typed by its DataType. No metadata: the event
// type and units travel in the event's schema message.
std::shared_ptr<arrow::Schema> build_event_arrow_schema(
    const std::vector<TraceEventFieldMetadata>& fields);

}  // namespace tavro::trace
