#include "trace_grpc/publish_call.hpp"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <pthread.h>

#include <thread>

#include "base/log.hpp"

namespace tavro::trace_grpc {

namespace {

// The completion queue of every call of the process and the one thread that
// waits on it; both live until the process exits.
class CallQueue {
  public:
    // Absent when its thread could not be started.
    static CallQueue* get() {
        static CallQueue* const queue = make();
        return queue;
    }

    grpc::CompletionQueue* cq() { return &cq_; }

  private:
    static CallQueue* make() {
        auto* queue = new CallQueue;
        try {
            std::thread([queue] { queue->run(); }).detach();
        } catch (...) {
            queue->cq_.Shutdown();
            delete queue;
            return nullptr;
        }
        return queue;
    }

    void run() {
        (void)::pthread_setname_np(::pthread_self(), "publish_cq");
        void* tag = nullptr;
        bool ok = false;
        while (cq_.Next(&tag, &ok)) {
            const auto* done = static_cast<const PublishCall::Tag*>(tag);
            done->call->complete(done->op, ok);
        }
    }

    grpc::CompletionQueue cq_;
};

// An answer of trailers only is the agent ending the call without
// answering it, though its wait for the answer completes with true. gRPC
// tells them apart only for its callback reactors; this one asks for us.
class TrailersOnlyProbe final : public grpc::internal::ClientReactor {
  public:
    void OnDone(const grpc::Status&) override {}
};

bool trailers_only(grpc_call* call) {
    static const TrailersOnlyProbe probe;
    return probe.InternalTrailersOnly(call);
}

}  // namespace

PublishCall::PublishCall(Private, async::Sender<CallEvent> events) : events_(std::move(events)) {
    for (std::size_t i = 0; i < std::size(tags_); ++i) tags_[i] = Tag{this, static_cast<Op>(i)};
}

std::pair<std::shared_ptr<PublishCall>, async::Receiver<CallEvent>> PublishCall::start(
    const std::shared_ptr<grpc::Channel>& channel) {
    auto [tx, rx] = async::make_channel<CallEvent>(kEventCapacity);
    // The handle's deleter lets go of the loop's share; a loop that drops it
    // before the call's end abandons the call.
    std::shared_ptr<PublishCall> call(new PublishCall(Private{}, std::move(tx)),
                                      [](PublishCall* c) {
                                          c->abandon();
                                          c->let_go();
                                      });
    CallQueue* queue = CallQueue::get();
    if (queue == nullptr) {
        // Nothing will complete: the call fails at once, as one whose
        // channel could not be used.
        call->post(call_event::Answered{false});
        call->post(call_event::Read{false, {}});
        call->post(call_event::Finished{grpc::Status(
            grpc::StatusCode::UNAVAILABLE, "no thread for the publish call's completion queue")});
        call->ended_ = true;
        call->owners_.store(1, std::memory_order_relaxed);
        call->released_ = true;
        return {std::move(call), std::move(rx)};
    }
    // Requests are encoded by the client in the protocol's field order, so
    // the call carries bytes, not generated messages.
    grpc::GenericStub stub(channel);
    call->stream_ = stub.PrepareCall(&call->context_, kPublishMethod, queue->cq());
    call->begin();
    call->stream_->StartCall(call->tag(Op::Start));
    call->begin();
    call->stream_->ReadInitialMetadata(call->tag(Op::Answer));
    return {std::move(call), std::move(rx)};
}

void PublishCall::begin() {
    const std::lock_guard lock(mutex_);
    ++under_way_;
}

void PublishCall::write(grpc::ByteBuffer request) {
    if (released_) return;
    write_buffer_ = std::move(request);
    if (begin_send(Op::Write)) stream_->Write(write_buffer_, tag(Op::Write));
}

void PublishCall::writes_done() {
    if (released_) return;
    if (begin_send(Op::WritesDone)) stream_->WritesDone(tag(Op::WritesDone));
}

bool PublishCall::begin_send(Op op) {
    const std::lock_guard lock(mutex_);
    ++under_way_;
    if (started_) return true;
    // The call's start still sends its metadata through the operation set
    // that writes and the half-close use: they wait for it.
    deferred_send_ = op;
    return false;
}

void PublishCall::send_deferred() {
    std::optional<Op> op;
    {
        const std::lock_guard lock(mutex_);
        started_ = true;
        op = std::exchange(deferred_send_, std::nullopt);
    }
    if (op == Op::Write) {
        stream_->Write(write_buffer_, tag(Op::Write));
    } else if (op == Op::WritesDone) {
        stream_->WritesDone(tag(Op::WritesDone));
    }
}

void PublishCall::read_next() {
    if (released_) return;
    begin();
    stream_->Read(&read_buffer_, tag(Op::Read));
}

void PublishCall::await_write(bool waiting) {
    const std::lock_guard lock(mutex_);
    write_awaited_ = waiting;
    if (waiting) post_held_write(true);
}

void PublishCall::await_replies(bool waiting) {
    const std::lock_guard lock(mutex_);
    replies_awaited_ = waiting;
}

void PublishCall::release() {
    if (released_) return;
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
        ended = end_if_due();
    }
    if (ended) let_go();
}

void PublishCall::abandon() {
    if (released_) return;
    cancel();
    release();
}

void PublishCall::post(CallEvent event) {
    queue(std::move(event), true);
}

void PublishCall::post_quietly(CallEvent event) {
    queue(std::move(event), false);
}

void PublishCall::queue(CallEvent event, bool wake) {
    auto sent =
        wake ? events_.try_send(std::move(event)) : events_.try_send_quiet(std::move(event));
    // Closed: the loop has left the call and wants nothing more. Full cannot
    // happen (each operation has at most one event outstanding); should it,
    // it is said rather than passed over.
    if (!sent && sent.error() == async::TrySendError::Full) {
        TAVRO_LOG_ERROR("tavro_trace_grpc::publish::call",
                        "the publish call's event queue is full; an event of the call is lost");
    }
}

void PublishCall::post_held_write(bool wake) {
    if (!held_write_) return;
    call_event::Written written{*std::exchange(held_write_, std::nullopt)};
    wake ? post(written) : post_quietly(written);
}

void PublishCall::post_in_order(CallEvent event, bool wake) {
    post_held_write(wake);
    wake ? post(std::move(event)) : post_quietly(std::move(event));
}

void PublishCall::complete(Op op, bool ok) {
    switch (op) {
        case Op::Start:
            // Failed or not, what waited is sent; it then fails as well.
            send_deferred();
            break;
        case Op::Status:
            break;
        case Op::Answer: {
            const bool answered = ok && !trailers_only(context_.c_call());
            {
                const std::lock_guard lock(mutex_);
                post_in_order(call_event::Answered{answered});
            }
            // Answered or failed: the first read, and the wait for the
            // status, which may not be under way together with the answer's
            // wait.
            begin();
            stream_->Read(&read_buffer_, tag(Op::Read));
            begin();
            stream_->Finish(&status_, tag(Op::Status));
            break;
        }
        case Op::Read: {
            // The buffer travels with the event; the next read waits for
            // the loop to take it (read_next), so the agent is paced by the
            // loop and the call holds one reply at a time.
            const std::lock_guard lock(mutex_);
            post_in_order(call_event::Read{ok, ok ? std::move(read_buffer_) : grpc::ByteBuffer()},
                          !ok || replies_awaited_);
            break;
        }
        case Op::Write: {
            const std::lock_guard lock(mutex_);
            if (write_awaited_) {
                post(call_event::Written{ok});
            } else {
                held_write_ = ok;
            }
            break;
        }
        case Op::WritesDone: {
            const std::lock_guard lock(mutex_);
            post_in_order(call_event::HalfClosed{ok});
            break;
        }
    }
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        --under_way_;
        if (op == Op::Status) status_in_ = true;
        ended = end_if_due();
    }
    // Nothing of the call is touched after letting go.
    if (ended) let_go();
}

bool PublishCall::end_if_due() {
    if (ended_ || !status_in_ || !released_ || under_way_ != 0) return false;
    ended_ = true;
    post_in_order(call_event::Finished{status_});
    return true;
}

void PublishCall::let_go() noexcept {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tavro::trace_grpc
