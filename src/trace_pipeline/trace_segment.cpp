/*
 * Keeps the record of one segment as a value: from_ipc opens it from a start message, update and
 * update_mut fold later messages into it, and as_ipc turns it back into the ordered messages a new
 * subscriber replays. The catalog carries schemas and value tables; start and end are derived from
 * message times.
 */
#include "trace_pipeline/trace_segment.hpp"

#include <type_traits>

namespace tavro::trace_pipeline {

TraceSegment TraceSegment::from_ipc(const trace::Uuid& segment_id,
                                    const trace::TraceSegmentStart& start) {
    TraceSegment segment;
    segment.source_name = start.source_name;
    segment.segment_id = segment_id;
    // Only the start time is known here; end stays empty and the catalog holds nothing until later
    // messages are applied.
    segment.start = start.time_ns;
    return segment;
}

TraceSegment TraceSegment::update(const TraceSegment& segment, const trace::IpcMessage& message) {
    // The copy is changed, so the segment passed in stays as it was.
    TraceSegment next = segment;
    next.update_mut(message);
    return next;
}

void TraceSegment::update_mut(const trace::IpcMessage& message) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, trace::TraceSegmentStart>) {
                source_name = m.source_name;
                // The earliest start wins: with start 100, a start at 90 gives 90 and one at 120
                // keeps 100. The name is always taken from the latest start.
                if (!start || m.time_ns < *start) start = m.time_ns;
            } else if constexpr (std::is_same_v<M, trace::TraceSegmentEnd>) {
                // An explicit end replaces whatever end is held, whichever is larger.
                end = m.time_ns;
            } else if constexpr (std::is_same_v<M, trace::TraceEventSchema>) {
                catalog.upsert_schema(m);
            } else if constexpr (std::is_same_v<M, trace::TraceEventFieldNamedValues>) {
                catalog.update_field_named_values(m);
            } else if constexpr (std::is_same_v<M, trace::TraceEvent>) {
                // A row only moves the end forward: with end 500, an event at 450 keeps 500 and
                // one at 600 gives 600.
                if (!end || m.time_ns > *end) end = m.time_ns;
            }
            // TraceEventBatch: rows never change the record.
        },
        message);
}

std::vector<trace::IpcMessage> TraceSegment::as_ipc() const {
    std::vector<trace::IpcMessage> out;
    if (start) out.emplace_back(trace::TraceSegmentStart{*start, source_name});
    for (const auto& [name, event] : catalog.events()) {
        // The schema is rebuilt from the catalog's field metadata alone; named values go out as
        // separate messages below.
        trace::TraceEventSchema schema{event->name, {}, event->event_type};
        schema.fields.reserve(event->fields.size());
        for (const auto& f : event->fields) schema.fields.push_back(f.metadata);
        out.emplace_back(std::move(schema));
        for (const auto& f : event->fields) {
            // Fields without named values produce no message, so the replay carries no empty
            // tables.
            if (f.values.empty()) continue;
            out.emplace_back(
                trace::TraceEventFieldNamedValues{event->name, f.metadata.name, f.values});
        }
    }
    if (end) out.emplace_back(trace::TraceSegmentEnd{*end});
    return out;
}

}  // namespace tavro::trace_pipeline
