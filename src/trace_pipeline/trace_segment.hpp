#pragma once
// The record of one source segment: its name, start, end and event catalog.
// A value: an update produces a new segment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/ipc_message.hpp"
#include "trace/uuid.hpp"
#include "trace_pipeline/trace_event_catalog.hpp"

namespace tavro::trace_pipeline {

struct TraceSegment {
    std::string source_name;
    trace::Uuid segment_id;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    TraceEventCatalog catalog;

    // A segment opened by its start message.
    static TraceSegment from_ipc(const trace::Uuid& segment_id,
                                 const trace::TraceSegmentStart& start);

    // A copy of `segment` with `message` applied.
    static TraceSegment update(const TraceSegment& segment, const trace::IpcMessage& message);

    // Applies one message: the earliest start and the last end win; schemas
    // and value tables go to the catalog; a single row only moves the end
    // forward; batches change nothing.
    void update_mut(const trace::IpcMessage& message);

    // The replay: start, then each event's schema followed by its non-empty
    // value tables in field order, then end.
    std::vector<trace::IpcMessage> as_ipc() const;
};

}  // namespace tavro::trace_pipeline
