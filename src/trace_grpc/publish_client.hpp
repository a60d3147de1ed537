#pragma once
// The publish client: carries everything that reaches a namespace's router
// to the trace agent over the Publish stream, and opens a new stream
// whenever one ends. Its connection state and the agent's last status reply
// are published through two watch cells.
//
// run() and every stream run on one event loop (the helper's single
// thread); the call's completions only post into it. The watch cells may be read
// from any task or thread.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/cancellation_token.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/publish_stream.hpp"
#include "trace_grpc/stream_failure_log.hpp"
#include "trace_grpc/trace_message.hpp"
#include "trace_pipeline/trace_router.hpp"

namespace tavro::trace_grpc {

enum class PublishConnectionState : std::uint8_t {
    // Before the first attempt.
    Idle = 0,
    // At the start of every attempt.
    Connecting = 1,
    // The agent answered the call and the stream is open.
    Connected = 2,
    // An attempt failed while Connected. A stream that ended normally
    // leaves Connected until the next attempt publishes Connecting, so from
    // Connected, Connecting follows only a normal end.
    Disconnected = 3,
};

std::string_view to_string(PublishConnectionState state);

struct TracePublishConfig {
    std::size_t max_messages_per_request = kDefaultMaxMessagesPerRequest;
    std::chrono::milliseconds flush_period = kDefaultFlushPeriod;
    // See PublishStreamSettings::replies_wake.
    bool replies_wake = true;
    // See PublishStreamSettings::stall_bound.
    std::chrono::steady_clock::duration stall_bound = kAgentStallBound;
    // The target of the INFO that a stalled agent takes requests again: a
    // host whose default directives show INFO for its own targets alone
    // names one of them, so that the INFO shows beside the stall's WARN.
    std::string_view moving_target = "tavro_trace_grpc::publish::client";
};

// An agent that ended a call before answering it, with its code and its
// own message (unescaped).
struct AgentRefusal {
    grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
    std::string message;

    // "PERMISSION_DENIED: bad token", the message escaped as debug text.
    std::string text() const;

    friend bool operator==(const AgentRefusal&, const AgentRefusal&) = default;
};

// The `status` of the agent's last reply; none before the first reply and
// after a reply without one.
using LastPublishStatus = std::optional<pb::PublishStatus>;

class TracePublishClient final : private PublishStreamObserver {
  public:
    static constexpr std::chrono::seconds kRetryAfterFailure{1};
    static constexpr std::chrono::milliseconds kRetryAfterEnd{100};

    // A client in state Idle with no status; nothing runs until run().
    TracePublishClient(AgentChannel channel, std::shared_ptr<trace_pipeline::TraceRouter> router,
                       TracePublishConfig config, async::CancellationToken token,
                       async::RandomSource random = async::thread_random_source());

    TracePublishClient(const TracePublishClient&) = delete;
    TracePublishClient& operator=(const TracePublishClient&) = delete;

    // The agent's URL for the WARNs to name (redacted); until it is given
    // they say "the agent". Before run().
    void name_agent(std::string url) { agent_url_ = std::move(url); }

    // The reconnect loop: an attempt, then 1 s after a failure or 100 ms
    // after a normal end the next one, until the token (or the awaiting
    // coroutine) is cancelled, which abandons the attempt under way with
    // its call, waits for it to unwind and returns success. Failures never
    // end it. The client must outlive the returned task.
    asio::awaitable<Status> run();

    // One attempt: subscribe to the router, open the call, send the
    // metadata snapshot and then the live messages, read the replies.
    // Success when the agent ended the stream after the client half-closed
    // (the router dropped its sinks) and every request was written.
    asio::awaitable<Status> establish_stream();

    // Receivers that have seen the current value; wait on them for changes.
    async::WatchReceiver<PublishConnectionState> state() const {
        return state_cell_.first.subscribe();
    }
    async::WatchReceiver<LastPublishStatus> status() const {
        return status_cell_.first.subscribe();
    }

    // Whether the state was ever Connected. Set where Connected is
    // published: a watch reader coalesces changes and can miss a brief one.
    bool ever_connected() const { return ever_connected_.load(std::memory_order_relaxed); }

    // How many attempts ended normally so far. A normal end follows the
    // router dropping the attempt's subscription, so a count that grew after
    // a final drain was requested says the stream that carried it completed.
    std::uint64_t normal_ends() const { return normal_ends_.load(std::memory_order_relaxed); }
    // Whether an attempt is under way whose call the agent may still
    // answer: it has not ended, and the channel holds a connection or is
    // making one. False while the client waits to retry, and while the
    // channel knows the agent to be out of reach.
    bool attempt_may_answer() const;
    // Whether an attempt is under way over a connection that is up: its call
    // reached an agent, which may still answer it.
    bool attempt_connected() const;
    // The last refusal of a call by a reached agent, if any: an agent that
    // refuses every call is there, not out of reach.
    std::optional<AgentRefusal> last_refusal() const;
    // Whether an agent ever accepted a stream: replied on it, or ended it
    // normally. An agent that answered calls only to refuse them before any
    // reply accepted none.
    bool ever_accepted() const { return ever_accepted_.load(std::memory_order_relaxed); }

  private:
    void on_answered() override;
    void on_status(std::optional<pb::PublishStatus> status) override;
    void on_totals_distrusted(std::uint64_t total, std::uint64_t written,
                              std::optional<std::uint64_t> previous) override;
    void on_refused(const grpc::Status& status) override;
    void on_stalled(std::chrono::steady_clock::duration quiet, std::uint64_t rows) override;
    void on_moving(std::chrono::steady_clock::duration quiet) override;
    // The WARN of a refusal that the last attempt met, unless logged already.
    void report_refusal();
    // The agent took rows: a reply, or a stream it ended normally.
    void note_accepted();
    // "the agent at 'URL'" (redacted), or "the agent".
    std::string agent_text() const;

    void set_state(PublishConnectionState state);
    // A stream the agent had answered failed with `error`, losing `rows`
    // tracked rows (see StreamFailureLog).
    void report_stream_failure(const Error& error, std::uint64_t rows);
    asio::awaitable<Status> subscribe_and_stream();
    // establish_stream until it ends or the token is cancelled (none).
    asio::awaitable<std::optional<Status>> attempt_until_cancelled();
    // Waits `delay`; false when the token was cancelled first.
    asio::awaitable<bool> pause(std::chrono::steady_clock::duration delay);

    const AgentChannel channel_;
    const std::shared_ptr<trace_pipeline::TraceRouter> router_;
    const TracePublishConfig config_;
    const async::CancellationToken token_;
    const async::RandomSource random_;
    std::string agent_url_;

    // Each cell with the client's own receiver, so that publishing never
    // fails while the client lives.
    std::pair<async::WatchSender<PublishConnectionState>,
              async::WatchReceiver<PublishConnectionState>>
        state_cell_;
    std::pair<async::WatchSender<LastPublishStatus>, async::WatchReceiver<LastPublishStatus>>
        status_cell_;
    std::atomic<bool> ever_connected_{false};
    std::atomic<std::uint64_t> normal_ends_{0};
    std::atomic<bool> attempting_{false};
    // An agent found counting some other way stays so for the whole run: a
    // process-wide total, say, can look right again on a later stream.
    bool totals_distrusted_ = false;
    std::optional<AgentRefusal> refusal_;
    // Calls refused so far: an attempt whose end raised it was refused.
    std::uint64_t refusals_ = 0;
    std::atomic<bool> ever_accepted_{false};
    // The tracked rows the last stream counted lost.
    std::uint64_t last_stream_lost_ = 0;
    StreamFailureLog failure_log_;
    // Whether the refusal held in refusal_ was logged: a WARN when a
    // refusal first happens, not one per retry.
    bool refusal_logged_ = false;

  public:
    // How the latest attempt failed (its error as logged, the agent's code
    // and escaped message within), until an attempt ends normally: the
    // cause a stop that finds no stream open can name. On the loop's thread.
    const std::optional<std::string>& last_failure() const { return last_failure_; }

  private:
    std::optional<std::string> last_failure_;
};

}  // namespace tavro::trace_grpc
