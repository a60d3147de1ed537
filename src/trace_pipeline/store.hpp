#pragma once
// What the router keeps beside the live stream. The router holds one store
// and is its only writer; the replay may be taken from any thread.

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "trace/ipc_message.hpp"
#include "trace_pipeline/trace_metadata.hpp"

namespace tavro::trace_pipeline {

class Store {
  public:
    virtual ~Store() = default;
    // The replay a new subscriber receives before the live messages.
    virtual Result<std::vector<trace::IpcMessageWithId>> metadata_as_ipc() const = 0;
    // Applies one message.
    virtual Status update(const trace::IpcMessageWithId& message) = 0;
};

// Keeps segments, schemas and value tables; never rows.
class MetadataOnlyStore final : public Store {
  public:
    Result<std::vector<trace::IpcMessageWithId>> metadata_as_ipc() const override {
        return metadata_.as_ipc();
    }
    Status update(const trace::IpcMessageWithId& message) override {
        metadata_.update(message);
        return {};
    }

  private:
    TraceMetadata metadata_;
};

}  // namespace tavro::trace_pipeline
