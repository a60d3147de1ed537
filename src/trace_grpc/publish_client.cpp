#include "trace_grpc/publish_client.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "async/channel.hpp"
#include "async/deadline.hpp"
#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "trace_grpc/grpc_status_text.hpp"
#include "trace_grpc/publish_status_text.hpp"
#include "trace_grpc/transport_hint.hpp"
#include "trace_pipeline/trace_sink.hpp"

namespace tavro::trace_grpc {

namespace {

constexpr std::string_view kTarget = "tavro_trace_grpc::publish::client";

std::string optional_status_debug(const LastPublishStatus& status) {
    if (!status) return "None";
    return fmt::format("Some({})", debug_string(*status));
}

}  // namespace

std::string_view to_string(PublishConnectionState state) {
    switch (state) {
        case PublishConnectionState::Idle:
            return "Idle";
        case PublishConnectionState::Connecting:
            return "Connecting";
        case PublishConnectionState::Connected:
            return "Connected";
        case PublishConnectionState::Disconnected:
            return "Disconnected";
    }
    return "Unknown";
}

TracePublishClient::TracePublishClient(AgentChannel channel,
                                       std::shared_ptr<trace_pipeline::TraceRouter> router,
                                       TracePublishConfig config, async::CancellationToken token,
                                       async::RandomSource random)
    : channel_(std::move(channel)),
      router_(std::move(router)),
      config_(config),
      token_(std::move(token)),
      random_(std::move(random)),
      state_cell_(async::make_watch(PublishConnectionState::Idle)),
      status_cell_(async::make_watch(LastPublishStatus{})) {}

std::string AgentRefusal::text() const {
    return status_text(grpc::Status(code, message));
}

std::optional<AgentRefusal> TracePublishClient::last_refusal() const {
    return refusal_;
}

void TracePublishClient::on_refused(const grpc::Status& status) {
    AgentRefusal refusal{status.error_code(), status.error_message()};
    // A new kind of refusal is news again.
    if (refusal_ != refusal) refusal_logged_ = false;
    refusal_ = std::move(refusal);
    ++refusals_;
}

void TracePublishClient::report_refusal() {
    if (refusal_logged_ || !refusal_) return;
    refusal_logged_ = true;
    // Rows the refused call took count lost with it (an agent that answered
    // before refusing was sent some); the rest while none is accepted.
    const std::string carried =
        last_stream_lost_ == 0
            ? std::string()
            : fmt::format("the {} packet rows the call carried and ", last_stream_lost_);
    TAVRO_LOG_WARN(kTarget, fmt::format("the agent refused the publish call ({}); {}packet rows "
                                        "are counted lost (packets_dropped_agent) until it "
                                        "accepts one",
                                        refusal_->text(), carried));
}

void TracePublishClient::note_accepted() {
    ever_accepted_.store(true, std::memory_order_relaxed);
    // A refusal after this is news again.
    refusal_logged_ = false;
}

std::string TracePublishClient::agent_text() const {
    if (agent_url_.empty()) return "the agent";
    return fmt::format("the agent at '{}'", redact_agent_url(agent_url_));
}

void TracePublishClient::on_stalled(std::chrono::steady_clock::duration quiet, std::uint64_t rows) {
    TAVRO_LOG_WARN(
        kTarget,
        fmt::format("{} has taken nothing for {} while requests wait on it (no write "
                    "completed, no reply acknowledging more), though the stream is open: {} "
                    "packet rows sent on the stream wait unacknowledged and are counted lost "
                    "(packets_dropped_agent) should it fail; the rows held for the agent fill "
                    "the helper's buffer, after which the capture falls behind and the kernel "
                    "drops frames (kernel_drops)",
                    agent_text(), duration_text(quiet), rows));
}

void TracePublishClient::on_moving(std::chrono::steady_clock::duration quiet) {
    TAVRO_LOG_INFO(config_.moving_target, fmt::format("{} takes requests again after {} without",
                                                      agent_text(), duration_text(quiet)));
}

void TracePublishClient::set_state(PublishConnectionState state) {
    if (state == PublishConnectionState::Connected)
        ever_connected_.store(true, std::memory_order_relaxed);
    if (auto sent = state_cell_.first.send(state); !sent) {
        TAVRO_LOG_ERROR(kTarget, fmt::format("Failed to send connection status: {}",
                                             async::to_error(sent.error())));
    }
}

void TracePublishClient::on_answered() {
    TAVRO_LOG_DEBUG(kTarget, "Successfully established new gRPC publish stream.");
    set_state(PublishConnectionState::Connected);
}

void TracePublishClient::on_status(std::optional<pb::PublishStatus> status) {
    note_accepted();
    TAVRO_LOG_TRACE(kTarget, fmt::format("Publish status: {}", optional_status_debug(status)));
    // Fails only without receivers, and the client holds one.
    (void)status_cell_.first.send(std::move(status));
}

void TracePublishClient::on_totals_distrusted(std::uint64_t total, std::uint64_t written,
                                              std::optional<std::uint64_t> previous) {
    if (totals_distrusted_) return;
    totals_distrusted_ = true;
    if (previous && total < *previous) {
        TAVRO_LOG_WARN(
            kTarget,
            fmt::format("the agent's total of messages received fell from {} to {} on one stream "
                        "(which had sent {}); a count of this stream's messages never falls, so "
                        "its totals are not taken as acknowledgements for the rest of this run, "
                        "and a stream's rows count as delivered only when the agent ends it "
                        "normally",
                        *previous, total, written));
        return;
    }
    TAVRO_LOG_WARN(kTarget,
                   fmt::format("the agent reported {} messages received on a stream that had sent "
                               "{} so far; its totals are not taken as acknowledgements for the "
                               "rest of this run, so a stream's rows count as delivered only when "
                               "the agent ends it normally",
                               total, written));
}

void TracePublishClient::report_stream_failure(const Error& error, std::uint64_t rows) {
    const std::string line =
        failure_log_.record(error.to_string(), rows, std::chrono::steady_clock::now());
    if (!line.empty()) TAVRO_LOG_WARN(kTarget, line);
}

asio::awaitable<Status> TracePublishClient::establish_stream() {
    // A cancelled wait ends with its own result instead of an exception, so
    // that a cancelled stream can still see its call end (see
    // PublishStream::run) before anything of it is freed. The caller's
    // setting is restored on the way out.
    const bool restore = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    attempting_.store(true, std::memory_order_relaxed);
    Status result = co_await subscribe_and_stream();
    attempting_.store(false, std::memory_order_relaxed);
    co_await asio::this_coro::throw_if_cancelled(restore);
    co_return result;
}

bool TracePublishClient::attempt_may_answer() const {
    if (!attempting_.load(std::memory_order_relaxed)) return false;
    const grpc_connectivity_state state = channel_.channel->GetState(false);
    return state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_CONNECTING;
}

bool TracePublishClient::attempt_connected() const {
    return attempting_.load(std::memory_order_relaxed) &&
           channel_.channel->GetState(false) == GRPC_CHANNEL_READY;
}

asio::awaitable<Status> TracePublishClient::subscribe_and_stream() {
    TAVRO_LOG_DEBUG(kTarget, "Starting publish stream");
    set_state(PublishConnectionState::Connecting);

    last_stream_lost_ = 0;
    auto [sink, live] = trace_pipeline::TraceSinkHandleAllBlocking::create();
    // The router holds the only handle on the sink, so that dropping its
    // sinks ends this stream's live messages.
    TAVRO_CO_ASSIGN_OR_RETURN(auto subscribed, co_await router_->subscribe(std::move(sink)));

    PublishStreamSettings settings;
    settings.max_messages = config_.max_messages_per_request;
    settings.flush_period = config_.flush_period;
    settings.answer_timeout = channel_.answer_timeout;
    settings.max_request_bytes = kRequestSendBytes;
    settings.trust_totals = !totals_distrusted_;
    settings.replies_wake = config_.replies_wake;
    settings.stall_bound = config_.stall_bound;
    PublishStream stream(channel_.channel, std::move(subscribed.snapshot), std::move(live),
                         settings, *this, random_, router_->ledger());
    Status result = co_await stream.run();
    last_stream_lost_ = stream.settle(result.has_value());
    co_return result;
}

asio::awaitable<std::optional<Status>> TracePublishClient::attempt_until_cancelled() {
    const auto executor = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = async::make_channel<Status>(1);
    // The attempt runs as a task of its own so that the token can cut it
    // short wherever it waits (the router's subscription included).
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, establish_stream(),
                   asio::bind_cancellation_slot(
                       signal->slot(), [done_tx, signal](std::exception_ptr error, Status result) {
                           if (error) result = fail("publish stream abandoned");
                           (void)done_tx.try_send(std::move(result));
                       }));

    enum Branch : std::size_t { kCancel, kDone };
    auto won = co_await async::select(random_, async::branch<kCancel>(async::on_cancel(token_)),
                                      async::branch<kDone>(async::on_receive(done_rx)));
    if (won && won->index() == kDone) {
        auto& result = std::get<kDone>(*won);
        if (result) co_return std::move(*result);
        co_return fail("publish stream ended without a result");
    }

    // Cancelled, by the token or this coroutine's own cancellation: cancel
    // the attempt, which abandons its call, and wait for it to unwind so
    // that nothing of it outlives this call. Its waits end at once (each
    // checks its cancellation state), so this wait is short; it must not
    // throw for, nor end early because of, a cancellation of this coroutine.
    signal->emit(asio::cancellation_type::terminal);
    const bool restore = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    enum EndBranch : std::size_t { kEnded };
    (void)co_await async::select_through_cancellation(
        random_, async::branch<kEnded>(async::on_receive(done_rx)));
    co_await asio::this_coro::throw_if_cancelled(restore);
    co_return std::nullopt;
}

asio::awaitable<bool> TracePublishClient::pause(std::chrono::steady_clock::duration delay) {
    async::Deadline resume_at(co_await asio::this_coro::executor);
    resume_at.reset(std::chrono::steady_clock::now() + delay);
    enum Branch : std::size_t { kCancel, kResume };
    auto won = co_await async::select(random_, async::branch<kCancel>(async::on_cancel(token_)),
                                      async::branch<kResume>(async::on_deadline(resume_at)));
    co_return won && won->index() == kResume;
}

asio::awaitable<Status> TracePublishClient::run() {
    // Off for the whole run, so that a cancellation from the caller ends it
    // as the token does: with the attempt cancelled and awaited, and success.
    // It stays recorded for the caller.
    const bool restore = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        const std::uint64_t refusals = refusals_;
        auto outcome = co_await attempt_until_cancelled();
        if (!outcome) break;
        std::chrono::steady_clock::duration delay = kRetryAfterEnd;
        if (!*outcome) {
            // Before the state changes: a stop woken by the change reads it.
            last_failure_ = outcome->error().to_string();
            TAVRO_LOG_DEBUG(kTarget, fmt::format("Publish stream error: {}", outcome->error()));
            const bool refused = refusals_ != refusals;
            if (refused) report_refusal();
            if (state_cell_.second.get() == PublishConnectionState::Connected) {
                set_state(PublishConnectionState::Disconnected);
                // A refusal after the answer has its WARN above.
                if (!refused) report_stream_failure(outcome->error(), last_stream_lost_);
            } else {
                const std::string hint = co_await transport_hint(
                    failure_log_, outcome->error().to_string(), channel_, token_);
                if (!hint.empty()) TAVRO_LOG_WARN(kTarget, hint);
            }
            delay = kRetryAfterFailure;
        } else {
            TAVRO_LOG_DEBUG(kTarget, "Publish stream ended normally");
            last_failure_.reset();
            note_accepted();
            normal_ends_.fetch_add(1, std::memory_order_relaxed);
        }
        if (!co_await pause(delay)) break;
    }
    TAVRO_LOG_DEBUG(kTarget, "Cancellation requested for publish client");
    co_await asio::this_coro::throw_if_cancelled(restore);
    co_return Status{};
}

}  // namespace tavro::trace_grpc
