#pragma once
// The helper's handle on the trace pipeline: the namespace "packet" with its
// router, the publish client that streams everything the router carries to
// the agent, and the one trace source the helper's sink writes into. Two
// tasks run beside it: the publisher, and a watch of its connection state
// that WARNs of an agent out of reach. `finish` closes the pipeline and
// says whether the tail reached the agent.
//
// Everything runs on the helper's single event-loop thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancellation_token.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "trace_grpc/publish_client.hpp"
#include "trace_pipeline/trace_namespace.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::helper {

inline constexpr std::string_view kOutputLogTarget = "tavro_packet_helper::output";
inline constexpr std::string_view kNamespaceName = "packet";

// What became of the trace tail: it says what happened, and the run alone
// decides what that makes of the stop (run::final_outcome).
struct TailOutcome {
    enum class Kind : std::uint8_t {
        // An attempt that ended normally after the final drain carried it.
        Confirmed,
        // No agent was ever reached: no connection came up for a call.
        NeverConnected,
        // An agent was reached (a call's connection was up) but answered
        // none of the calls: slow, overloaded, or taking no streams.
        Unanswered,
        // An agent was reached and refused every call (`reason`: the last
        // refusal, as AgentRefusal::text gives it).
        Refused,
        // An agent took streams, but the tail's delivery is not known
        // (`reason`).
        Unconfirmed,
    };
    Kind kind = Kind::Confirmed;
    // Why the tail was not confirmed (Unconfirmed), or the agent's last
    // refusal (Refused); empty otherwise.
    std::string reason;

    static TailOutcome confirmed() { return {Kind::Confirmed, {}}; }
    static TailOutcome never_connected() { return {Kind::NeverConnected, {}}; }
    static TailOutcome unanswered() { return {Kind::Unanswered, {}}; }
    static TailOutcome refused(const trace_grpc::AgentRefusal& refusal) {
        return {Kind::Refused, refusal.text()};
    }
    static TailOutcome unconfirmed(std::string reason) {
        return {Kind::Unconfirmed, std::move(reason)};
    }

    friend bool operator==(const TailOutcome&, const TailOutcome&) = default;
};

// The reasons a tail is not confirmed.
namespace tail_reason {
inline constexpr std::string_view kNotConnected =
    "the publisher was not connected to the agent when the capture stopped";
inline constexpr std::string_view kLeftConnected =
    "the publisher left the connected state without completing the stream";
inline constexpr std::string_view kStreamFailed =
    "the publish stream failed before the agent closed it; the tail was in flight";
inline constexpr std::string_view kPublisherGone =
    "the publish client stopped before the stream completed";
inline constexpr std::string_view kHandoffDeadline =
    "the agent did not close the publish stream within the handoff deadline";
inline constexpr std::string_view kRouterNoAck =
    "the router did not ack the final drain, so rows it still held never fanned out";
inline constexpr std::string_view kSourceFlush =
    "a source's buffered rows did not reach the router during the final drain";
// Follows kSourceFlush or kRouterNoAck when the handoff deadline cut the
// hand-over short.
inline constexpr std::string_view kBackedUp =
    "the handoff deadline passed first, with the publish path to the agent backed up";
}  // namespace tail_reason

class Trace {
  public:
    static constexpr std::chrono::milliseconds kPublishTaskWait{100};
    // How often the tail looks again at an attempt that was not answered.
    static constexpr std::chrono::milliseconds kAttemptRecheck{10};
    // How long the tail waits for an attempt whose connection is not up
    // yet: a reachable agent on the usual networks connects well within it,
    // and a port that never completes the connection (or never speaks
    // HTTP/2) does not hold the stop for the handoff deadline.
    static constexpr std::chrono::milliseconds kConnectingGrace{100};
    // How long the agent may be out of reach before a WARN says so.
    static constexpr std::chrono::seconds kUnreachableWarning{2};

    // Builds the namespace, the lazily connecting agent channel, the
    // publisher (running as a task, and subscribed to the router before
    // anything is sent), the source (announced) and the watch of the
    // agent's reachability. With `dial_only`, the channel dials only
    // those addresses (see trace_grpc::AgentEndpoint). Fails when the URL
    // cannot make a channel or the source cannot be created.
    static asio::awaitable<Result<std::shared_ptr<Trace>>> start(
        std::string agent_url, std::string source_name, std::vector<std::string> dial_only = {},
        trace_grpc::TracePublishConfig config = {});

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();

    // The tail: the source's buffered rows, its segment end, the namespace
    // drain, then the publisher's confirmation, all within `handoff`; then
    // the publisher is shut down (at most kPublishTaskWait more). A reason
    // that the publisher's stream was down or failed names how its latest
    // attempt failed. Runs once.
    asio::awaitable<TailOutcome> finish(std::chrono::steady_clock::duration handoff);

    const std::shared_ptr<trace_pipeline::TraceSource>& source() const { return source_; }
    const std::shared_ptr<trace_pipeline::TraceNamespace>& trace_namespace() const {
        return namespace_;
    }
    // Whether the publish stream was ever established.
    bool ever_connected() const;

    struct Private {};
    Trace(Private) {}

  private:
    // Until the router has taken the publisher's subscription (or the
    // router or the publish task ended first).
    asio::awaitable<void> until_publisher_subscribed();
    asio::awaitable<TailOutcome> confirm(std::chrono::steady_clock::time_point until,
                                         std::uint64_t ends_before);
    // An Unconfirmed outcome for `reason`, which follows a stream that was
    // down or failed, with the cause when an attempt's failure is known.
    TailOutcome unconfirmed_after_failure(std::string_view reason) const;
    // The outcome when no stream carries the tail: after one was open, the
    // stream was down; before, the agent was not reached, or was reached
    // and has not answered the call under way.
    TailOutcome not_connected() const;
    // An agent that refused every call it was reached on took nothing of
    // the capture, whatever `outcome` says of the last attempt.
    TailOutcome named_refusal(TailOutcome outcome) const;
    asio::awaitable<void> stop_publisher();

    async::CancellationToken namespace_token_;
    async::CancellationToken publisher_token_;
    async::CancellationToken reachability_token_;
    std::shared_ptr<trace_pipeline::TraceNamespace> namespace_;
    std::shared_ptr<trace_grpc::TracePublishClient> publisher_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
    std::optional<async::Receiver<Status>> publish_done_;
    std::optional<async::WatchReceiver<trace_grpc::PublishConnectionState>> state_;
};

}  // namespace tavro::helper
