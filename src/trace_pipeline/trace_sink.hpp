#pragma once
// Where the router delivers messages: one handle per subscriber.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "trace/ipc_message.hpp"

namespace tavro::trace_pipeline {

class TraceSinkHandle {
  public:
    virtual ~TraceSinkHandle() = default;
    // Delivers one message to the subscriber; an error means the subscriber
    // is gone. The router waits for it before taking its next message.
    virtual asio::awaitable<Status> send_async(trace::SharedIpcMessage message) = 0;
};

// A sink that never drops: a full channel makes the router wait, and
// through the router every source, so a slow subscriber slows the
// producers instead of losing rows. Dropping the handle ends the
// subscriber's stream after the messages already queued.
class TraceSinkHandleAllBlocking final : public TraceSinkHandle {
  public:
    static constexpr std::size_t kCapacity = 1024;

    // The handle (for the router) and the subscriber's receiving side.
    static std::pair<std::shared_ptr<TraceSinkHandleAllBlocking>,
                     async::Receiver<trace::SharedIpcMessage>>
    create();

    // Waits for room; fails with "sending on a closed channel" once the
    // subscriber dropped its receiver.
    asio::awaitable<Status> send_async(trace::SharedIpcMessage message) override;

    explicit TraceSinkHandleAllBlocking(async::Sender<trace::SharedIpcMessage> sender)
        : sender_(std::move(sender)) {}

  private:
    async::Sender<trace::SharedIpcMessage> sender_;
};

}  // namespace tavro::trace_pipeline
