#pragma once
// The router's record of every segment it has seen, kept so that a
// subscriber joining late can be told everything it needs to read the live
// stream. Readers take a snapshot without locking; the single writer (the
// router task) builds a new map from the old one and swaps it in. Segments
// are shared between snapshots, so an update copies the map's entries, not
// the record.

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "trace/ipc_message.hpp"
#include "trace/uuid.hpp"
#include "trace_pipeline/trace_segment.hpp"

namespace tavro::trace_pipeline {

class TraceMetadata {
  public:
    using Segments = std::map<trace::Uuid, std::shared_ptr<const TraceSegment>>;

    TraceMetadata();

    // Applies one message. Rows (single events of a known segment and
    // batches) leave the record unchanged after one lookup. One writer only.
    void update(const trace::IpcMessageWithId& message);

    // The replay of every segment, each message carrying its segment id
    // and the segment's source name. Any thread.
    std::vector<trace::IpcMessageWithId> as_ipc() const;

    // The segments as of the last completed update. Any thread.
    std::shared_ptr<const Segments> snapshot() const { return segments_.load(); }

  private:
    std::atomic<std::shared_ptr<const Segments>> segments_;
};

}  // namespace tavro::trace_pipeline
