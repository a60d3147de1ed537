#pragma once
// One publish stream, from the started call to its end: the metadata
// snapshot and then the live messages, grouped into requests written one at
// a time, and the agent's replies read as they come. All of it runs in one
// loop on the event loop; the call's reactions only post events into it.

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "async/channel.hpp"
#include "async/select.hpp"
#include "base/error.hpp"
#include "trace/ipc_message.hpp"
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

  protected:
    ~PublishStreamObserver() = default;
};

struct PublishStreamSettings {
    std::size_t max_messages = kDefaultMaxMessagesPerRequest;
    std::chrono::steady_clock::duration flush_period = kDefaultFlushPeriod;
    std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(300);
    std::size_t max_request_bytes = kRequestSendBytes;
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
    // that the reactor is freed here on the loop.
    asio::awaitable<Status> run();

    // After run(): the tracked rows this stream took go to the ledger, as
    // delivered when the stream completed (run() succeeded), else the ones
    // the agent's replies did not acknowledge as lost, with those still
    // queued for the stream. A reply's total_messages acknowledges that
    // many of the stream's first messages.
    void settle(bool completed);

  private:
    // Counts a message taken into a request, with its rows when tracked.
    void count_taken(const trace::IpcMessageWithId& message);
    void acknowledge(std::uint64_t messages);

    void handle(CallEvent event);
    void take_live(trace::SharedIpcMessage message, Clock::time_point now);
    void fill_from_snapshot(Clock::time_point now);
    void start_writes(Clock::time_point now);
    // No more requests: after the agent's end, a failed write or a cancel.
    void stop_writing();
    Status outcome() const;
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

    bool answered_ = false;
    bool live_ended_ = false;
    bool write_busy_ = false;
    bool write_failed_ = false;
    bool writing_stopped_ = false;
    bool half_close_started_ = false;
    bool half_closed_ = false;
    bool read_ended_ = false;
    bool answer_timed_out_ = false;
    bool reply_undecodable_ = false;
    std::optional<grpc::Status> final_status_;

    // Tracked rows taken and not yet acknowledged, by the stream's message
    // number.
    struct InFlight {
        std::uint64_t message;
        std::shared_ptr<trace_pipeline::RowLedger::Counts> counts;
        std::uint32_t rows;
    };
    std::shared_ptr<trace_pipeline::RowLedger> ledger_;
    std::deque<InFlight> in_flight_;
    std::uint64_t messages_taken_ = 0;
    bool settled_ = false;
};

}  // namespace tavro::trace_grpc
