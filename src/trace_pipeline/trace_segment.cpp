#include "trace_pipeline/trace_segment.hpp"

#include <type_traits>

namespace tavro::trace {

TraceSegment TraceSegment::from_ipc(const Uuid& segment_id, const TraceSegmentStart& start) {
    TraceSegment segment;
    segment.source_name = start.source_name;
    segment.segment_id = segment_id;
    segment.start = start.time_ns;
    return segment;
}

TraceSegment TraceSegment::update(const TraceSegment& segment, const IpcMessage& message) {
    TraceSegment next = segment;
    next.update_mut(message);
    return next;
}

void TraceSegment::update_mut(const IpcMessage& message) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TraceSegmentStart>) {
                source_name = m.source_name;
                if (!start || m.time_ns < *start) start = m.time_ns;
            } else if constexpr (std::is_same_v<M, TraceSegmentEnd>) {
                end = m.time_ns;
            } else if constexpr (std::is_same_v<M, TraceEventSchema>) {
                catalog.upsert_schema(m);
            } else if constexpr (std::is_same_v<M, TraceEventFieldNamedValues>) {
                catalog.update_field_named_values(m);
            } else if constexpr (std::is_same_v<M, TraceEvent>) {
                if (!end || m.time_ns > *end) end = m.time_ns;
            }
            // TraceEventBatch: rows never change the record.
        },
        message);
}

std::vector<IpcMessage> TraceSegment::as_ipc() const {
    std::vector<IpcMessage> out;
    if (start) out.emplace_back(TraceSegmentStart{*start, source_name});
    for (const auto& [name, event] : catalog.events()) {
        TraceEventSchema schema{event->name, {}, event->event_type};
        schema.fields.reserve(event->fields.size());
        for (const auto& f : event->fields) schema.fields.push_back(f.metadata);
        out.emplace_back(std::move(schema));
        for (const auto& f : event->fields) {
            if (f.values.empty()) continue;
            out.emplace_back(TraceEventFieldNamedValues{event->name, f.metadata.name, f.values});
        }
    }
    if (end) out.emplace_back(TraceSegmentEnd{*end});
    return out;
}

}  // namespace tavro::trace
