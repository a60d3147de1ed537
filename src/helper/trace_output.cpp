#include "helper/trace_output.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "async/deadline.hpp"
#include "async/select.hpp"
#include "async/when.hpp"
#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "trace/time_ns.hpp"
#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/agent_dial.hpp"
#include "trace_grpc/agent_url.hpp"
#include "trace_pipeline/trace_router.hpp"

namespace tavro::helper {

namespace {

using trace_grpc::PublishConnectionState;
using State = PublishConnectionState;

// What the reachability watch has said of an agent without a stream.
enum class Warned : std::uint8_t {
    Nothing,
    // Reached (the call's connection is up) but not answering the call:
    // rows wait for it, none is lost for it yet.
    Unanswered,
    // Out of reach: rows are counted lost.
    Unreachable,
};

// Follows the publisher's connection state until the publisher is gone or
// the token is cancelled. An agent without a stream for kUnreachableWarning
// gets one WARN that says which it is: out of reach (rows are counted lost:
// at the default log level nothing else says so), or reached but not
// answering the call (rows wait; should it then go out of reach, a second
// WARN says that). Its answer gets one INFO. An agent that refuses the calls
// is reachable: the publisher WARNs of that.
asio::awaitable<void> watch_reachability(async::WatchReceiver<State> state,
                                         std::weak_ptr<trace_grpc::TracePublishClient> publisher,
                                         std::string agent_url, async::CancellationToken stop) {
    enum : std::size_t { kStopBranch, kChangeBranch, kWarnBranch };
    const async::RandomSource random = async::thread_random_source();
    async::Deadline warn_at(co_await asio::this_coro::executor);
    const auto warn_later = [&] {
        warn_at.reset(std::chrono::steady_clock::now() + Trace::kUnreachableWarning);
    };
    warn_later();
    bool was_connected = false;
    bool seen_connected = false;
    Warned warned = Warned::Nothing;
    for (;;) {
        const bool is_connected = state.get_and_update() == State::Connected;
        if (is_connected) {
            if (warned != Warned::Nothing) {
                // "Again" only for an agent that had answered before.
                TAVRO_LOG_INFO(kOutputLogTarget,
                               fmt::format("the agent at '{}' answers{}", agent_url,
                                           seen_connected ? " again" : ""));
                warned = Warned::Nothing;
            }
            seen_connected = true;
        } else if (was_connected) {
            warn_later();
        }
        was_connected = is_connected;
        auto won = co_await async::select(
            random, async::branch<kStopBranch>(async::on_cancel(stop)),
            async::branch<kChangeBranch>(async::on_change(state)),
            async::branch<kWarnBranch>(async::when(!is_connected && warned != Warned::Unreachable,
                                                   async::on_deadline(warn_at))));
        if (!won || won->index() == kStopBranch) co_return;
        if (won->index() == kWarnBranch) {
            const auto p = publisher.lock();
            if (p && p->last_refusal()) {
                warned = Warned::Unreachable;
                continue;
            }
            if (p && p->attempt_connected()) {
                // Looked at again later: it may yet go out of reach.
                warn_later();
                if (warned == Warned::Unanswered) continue;
                warned = Warned::Unanswered;
                TAVRO_LOG_WARN(kOutputLogTarget,
                               fmt::format("the agent at '{}' took the connection but has not "
                                           "answered the publish call for {}; packet rows wait "
                                           "for its answer",
                                           agent_url, duration_text(Trace::kUnreachableWarning)));
                continue;
            }
            warned = Warned::Unreachable;
            TAVRO_LOG_WARN(kOutputLogTarget,
                           fmt::format("the agent at '{}' has not been reachable for {}; packet "
                                       "rows are counted lost (packets_dropped_agent) until it "
                                       "answers",
                                       agent_url, duration_text(Trace::kUnreachableWarning)));
            continue;
        }
        if (!std::get<kChangeBranch>(*won)) co_return;
    }
}

asio::awaitable<Status> run_publisher(std::shared_ptr<trace_grpc::TracePublishClient> publisher) {
    co_return co_await publisher->run();
}

// Where the hand-over of the tail to the router stands.
enum class HandOverStep : std::uint8_t { Flush, Drain, Done };

struct HandOver {
    bool flushed = true;
    trace_pipeline::TraceNamespace::DrainOutcome drained;
    // What escaped the task, for the awaiting coroutine to rethrow.
    std::exception_ptr error;
};

// The source's buffered rows, its segment end and the namespace drain: each
// waits for room in the router, which waits for the publisher, so a backed
// up publish path holds them. `cut` ends the flush's wait with its rows kept.
asio::awaitable<HandOver> hand_over(std::shared_ptr<trace_pipeline::TraceSource> source,
                                    std::shared_ptr<trace_pipeline::TraceNamespace> ns,
                                    std::shared_ptr<HandOverStep> step,
                                    async::CancellationToken cut) {
    HandOver done;
    // The source's buffered rows go first, so the segment end follows every
    // row of the segment, the last stats row included.
    const Status flushed = co_await source->flush(&cut);
    if (!flushed) trace_pipeline::report_flush(*source, flushed);
    done.flushed = flushed.has_value();
    if (Status ended = co_await source->send_message(trace::TraceSegmentEnd{trace::now_time_ns()});
        !ended) {
        TAVRO_LOG_WARN(kOutputLogTarget,
                       fmt::format("segment end did not reach the router: {}", ended.error()));
    }
    *step = HandOverStep::Drain;
    done.drained = co_await ns->drain();
    *step = HandOverStep::Done;
    co_return done;
}

// hand_over until `until`; none when the deadline came first. The task is
// then left where it waits (it holds what it needs); its rows count lost
// with every row no stream delivered.
asio::awaitable<std::optional<HandOver>> hand_over_until(
    std::shared_ptr<trace_pipeline::TraceSource> source,
    std::shared_ptr<trace_pipeline::TraceNamespace> ns, std::shared_ptr<HandOverStep> step,
    std::chrono::steady_clock::time_point until) {
    enum : std::size_t { kDoneBranch, kDeadlineBranch };
    const auto executor = co_await asio::this_coro::executor;
    async::CancellationToken cut;
    auto [done_tx, done_rx] = async::make_channel<HandOver>(1);
    asio::co_spawn(executor, hand_over(std::move(source), std::move(ns), std::move(step), cut),
                   [done_tx = std::move(done_tx)](std::exception_ptr error, HandOver handed) {
                       handed.error = error;
                       (void)done_tx.try_send(std::move(handed));
                   });
    async::Deadline deadline(executor);
    deadline.reset(until);
    auto won = co_await async::select(async::thread_random_source(),
                                      async::branch<kDoneBranch>(async::on_receive(done_rx)),
                                      async::branch<kDeadlineBranch>(async::on_deadline(deadline)));
    if (won && won->index() == kDoneBranch && std::get<kDoneBranch>(*won)) {
        auto& handed = *std::get<kDoneBranch>(*won);
        if (handed.error) std::rethrow_exception(handed.error);
        co_return std::move(handed);
    }
    cut.cancel();
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Trace>>> Trace::start(
    std::string agent_url, std::string source_name, std::vector<std::string> dial_only,
    trace_grpc::TracePublishConfig config) {
    const auto executor = co_await asio::this_coro::executor;
    auto trace = std::make_shared<Trace>(Private{});
    // No flush task: the read loop flushes the one source itself, when its
    // rows are due and on every stats tick, and the task would only wake
    // the thread twice a second for nothing.
    trace->namespace_ = trace_pipeline::TraceNamespace::create(
        std::string(kNamespaceName), trace->namespace_token_, executor, std::nullopt);

    auto channel = trace_grpc::agent_channel_dialling(agent_url, dial_only);
    if (!channel) {
        co_return std::unexpected(
            std::move(channel.error())
                .context(fmt::format("connect to the agent at '{}'",
                                     trace_grpc::redact_agent_url(agent_url))));
    }
    trace->publisher_ = std::make_shared<trace_grpc::TracePublishClient>(
        std::move(*channel), trace->namespace_->router(), config, trace->publisher_token_);
    trace->publisher_->name_agent(agent_url);
    trace->state_.emplace(trace->publisher_->state());

    auto [done_tx, done_rx] = async::make_channel<Status>(1);
    trace->publish_done_.emplace(std::move(done_rx));
    asio::co_spawn(executor, run_publisher(trace->publisher_),
                   [done_tx = std::move(done_tx)](std::exception_ptr error, Status result) {
                       if (error) result = fail("the publish task ended with an exception");
                       if (!result) {
                           TAVRO_LOG_ERROR(
                               kOutputLogTarget,
                               fmt::format("agent publish task exited: {}", result.error()));
                       }
                       (void)done_tx.try_send(std::move(result));
                   });
    // The router hands a message only to the sinks subscribed when it takes
    // it and keeps no rows for a later one. Were the source announced
    // first, its first rows (the loop's first stats tick is due at once)
    // would race the publisher's subscription, and one forwarded ahead of
    // it would reach no one while the stop still confirmed the tail.
    co_await trace->until_publisher_subscribed();

    auto source = co_await trace_pipeline::TraceSource::new_with_namespace_async(source_name,
                                                                                 trace->namespace_);
    if (!source) {
        // The publish task keeps running until the event loop ends.
        co_return std::unexpected(
            std::move(source.error())
                .context(fmt::format("create trace source '{}'", source_name)));
    }
    trace->source_ = std::move(*source);

    asio::co_spawn(
        executor,
        watch_reachability(trace->publisher_->state(), trace->publisher_,
                           trace_grpc::redact_agent_url(agent_url), trace->reachability_token_),
        asio::detached);
    co_return trace;
}

Trace::~Trace() {
    reachability_token_.cancel();
    publisher_token_.cancel();
}

asio::awaitable<void> Trace::until_publisher_subscribed() {
    enum : std::size_t { kSubscribedBranch, kPublisherEndedBranch };
    // The publisher subscribes first thing in its first attempt, before it
    // calls the agent, so this takes a few turns of the loop, reachable
    // agent or not.
    async::WatchReceiver<std::uint64_t> taken = namespace_->router()->subscriptions();
    const async::RandomSource random = async::thread_random_source();
    while (taken.get_and_update() == 0) {
        auto won = co_await async::select(
            random, async::branch<kSubscribedBranch>(async::on_change(taken)),
            async::branch<kPublisherEndedBranch>(async::on_receive(*publish_done_)));
        // The publish task's end was logged by its completion; the stop
        // then finds its channel closed and does not wait for it.
        if (!won || won->index() == kPublisherEndedBranch) co_return;
        // The router ended: nothing can subscribe.
        if (!std::get<kSubscribedBranch>(*won)) co_return;
    }
}

bool Trace::ever_connected() const {
    return publisher_ && publisher_->ever_connected();
}

asio::awaitable<TailOutcome> Trace::finish(std::chrono::steady_clock::duration handoff) {
    // One deadline for the whole tail: with the publish path backed up, the
    // hand-over alone can wait for good.
    const auto until = std::chrono::steady_clock::now() + handoff;
    // Counted before anything of the tail is handed over: only an attempt
    // that ends normally after this carried the final drain.
    const std::uint64_t ends_before = publisher_->normal_ends();

    auto step = std::make_shared<HandOverStep>(HandOverStep::Flush);
    const std::optional<HandOver> handed =
        co_await hand_over_until(source_, namespace_, step, until);
    TailOutcome outcome;
    if (!handed && !ever_connected()) {
        // A call that was never answered held the path: no agent took
        // anything of this capture.
        outcome = not_connected();
    } else if (!handed) {
        outcome = TailOutcome::unconfirmed(fmt::format(
            "{}; {}",
            *step == HandOverStep::Flush ? tail_reason::kSourceFlush : tail_reason::kRouterNoAck,
            tail_reason::kBackedUp));
    } else {
        outcome = co_await confirm(until, ends_before);
        if (handed->drained.drain_failed) {
            outcome = TailOutcome::unconfirmed(std::string(tail_reason::kRouterNoAck));
        } else if (handed->drained.sources_failed > 0 || !handed->flushed) {
            outcome = TailOutcome::unconfirmed(std::string(tail_reason::kSourceFlush));
        }
    }
    outcome = named_refusal(std::move(outcome));
    if (outcome.kind == TailOutcome::Kind::Unconfirmed) {
        TAVRO_LOG_WARN(
            kOutputLogTarget,
            fmt::format("the trace tail was not confirmed delivered to the agent ({}); rows the "
                        "publisher still held are lost",
                        outcome.reason));
    }
    co_await stop_publisher();
    co_return outcome;
}

TailOutcome Trace::not_connected() const {
    if (ever_connected()) return unconfirmed_after_failure(tail_reason::kNotConnected);
    // Up, the call's connection reached an agent: one slow to answer, or
    // one that takes no streams, is there all the same.
    return publisher_->attempt_connected() ? TailOutcome::unanswered()
                                           : TailOutcome::never_connected();
}

TailOutcome Trace::named_refusal(TailOutcome outcome) const {
    const std::optional<trace_grpc::AgentRefusal> refusal = publisher_->last_refusal();
    if (!refusal) return outcome;
    switch (outcome.kind) {
        case TailOutcome::Kind::NeverConnected:
        case TailOutcome::Kind::Unanswered:
            // Every call it was reached on, it refused.
            return TailOutcome::refused(*refusal);
        case TailOutcome::Kind::Unconfirmed:
            // Refused after its headers too: it took no row.
            if (!publisher_->ever_accepted()) return TailOutcome::refused(*refusal);
            return outcome;
        case TailOutcome::Kind::Confirmed:
        case TailOutcome::Kind::Refused:
            return outcome;
    }
    return outcome;
}

TailOutcome Trace::unconfirmed_after_failure(std::string_view reason) const {
    const std::optional<std::string>& failure = publisher_->last_failure();
    if (!failure) return TailOutcome::unconfirmed(std::string(reason));
    return TailOutcome::unconfirmed(
        fmt::format("{}; its last publish attempt failed: {}", reason, *failure));
}

asio::awaitable<TailOutcome> Trace::confirm(std::chrono::steady_clock::time_point until,
                                            std::uint64_t ends_before) {
    enum : std::size_t { kChangeBranch, kDeadlineBranch, kRecheckBranch };
    // The proof of delivery: an attempt that ended normally after the drain
    // was requested. Such an end follows the router dropping the attempt's
    // subscription, so that attempt carried the tail.
    const auto completed = [&] { return publisher_->normal_ends() > ends_before; };
    auto& state = *state_;
    if (completed()) co_return TailOutcome::confirmed();
    // Not connected, the result is known at once: no stream holds the tail,
    // and one that starts now cannot take it (the router has ended). Only
    // an attempt already under way toward a reachable agent subscribed
    // before the drain and may still carry it: it is waited for.
    bool seen_connected = state.get_and_update() == State::Connected;
    if (!seen_connected && !publisher_->attempt_may_answer()) co_return not_connected();

    const auto executor = co_await asio::this_coro::executor;
    async::Deadline deadline(executor);
    deadline.reset(until);
    // An attempt that fails before it is answered leaves the state as it
    // is, so an unanswered one is looked at again every few milliseconds.
    async::Deadline recheck(executor);
    const auto connecting_until = std::chrono::steady_clock::now() + kConnectingGrace;
    const async::RandomSource random = async::thread_random_source();
    for (;;) {
        if (!seen_connected) recheck.reset(std::chrono::steady_clock::now() + kAttemptRecheck);
        auto won =
            co_await async::select(random, async::branch<kChangeBranch>(async::on_change(state)),
                                   async::branch<kDeadlineBranch>(async::on_deadline(deadline)),
                                   async::branch<kRecheckBranch>(
                                       async::when(!seen_connected, async::on_deadline(recheck))));
        if (completed()) co_return TailOutcome::confirmed();
        if (!won || won->index() == kDeadlineBranch) {
            co_return seen_connected
                ? TailOutcome::unconfirmed(std::string(tail_reason::kHandoffDeadline))
                : not_connected();
        }
        if (won->index() == kRecheckBranch) {
            if (!publisher_->attempt_may_answer()) co_return not_connected();
            // A call that reached an agent is waited for to the deadline (a
            // live but slow agent); one whose connection is not up after the
            // grace is taken for no agent.
            if (!publisher_->attempt_connected() &&
                std::chrono::steady_clock::now() >= connecting_until) {
                co_return not_connected();
            }
            continue;
        }
        if (!std::get<kChangeBranch>(*won))
            co_return TailOutcome::unconfirmed(std::string(tail_reason::kPublisherGone));
        switch (state.get_and_update()) {
            case State::Connected:
                seen_connected = true;
                break;
            case State::Connecting:
                // From Connected, Connecting follows a normal end; without the
                // proof above, that stream ended before the drain and the
                // drain went to no sink. Otherwise a new attempt started,
                // after the router ended: it cannot take the tail.
                if (seen_connected) co_return unconfirmed_after_failure(tail_reason::kNotConnected);
                co_return not_connected();
            case State::Idle:
                if (seen_connected)
                    co_return TailOutcome::unconfirmed(std::string(tail_reason::kLeftConnected));
                co_return not_connected();
            case State::Disconnected:
                if (seen_connected) co_return unconfirmed_after_failure(tail_reason::kStreamFailed);
                co_return not_connected();
        }
    }
}

asio::awaitable<void> Trace::stop_publisher() {
    enum : std::size_t { kDoneBranch, kDeadlineBranch };
    publisher_token_.cancel();
    async::Deadline deadline(co_await asio::this_coro::executor);
    deadline.reset(std::chrono::steady_clock::now() + kPublishTaskWait);
    (void)co_await async::select(async::thread_random_source(),
                                 async::branch<kDoneBranch>(async::on_receive(*publish_done_)),
                                 async::branch<kDeadlineBranch>(async::on_deadline(deadline)));
    reachability_token_.cancel();
}

}  // namespace tavro::helper
