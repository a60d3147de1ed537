#include "trace_grpc/publish_call.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/stub_options.h>

#include <thread>

namespace tavro::trace_grpc {

std::pair<std::shared_ptr<PublishCall>, async::Receiver<CallEvent>> PublishCall::start(
    const std::shared_ptr<grpc::Channel>& channel) {
    auto [tx, rx] = async::make_channel<CallEvent>(kEventCapacity);
    auto call = std::make_shared<PublishCall>(Private{}, std::move(tx));
    call->self_ = call;
    // Requests are encoded by the client in the protocol's field order, so
    // the call carries bytes, not generated messages.
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&call->context_, kPublishMethod, grpc::StubOptions(), call.get());
    call->AddHold();
    call->StartRead(&call->read_buffer_);
    call->StartCall();
    return {std::move(call), std::move(rx)};
}

void PublishCall::read() {
    if (!released_) StartRead(&read_buffer_);
}

void PublishCall::write(grpc::ByteBuffer request) {
    if (released_) return;
    write_buffer_ = std::move(request);
    StartWrite(&write_buffer_);
}

void PublishCall::writes_done() {
    if (!released_) StartWritesDone();
}

void PublishCall::release() {
    if (released_) return;
    released_ = true;
    RemoveHold();
}

void PublishCall::abandon() {
    if (released_) return;
    cancel();
    release();
}

void PublishCall::post(CallEvent event) {
    // Fails only when the loop has left the call, which then wants nothing.
    (void)events_.try_send(std::move(event));
}

void PublishCall::OnReadInitialMetadataDone(bool ok) {
    post(call_event::Answered{ok});
}

void PublishCall::OnReadDone(bool ok) {
    // The buffer travels with the event; the next read is started by the
    // loop once it has taken this one.
    post(call_event::Read{ok, ok ? std::move(read_buffer_) : grpc::ByteBuffer()});
}

void PublishCall::OnWriteDone(bool ok) {
    post(call_event::Written{ok});
}

void PublishCall::OnWritesDoneDone(bool ok) {
    post(call_event::HalfClosed{ok});
}

void PublishCall::OnDone(const grpc::Status& status) {
    // Posted through a copy of the sender: once the event is out, the loop
    // may free this reactor at any moment.
    async::Sender<CallEvent> events = events_;
    std::shared_ptr<PublishCall> self = std::move(self_);
    if (self.use_count() == 1) {
        // The loop has let go: this is the last reference, and perhaps the
        // last to the channel too.
        free_off_grpc_threads(std::move(self));
    } else {
        // The loop holds the call, and the client holding the channel
        // outlives it; the loop frees the reactor.
        self.reset();
    }
    (void)events.try_send(call_event::Finished{status});
}

void PublishCall::free_off_grpc_threads(std::shared_ptr<PublishCall> call) noexcept {
    try {
        std::thread([c = std::move(call)]() mutable { c.reset(); }).detach();
    } catch (...) {
        // No thread to be had: freeing it here is all that is left.
    }
}

}  // namespace tavro::trace_grpc
