#pragma once
// The messages a trace source sends through the router to the metadata
// store and every sink. Immutable once built; the router shares one copy.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/budget_claim.hpp"
#include "trace/cell_value.hpp"
#include "trace/data_type.hpp"
#include "trace/trace_event_batch.hpp"
#include "trace/uuid.hpp"

namespace tavro::trace {

struct TraceEventFieldMetadata {
    std::string name;
    DataType data_type;
    std::optional<std::string> unit;

    friend bool operator==(const TraceEventFieldMetadata&,
                           const TraceEventFieldMetadata&) = default;
};

// A value table: typed key to label.
using ValueTable = std::map<CellValue, std::string>;

struct TraceSegmentStart {
    std::int64_t time_ns = 0;
    std::string source_name;
};

struct TraceSegmentEnd {
    std::int64_t time_ns = 0;
};

struct TraceEventSchema {
    std::string name;
    std::vector<TraceEventFieldMetadata> fields;  // column order
    std::optional<std::string> event_type;
};

struct TraceEventFieldNamedValues {
    std::string event_name;
    std::string field_name;
    ValueTable values;
};

// One row sent by itself.
struct TraceEvent {
    std::int64_t time_ns = 0;
    std::string name;
    std::map<std::string, CellValue, std::less<>> fields;
};

// The variant index is the kind's number, which the agent protocol maps to
// its own field.
using IpcMessage = std::variant<TraceSegmentStart, TraceSegmentEnd, TraceEventSchema,
                                TraceEventFieldNamedValues, TraceEvent, TraceEventBatch>;

struct IpcMessageWithId {
    Uuid segment_id;
    std::string source_name;
    IpcMessage msg;
    // Sent by its source's flush, not because a buffer filled: what the
    // source had gathered of the event has left with it, so a sink that
    // gathers messages need not wait for more. Never sent to the agent.
    bool flushed = false;
    // The message's share of its source's claim on the budget for rows on
    // their way to a consumer (see BudgetClaim for who else holds one and
    // when the bytes come back); none for a source without a budget. Never
    // sent to the agent.
    BudgetClaim claim{};
};

using SharedIpcMessage = std::shared_ptr<const IpcMessageWithId>;

}  // namespace tavro::trace
