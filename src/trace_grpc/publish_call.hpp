#pragma once
// One Publish call on gRPC's callback API. Its reactions run on gRPC's
// threads and only post small events into the event loop, where the
// publish stream keeps all of its state and starts every operation.
//
// Operations are started from the loop, outside the reactions, so the call
// holds a hold from the start: gRPC ends the call (OnDone) only after the
// loop has released it, which the loop does once it will start nothing
// more. The loop may keep its handle longer, and cancel through it at any
// time; dropping the last copy of the handle abandons the call.
//
// The reactor has two owners, the loop's handle and gRPC until OnDone, and
// whichever lets go last frees it (one atomic count decides, so the two
// cannot both or neither free it). The call's context holds a reference to
// the channel, and dropping the last reference to a channel on one of
// gRPC's callback threads makes gRPC join that very thread and then fail:
// so when OnDone is last, it hands the reactor to a short-lived thread of
// its own to free. When the loop is last it frees the reactor there.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "async/channel.hpp"

namespace tavro::trace_grpc {

inline constexpr const char* kPublishMethod = "/tavrocloud.trace.TracePublish/Publish";

namespace call_event {
// The agent answered the call (its initial metadata arrived); false when
// the call failed first or ended without an answer.
struct Answered {
    bool ok;
};
// A response message, or the end of the response stream (ok false).
struct Read {
    bool ok;
    grpc::ByteBuffer message;
};
// The outstanding request write completed; false when the call is broken.
struct Written {
    bool ok;
};
// The half-close completed.
struct HalfClosed {
    bool ok;
};
// The call is over; always the last event.
struct Finished {
    grpc::Status status;
};
}  // namespace call_event

using CallEvent = std::variant<call_event::Answered, call_event::Read, call_event::Written,
                               call_event::HalfClosed, call_event::Finished>;

class PublishCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  public:
    // Room for every event that can be outstanding at once (one answer, one
    // read, one write, one half-close, the end), so posting never fails
    // while the loop holds the receiver.
    static constexpr std::size_t kEventCapacity = 8;

    // Starts the call with the first read posted; its events arrive on the
    // returned receiver.
    static std::pair<std::shared_ptr<PublishCall>, async::Receiver<CallEvent>> start(
        const std::shared_ptr<grpc::Channel>& channel);

    PublishCall(const PublishCall&) = delete;
    PublishCall& operator=(const PublishCall&) = delete;

    // Loop side: at most one read and one write at a time; after release()
    // they do nothing.
    void read();
    void write(grpc::ByteBuffer request);
    void writes_done();
    // Lets the call end once the operations under way complete. Once only;
    // nothing may be started afterwards.
    void release();
    bool released() const { return released_; }

    // Any time, also after the call ended: every operation under way
    // completes with false, and the call ends CANCELLED.
    void cancel() { context_.TryCancel(); }

    // cancel() and release(), unless released already: for a loop that
    // leaves the call before its end.
    void abandon();

  private:
    struct Private {};

  public:
    PublishCall(Private, async::Sender<CallEvent> events) : events_(std::move(events)) {}

  private:
    ~PublishCall() override = default;
    // One owner lets go; the last one frees the reactor.
    void let_go(bool on_grpc_thread) noexcept;

    void OnReadInitialMetadataDone(bool ok) override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnWritesDoneDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

    void post(CallEvent event);
    static void free_off_grpc_threads(PublishCall* call) noexcept;

    grpc::ClientContext context_;
    grpc::ByteBuffer read_buffer_;
    grpc::ByteBuffer write_buffer_;
    async::Sender<CallEvent> events_;
    // The loop's handle and gRPC (until OnDone).
    std::atomic<int> owners_{2};
    bool released_ = false;
};

}  // namespace tavro::trace_grpc
