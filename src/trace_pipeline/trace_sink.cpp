/*
 * Builds the blocking sink and its receiver over one bounded channel, and forwards each message
 * into it, turning a send failure into an error status.
 */
#include "trace_pipeline/trace_sink.hpp"

namespace tavro::trace_pipeline {

std::pair<std::shared_ptr<TraceSinkHandleAllBlocking>, async::Receiver<trace::SharedIpcMessage>>
TraceSinkHandleAllBlocking::create() {
    // The channel holds kCapacity (1024) messages; the handle keeps only the sending side.
    auto [tx, rx] = async::make_channel<trace::SharedIpcMessage>(kCapacity);
    return {std::make_shared<TraceSinkHandleAllBlocking>(std::move(tx)), std::move(rx)};
}

asio::awaitable<Status> TraceSinkHandleAllBlocking::send_async(trace::SharedIpcMessage message) {
    auto sent = co_await sender_.send(std::move(message));
    if (!sent) co_return std::unexpected(async::to_error(sent.error()));
    co_return Status{};
}

}  // namespace tavro::trace_pipeline
