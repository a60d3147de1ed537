#include "trace_grpc/publish_call.hpp"

#include <fmt/format.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <pthread.h>

#include <cassert>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "trace_grpc/trailers_only_probe.hpp"

namespace tavro::trace_grpc {

namespace {

constexpr std::string_view kTarget = "tavro_trace_grpc::publish::call";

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

}  // namespace

PublishCall::PublishCall(Private, async::Sender<CallEvent> events) : events_(std::move(events)) {
    for (std::size_t i = 0; i < tags_.size(); ++i) tags_[i] = Tag{this, static_cast<Op>(i)};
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
        {
            const std::lock_guard lock(call->mutex_);
            (void)call->enter(Life::Ended);
        }
        call->owners_.store(1, std::memory_order_relaxed);
        return {std::move(call), std::move(rx)};
    }
    // Requests are encoded by the client in the protocol's field order, so
    // the call carries bytes, not generated messages.
    grpc::GenericStub stub(channel);
    call->stream_ = stub.PrepareCall(&call->context_, kPublishMethod, queue->cq());
    {
        const std::lock_guard lock(call->mutex_);
        call->begin(Op::Start);
        call->begin(Op::Answer);
    }
    call->stream_->StartCall(call->tag(Op::Start));
    call->stream_->ReadInitialMetadata(call->tag(Op::Answer));
    return {std::move(call), std::move(rx)};
}

std::string_view PublishCall::life_name(Life life) {
    switch (life) {
        case Life::Starting:
            return "starting";
        case Life::Open:
            return "open";
        case Life::Released:
            return "released";
        case Life::Ended:
            return "ended";
    }
    return "?";
}

std::string_view PublishCall::op_name(Op op) {
    static constexpr std::array<std::string_view, kOpCount> kNames{
        "start", "wait for the answer", "read", "write", "half-close", "wait for the status"};
    return kNames[static_cast<std::size_t>(op)];
}

bool PublishCall::enter(Life next) {
    // Starting to Ended only when nothing could be started at all.
    const bool allowed = (life_ == Life::Starting && next != Life::Starting) ||
                         (life_ == Life::Open && next == Life::Released) ||
                         (life_ == Life::Released && next == Life::Ended);
    if (!allowed) {
        assert(false && "the publish call's life moves on along its edges only");
        TAVRO_LOG_ERROR(kTarget, fmt::format("the publish call cannot move from {} to {}; the "
                                             "move is refused",
                                             life_name(life_), life_name(next)));
        return false;
    }
    life_ = next;
    return true;
}

bool PublishCall::begin(Op op) {
    if (under_way(op)) {
        assert(false && "one operation of a kind at a time");
        TAVRO_LOG_ERROR(kTarget, fmt::format("a {} on the publish call while another is under way "
                                             "is refused",
                                             op_name(op)));
        return false;
    }
    under_way_ |= bit(op);
    return true;
}

void PublishCall::write(grpc::ByteBuffer request) {
    if (begin_send(Op::Write, &request)) stream_->Write(write_buffer_, tag(Op::Write));
}

void PublishCall::writes_done() {
    if (begin_send(Op::WritesDone, nullptr)) stream_->WritesDone(tag(Op::WritesDone));
}

bool PublishCall::begin_send(Op op, grpc::ByteBuffer* request) {
    const std::lock_guard lock(mutex_);
    if (life_ == Life::Released || life_ == Life::Ended) return false;
    // gRPC takes one write or half-close at a time.
    if (under_way(Op::Write) || under_way(Op::WritesDone)) {
        assert(false && "one send at a time: a write or a half-close while another is under way");
        TAVRO_LOG_ERROR(kTarget,
                        "a send on the publish call while another is under way is refused");
        return false;
    }
    // No write is under way: the buffer is free.
    if (request != nullptr) write_buffer_ = std::move(*request);
    (void)begin(op);
    // The call's start still sends its metadata through the operation set
    // that writes and the half-close use: before it completed, the send
    // waits for it.
    return life_ == Life::Open;
}

void PublishCall::send_after_start() {
    bool write = false;
    bool writes_done = false;
    {
        const std::lock_guard lock(mutex_);
        // Released already: what was counted under way is still sent, and
        // completes, failing once the call is cancelled.
        if (life_ == Life::Starting) (void)enter(Life::Open);
        write = under_way(Op::Write);
        writes_done = under_way(Op::WritesDone);
    }
    if (write) {
        stream_->Write(write_buffer_, tag(Op::Write));
    } else if (writes_done) {
        stream_->WritesDone(tag(Op::WritesDone));
    }
}
void PublishCall::read_next() {
    {
        const std::lock_guard lock(mutex_);
        if (life_ == Life::Released || life_ == Life::Ended) return;
        if (!begin(Op::Read)) return;
    }
    stream_->Read(&read_buffer_, tag(Op::Read));
}

void PublishCall::await_write(bool waiting) {
    const std::uint8_t awaited =
        waiting ? (awaited_ | kAwaitWrite) : (awaited_ & ~std::uint8_t{kAwaitWrite});
    if (awaited == awaited_) return;
    const std::lock_guard lock(mutex_);
    awaited_ = awaited;
    if (waiting) post_held_write(true);
}

void PublishCall::await_replies(bool waiting) {
    const std::uint8_t awaited =
        waiting ? (awaited_ | kAwaitReplies) : (awaited_ & ~std::uint8_t{kAwaitReplies});
    if (awaited == awaited_) return;
    const std::lock_guard lock(mutex_);
    awaited_ = awaited;
}

void PublishCall::hand_over_held() {
    const std::lock_guard lock(mutex_);
    post_held_write(false);
}

void PublishCall::release() {
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        if (life_ == Life::Released || life_ == Life::Ended) return;
        if (!enter(Life::Released)) return;
        ended = end_if_due();
    }
    if (ended) let_go();
}

void PublishCall::abandon() {
    {
        const std::lock_guard lock(mutex_);
        if (life_ == Life::Released || life_ == Life::Ended) return;
    }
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
        TAVRO_LOG_ERROR(kTarget,
                        "the publish call's event queue is full; an event of the call is lost");
    }
}

void PublishCall::post_held_write(bool wake) {
    if (held_write_ == HeldWrite::None) return;
    call_event::Written written{std::exchange(held_write_, HeldWrite::None) == HeldWrite::Ok,
                                held_write_at_};
    wake ? post(written) : post_quietly(written);
}

void PublishCall::post_in_order(CallEvent event, bool wake) {
    post_held_write(wake);
    wake ? post(std::move(event)) : post_quietly(std::move(event));
}

void PublishCall::complete(Op op, bool ok) {
    // When the agent took a request or sent a reply, for the loop's stall
    // watch, which may take the event much later.
    const auto at = call_event::Clock::now();
    {
        // The operation is over before its event is posted, since the loop
        // may start the next of its kind as soon as it takes the event; the
        // completion under way holds the end back until it is handled.
        const std::lock_guard lock(mutex_);
        under_way_ = static_cast<std::uint8_t>((under_way_ & ~bit(op)) | kCompleting);
    }
    switch (op) {
        case Op::Start:
            // Failed or not, what waited is sent; it then fails as well.
            send_after_start();
            break;
        case Op::Status:
            break;
        case Op::Answer: {
            const bool answered = ok && !answered_with_trailers_only(context_);
            bool read = false;
            bool status = false;
            {
                const std::lock_guard lock(mutex_);
                post_in_order(call_event::Answered{answered});
                // Answered or failed: the first read, and the wait for the
                // status, which may not be under way together with the
                // answer's wait. Counted while this completion holds the end
                // back, so that nothing is under way only once the status is
                // in.
                read = begin(Op::Read);
                status = begin(Op::Status);
            }
            if (read) stream_->Read(&read_buffer_, tag(Op::Read));
            if (status) stream_->Finish(&status_, tag(Op::Status));
            break;
        }
        case Op::Read: {
            // The buffer travels with the event; the next read waits for
            // the loop to take it (read_next), so the agent is paced by the
            // loop and the call holds one reply at a time.
            const std::lock_guard lock(mutex_);
            post_in_order(
                call_event::Read{ok, ok ? std::move(read_buffer_) : grpc::ByteBuffer(), at},
                !ok || (awaited_ & kAwaitReplies) != 0);
            break;
        }
        case Op::Write: {
            const std::lock_guard lock(mutex_);
            if ((awaited_ & kAwaitWrite) != 0) {
                post(call_event::Written{ok, at});
            } else {
                held_write_ = ok ? HeldWrite::Ok : HeldWrite::Failed;
                held_write_at_ = at;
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
        under_way_ &= static_cast<std::uint8_t>(~kCompleting);
        ended = end_if_due();
    }
    // Nothing of the call is touched after letting go.
    if (ended) let_go();
}

bool PublishCall::end_if_due() {
    if (life_ != Life::Released || under_way_ != 0) return false;
    if (!enter(Life::Ended)) return false;
    post_in_order(call_event::Finished{status_});
    return true;
}

void PublishCall::let_go() noexcept {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tavro::trace_grpc
