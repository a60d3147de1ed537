#pragma once
// One Publish call on gRPC's completion-queue API. Its completions arrive
// on one thread of ours that serves every call of the process, and only
// post small events into the event loop, where the publish stream keeps all
// of its state and starts every operation.
//
// Why not the callback API: on Linux gRPC serves it with a pool of threads
// sized from the core count that each wake every second to poll, which made
// an idle capture wake several times a second more than a plain client. The
// completion queue's thread sleeps until something completes.
//
// Operations are started from the loop (the first read and the wait for the
// call's status from the queue's thread, once the agent answered or the
// call failed). Each next read starts only when the loop has taken the
// reply before it (read_next), so the agent's replies are paced by the loop,
// the call holds one reply's bytes at a time, and every operation has at
// most one event outstanding: the queue never fills. The call ends (the `Finished`
// event, always the last) only after the loop has released it, which the
// loop does once it will start nothing more, and once every operation
// under way has completed.
// The loop may keep its handle longer, and cancel through it at any time;
// dropping the last copy of the handle abandons the call.
//
// The call has two owners, the loop's handle and the queue's thread (until
// the end is posted), and whichever lets go last frees it; one atomic count
// decides.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "async/channel.hpp"

namespace tavro::trace_grpc {

inline constexpr const char* kPublishMethod = "/tavrocloud.trace.TracePublish/Publish";

namespace call_event {
using Clock = std::chrono::steady_clock;

// The agent answered the call (its initial metadata arrived); false when
// the call failed first or ended without an answer.
struct Answered {
    bool ok;
};
// A response message, or the end of the response stream (ok false); `at`
// is when it arrived, which may be well before the loop takes it.
struct Read {
    bool ok;
    grpc::ByteBuffer message;
    Clock::time_point at{};
};
// The outstanding request write completed, at `at` (held back or not);
// false when the call is broken.
struct Written {
    bool ok;
    Clock::time_point at{};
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

class PublishCall {
  public:
    // Room for the events that can be outstanding at once: one answer, one
    // reply (the next read waits for read_next), one write's completion,
    // one half-close and the end.
    static constexpr std::size_t kEventCapacity = 8;

    // Starts the call; the first read follows the agent's answer. Its events
    // arrive on the returned receiver.
    static std::pair<std::shared_ptr<PublishCall>, async::Receiver<CallEvent>> start(
        const std::shared_ptr<grpc::Channel>& channel);

    PublishCall(const PublishCall&) = delete;
    PublishCall& operator=(const PublishCall&) = delete;

    // Loop side: one send at a time, a write or the half-close, each after
    // the completion of the one before; also before the call started, which
    // then sends it. A send while another is under way is a fault of the
    // caller: it asserts, and where asserts are off it is refused with an
    // ERROR. After release() they do nothing.
    void write(grpc::ByteBuffer request);
    void writes_done();
    // The loop took the last reply (a Read event with ok): the next read
    // starts. Nothing after the end of the replies or release(). A read
    // while one is under way is a fault of the caller, treated as a second
    // send is.
    void read_next();
    // Whether the loop waits for the write under way. A write's completion
    // that nothing waits for does not wake the loop: it is posted just ahead
    // of the call's next event, or as soon as the loop comes to wait for it,
    // so the events keep their order (a reply after its write).
    void await_write(bool waiting);
    // Whether the loop waits for the agent's replies (so at first). A reply
    // nothing waits for is queued without waking the loop, which takes it
    // at its next turn; the end of the replies always wakes it.
    // Both may be told every turn: telling what was last told takes no lock.
    void await_replies(bool waiting);
    // Queues a write's completion held back, if any, without waking the
    // loop: for a loop that is about to take whatever the call holds.
    void hand_over_held();
    // Lets the call end once the operations under way complete. Nothing is
    // started afterwards; once more does nothing.
    void release();

    // Any time, also after the call ended: every operation under way
    // completes with false, and the call ends CANCELLED.
    void cancel() { context_.TryCancel(); }

    // cancel() and release(), unless released already: for a loop that
    // leaves the call before its end.
    void abandon();

    // What the queue's thread hands back with a completion.
    enum class Op : std::uint8_t { Start, Answer, Read, Write, WritesDone, Status };
    static constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Status) + 1;
    struct Tag {
        PublishCall* call;
        Op op;
    };
    // On the queue's thread.
    void complete(Op op, bool ok);

  private:
    struct Private {};

  public:
    explicit PublishCall(Private, async::Sender<CallEvent> events);

  private:
    // The call's life; its edges are in enter().
    enum class Life : std::uint8_t {
        // Sends wait for the start to complete, which then sends them.
        Starting,
        // Sends go out at once.
        Open,
        // The loop starts nothing more; the end follows once nothing is
        // under way.
        Released,
        // `Finished` is posted.
        Ended,
    };
    // The loop's waits, as bits of `awaited_`.
    enum Awaited : std::uint8_t { kAwaitWrite = 1, kAwaitReplies = 2 };
    // A write's completion that nothing waited for, not yet posted.
    enum class HeldWrite : std::uint8_t { None, Ok, Failed };

    ~PublishCall() = default;
    // One owner lets go; the last one frees the call.
    void let_go() noexcept;
    // Under `mutex_`: moves the call's life on, along an allowed edge only;
    // another edge asserts, and where asserts are off it is refused with an
    // ERROR (false) and the life stays.
    bool enter(Life next);
    static std::string_view life_name(Life life);
    static std::string_view op_name(Op op);
    static constexpr std::uint8_t bit(Op op) {
        return std::uint8_t(1U << static_cast<unsigned>(op));
    }
    bool under_way(Op op) const { return (under_way_ & bit(op)) != 0; }
    // In `under_way_` beside the operations: the queue's thread is handling
    // a completion of the call.
    static constexpr std::uint8_t kCompleting = std::uint8_t(1U << kOpCount);
    // Under `mutex_`: counts `op` under way; the caller then starts it. One
    // of its kind under way already asserts, and is refused with an ERROR
    // (false) where asserts are off.
    bool begin(Op op);
    // Counts a send under way, and takes the write's `request` (if any);
    // false when it is not to be started now: the call is released, the
    // send is refused, or the start completes first and then sends it.
    bool begin_send(Op op, grpc::ByteBuffer* request);
    // Once the start completed: the send that waited for it, if any.
    void send_after_start();
    void* tag(Op op) { return &tags_[static_cast<std::size_t>(op)]; }
    // The end, once the loop has released the call and nothing is under way
    // (the wait for the status included); under `mutex_`. Returns whether it
    // posted it.
    bool end_if_due();

    void post(CallEvent event);
    // Without waking the loop, when it can take the event later.
    void post_quietly(CallEvent event);
    void queue(CallEvent event, bool wake);
    // Under `mutex_`: the write's completion held back, if any; quietly
    // when `wake` is false.
    void post_held_write(bool wake);
    // Under `mutex_`: the held write's completion, then `event`; quietly
    // when `wake` is false.
    void post_in_order(CallEvent event, bool wake = true);

    grpc::ClientContext context_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
    grpc::ByteBuffer read_buffer_;
    grpc::ByteBuffer write_buffer_;
    grpc::Status status_;
    std::array<Tag, kOpCount> tags_;
    async::Sender<CallEvent> events_;
    // The loop's handle and the queue's thread (until the end is posted).
    std::atomic<int> owners_{2};

    // Shared by the loop and the queue's thread.
    std::mutex mutex_;
    Life life_ = Life::Starting;
    // Bits of the operations under way, each at most once, and
    // `kCompleting`.
    std::uint8_t under_way_ = 0;
    // Only the loop writes it (under the lock), so the loop reads it without.
    std::uint8_t awaited_ = kAwaitReplies;
    HeldWrite held_write_ = HeldWrite::None;
    call_event::Clock::time_point held_write_at_{};
};

}  // namespace tavro::trace_grpc
