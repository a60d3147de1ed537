#include "trace_grpc/publish_call.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/stub_options.h>

#include <thread>

namespace tavro::trace_grpc {

std::pair<std::shared_ptr<PublishCall>, async::Receiver<CallEvent>> PublishCall::start(
    const std::shared_ptr<grpc::Channel>& channel) {
    auto [tx, rx] = async::make_channel<CallEvent>(kEventCapacity);
    // The handle's deleter lets go of the loop's share; a loop that drops it
    // before the call's end abandons the call.
    std::shared_ptr<PublishCall> call(new PublishCall(Private{}, std::move(tx)),
                                      [](PublishCall* c) {
                                          c->abandon();
                                          c->let_go(false);
                                      });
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
    // gRPC still owns the reactor here, so the loop cannot free it before
    // this returns; nothing of it is touched after letting go.
    post(call_event::Finished{status});
    let_go(true);
}

void PublishCall::let_go(bool on_grpc_thread) noexcept {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Last owner. The loop's client holds the channel while the loop holds
    // the call, so only a gRPC thread may be dropping its last reference.
    if (on_grpc_thread) {
        free_off_grpc_threads(this);
    } else {
        delete this;
    }
}

void PublishCall::free_off_grpc_threads(PublishCall* call) noexcept {
    try {
        std::thread([call] { delete call; }).detach();
    } catch (...) {
        // No thread to be had: freeing it here is all that is left.
        delete call;
    }
}

}  // namespace tavro::trace_grpc
