#pragma once
// One publish stream, from the started call to its end: the metadata
// snapshot and then the live messages, grouped into requests written one at
// a time, and the agent's replies read as they come. All of it runs in one
// loop on the event loop; the call's reactions only post events into it.

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/deadline.hpp"
#include "async/select.hpp"
#include "base/error.hpp"
#include "trace/ipc_message.hpp"
#include "trace_grpc/publish_account.hpp"
#include "trace_grpc/publish_call.hpp"
#include "trace_grpc/publish_limits.hpp"
#include "trace_grpc/request_batch.hpp"
#include "trace_grpc/trace_message.hpp"
#include "trace_pipeline/row_ledger.hpp"

namespace tavro::trace_grpc {

// What a stream tells its client as it goes.
class PublishStreamObserver {
  public:
    // The agent answered the call: the stream is open.
    virtual void on_answered() = 0;
    // A reply arrived, with its status or none.
    virtual void on_status(std::optional<pb::PublishStatus> status) = 0;
    // A reply's total showed the agent counting some other way than this
    // stream's messages (`total` against `written`, or below `previous`, its
    // total before); its totals acknowledge nothing from now on.
    virtual void on_totals_distrusted(std::uint64_t total, std::uint64_t written,
                                      std::optional<std::uint64_t> previous) = 0;
    // The agent was reached (the connection was up) but ended the call with
    // `status` before answering it: no such method, a refusal, a call
    // failed before its headers.
    virtual void on_refused(const grpc::Status& status) = 0;
    // The agent has taken nothing for `quiet` while a request waited on it;
    // `rows` tracked rows of the stream wait unacknowledged.
    virtual void on_stalled(std::chrono::steady_clock::duration quiet, std::uint64_t rows) = 0;
    // The agent took something again after on_stalled, `quiet` after it
    // last had.
    virtual void on_moving(std::chrono::steady_clock::duration quiet) = 0;

  protected:
    ~PublishStreamObserver() = default;
};

struct PublishStreamSettings {
    std::size_t max_messages = kDefaultMaxMessagesPerRequest;
    std::chrono::steady_clock::duration flush_period = kDefaultFlushPeriod;
    std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(300);
    std::size_t max_request_bytes = kRequestSendBytes;
    // False once an earlier stream found the agent's totals no
    // acknowledgements.
    bool trust_totals = true;
    // Whether each reply wakes the loop while requests are written (the
    // status watch then follows every reply). False: replies are taken with
    // the stream's next turn; the stream's end, and a reply beyond one per
    // request written, wake it as ever.
    bool replies_wake = true;
    std::chrono::steady_clock::duration stall_bound = kAgentStallBound;
};

class PublishStream {
  public:
    using Clock = std::chrono::steady_clock;

    PublishStream(std::shared_ptr<grpc::Channel> channel,
                  std::vector<trace::IpcMessageWithId> snapshot,
                  async::Receiver<trace::SharedIpcMessage> live, PublishStreamSettings settings,
                  PublishStreamObserver& observer, async::RandomSource random,
                  std::shared_ptr<trace_pipeline::RowLedger> ledger = nullptr);

    PublishStream(const PublishStream&) = delete;
    PublishStream& operator=(const PublishStream&) = delete;

    // Longest wait for a cancelled call to end when the stream is cancelled.
    static constexpr std::chrono::milliseconds kAbandonWait{50};

    // Cancels the call when the stream is destroyed before its end.
    ~PublishStream();

    // Starts the call and runs it to its end. Success only when the client
    // half-closed after every request was written and the agent then ended
    // the stream with OK; an end that comes sooner, even with OK, left
    // messages unsent and is an error. When the waiting coroutine is
    // cancelled, the call is cancelled and its end awaited (briefly), so
    // that the call is freed here on the loop.
    asio::awaitable<Status> run();

    // After run(): the tracked rows this stream took go to the ledger (see
    // PublishAccount; `completed` when run() succeeded), and those still
    // queued for the stream count lost. Returns the tracked rows counted
    // lost.
    std::uint64_t settle(bool completed);

  private:
    // Why no more requests are written, when that comes before the
    // half-close.
    enum class Cut : std::uint8_t {
        AnswerTimeout,
        ReplyUndecodable,
        WriteFailed,
        // The agent ended the response stream.
        ReadEnded,
        Abandoned,
    };

    // The phases of the call. Requests are written as they are due from the
    // start, before the agent answers too; the half-close follows the last
    // completed write once the router dropped this stream.
    struct Writing {};
    // The router dropped this stream: what is left is written, then the
    // half-close starts.
    struct WritingLast {};
    struct HalfClosing {};
    // An OK end from here on is a success.
    struct HalfClosed {};
    // No more requests, for `why` (the first reason stays); a write under
    // way may still complete.
    struct Stopped {
        Cut why;
    };
    // The call's final status is in, and with it the stream's result.
    struct Finished {
        Status outcome;
    };
    using Phase = std::variant<Writing, WritingLast, HalfClosing, HalfClosed, Stopped, Finished>;

    // The agent's answer is no phase of the call: it may come while requests
    // are written, during the half-close, after its deadline or never.
    enum class Answer : std::uint8_t { Awaited, Given, TimedOut };
    // Whether the agent takes what waits on it: Stalled once it took nothing
    // for the stall bound while a write was under way (reported once), until
    // a write completes or a reply acknowledges more. While Stalled, both
    // wake the loop, so that the agent moving again is told when it does.
    enum class Progress : std::uint8_t { Moving, Stalled };

    void handle(CallEvent event);
    void on_reply(grpc::ByteBuffer& bytes, Clock::time_point at);
    void take(const trace::IpcMessageWithId& message, Clock::time_point now);
    void take_live(trace::SharedIpcMessage message, Clock::time_point now);
    void fill_from_snapshot(Clock::time_point now);
    void start_writes(Clock::time_point now);
    // The agent took something at `at`.
    void moved(Clock::time_point at);
    // The stall bound passed with a write under way: a stall only when the
    // call holds nothing unread that the agent took since.
    void check_stall();
    // No more requests, for `why`; the first reason stays.
    void stop_writing(Cut why);
    bool finished() const;
    void finish(grpc::Status status);
    Status outcome(const grpc::Status& status) const;
    bool refused(const grpc::Status& status) const;
    asio::awaitable<void> abandon();

    std::shared_ptr<grpc::Channel> channel_;
    std::deque<trace::IpcMessageWithId> snapshot_;
    async::Receiver<trace::SharedIpcMessage> live_;
    const PublishStreamSettings settings_;
    PublishStreamObserver& observer_;
    async::RandomSource random_;

    std::shared_ptr<PublishCall> call_;
    std::optional<async::Receiver<CallEvent>> events_;
    RequestBatch batch_;

    Phase phase_ = Writing{};
    // The messages of the write under way, if any: so that the agent has
    // something to take. Only while writing or stopped; the half-close
    // starts once none is.
    std::optional<std::uint64_t> in_flight_;
    Answer answer_ = Answer::Awaited;
    Progress progress_ = Progress::Moving;
    // The last time the agent took something, or a write started after none
    // was under way.
    Clock::time_point progress_at_{};
    // When the stall is due; made with the loop's executor in run().
    std::optional<async::Deadline> stall_at_;
    std::uint64_t requests_ = 0;
    std::uint64_t replies_ = 0;

    std::shared_ptr<trace_pipeline::RowLedger> ledger_;
    PublishAccount account_;
};

}  // namespace tavro::trace_grpc
