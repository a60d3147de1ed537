/*
 * Applies messages to the segment map copy-on-write. update loads the current snapshot, builds or
 * updates one segment, copies the map with that entry replaced and stores the copy. as_ipc
 * flattens a single snapshot into the replay.
 */
#include "trace_pipeline/trace_metadata.hpp"

namespace tavro::trace_pipeline {

// Starts with an empty map so that load never yields null.
TraceMetadata::TraceMetadata() : segments_(std::make_shared<const Segments>()) {}

void TraceMetadata::update(const trace::IpcMessageWithId& message) {
    const auto current = segments_.load();
    const auto it = current->find(message.segment_id);

    std::shared_ptr<const TraceSegment> next;
    if (it == current->end()) {
        TraceSegment segment;
        // An unseen segment is built from its start message if it opens with one; otherwise only
        // its source name and id are set before the message is applied.
        if (const auto* start = std::get_if<trace::TraceSegmentStart>(&message.msg)) {
            segment = TraceSegment::from_ipc(message.segment_id, *start);
        } else {
            segment.source_name = message.source_name;
            segment.segment_id = message.segment_id;
        }
        segment.update_mut(message.msg);
        next = std::make_shared<const TraceSegment>(std::move(segment));
    } else {
        if (std::holds_alternative<trace::TraceEvent>(message.msg) ||
            std::holds_alternative<trace::TraceEventBatch>(message.msg)) {
            return;
        }
        next = std::make_shared<const TraceSegment>(TraceSegment::update(*it->second, message.msg));
    }

    // Readers holding the previous snapshot keep it intact. Two concurrent writers would each copy
    // the same old map, and one update would be lost.
    auto segments = std::make_shared<Segments>(*current);
    (*segments)[message.segment_id] = std::move(next);
    segments_.store(std::move(segments));
}

std::vector<trace::IpcMessageWithId> TraceMetadata::as_ipc() const {
    const auto segments = segments_.load();
    std::vector<trace::IpcMessageWithId> out;
    for (const auto& [id, segment] : *segments) {
        for (auto& msg : segment->as_ipc())
            out.push_back(trace::IpcMessageWithId{id, segment->source_name, std::move(msg)});
    }
    return out;
}

}  // namespace tavro::trace_pipeline
