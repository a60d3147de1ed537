/*
 * Implements the router as one coroutine, RouterTask::run, which owns all state and lets select
 * choose among new subscriptions, commands, incoming messages and cancellation. Each message
 * updates the store and then goes to every sink concurrently; sinks that refuse it are removed,
 * and rows that no sink took count as lost in the ledger. The TraceRouter handle holds the sending
 * ends of three channels, the ledger and a watch of sink ids. subscribe, flush and drain send a
 * request and wait on a one-slot reply channel; unsubscribe only sends. Flush, drain, unsubscribe
 * and cancel first forward the messages queued at that moment.
 */
#include "trace_pipeline/trace_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "async/join_all.hpp"
#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "trace_pipeline/metrics.hpp"

namespace tavro::trace_pipeline {

namespace {

constexpr std::string_view kTarget = "tavro_trace::router";

// Waits for the acknowledgement of a Drain or a Flush (`what`).
asio::awaitable<Status> acknowledged(async::Receiver<Ack> ack_rx, std::string_view what) {
    auto ack = co_await ack_rx.receive();
    if (!ack) {
        // Closed means the ack sender was dropped without an answer.
        if (ack.error() == async::RecvError::Closed)
            co_return failf("Router {} ack channel closed", what);
        co_return std::unexpected(async::to_error(ack.error()));
    }
    co_return Status{};
}

// One static label set shared by every router metric, so a span over it stays valid for any call.
constexpr metrics::Label kRouterLabels[] = {{"task", "router"}};

using Clock = std::chrono::steady_clock;

// The id is what a subscriber passes to unsubscribe; ids come from next_sink_id_ and are never
// reused.
struct RegisteredSink {
    std::uint64_t id;
    std::shared_ptr<TraceSinkHandle> sink;
};

// Takes the sink and the message by value, so each concurrent send owns its references while
// join_all runs it.
asio::awaitable<Status> deliver(std::shared_ptr<TraceSinkHandle> sink,
                                trace::SharedIpcMessage message) {
    co_return co_await sink->send_async(std::move(message));
}

// All router state, owned by the one task that runs it.
class RouterTask {
  public:
    RouterTask(async::Receiver<trace::IpcMessageWithId> messages,
               async::Receiver<SubscribeRequest> subscriptions,
               async::Receiver<RouterCommand> commands, std::shared_ptr<Store> store,
               async::CancellationToken token, async::RandomSource random,
               std::shared_ptr<RowLedger> ledger,
               async::WatchSender<std::uint64_t> subscriptions_taken)
        : messages_(std::move(messages)),
          subscriptions_(std::move(subscriptions)),
          commands_(std::move(commands)),
          store_(std::move(store)),
          token_(std::move(token)),
          random_(std::move(random)),
          ledger_(std::move(ledger)),
          subscriptions_taken_(std::move(subscriptions_taken)) {}

    asio::awaitable<Status> run() {
        // random_ lets select choose among ready branches instead of always favouring the first
        // one.
        enum Branch : std::size_t { kSubscription, kCommand, kMessage, kCancel };
        for (;;) {
            auto won = co_await async::select(
                random_, async::branch<kSubscription>(async::on_receive(subscriptions_)),
                async::branch<kCommand>(async::on_receive(commands_)),
                async::branch<kMessage>(async::on_receive(messages_)),
                async::branch<kCancel>(async::on_cancel(token_)));
            // A failed select ends the task with an error, unlike the orderly exits below.
            if (!won) co_return fail("router task cancelled");
            switch (won->index()) {
                case kSubscription: {
                    auto& request = std::get<kSubscription>(*won);
                    // Every router handle is gone.
                    if (!request) co_return Status{};
                    handle_subscribe(std::move(*request));
                    break;
                }
                case kCommand: {
                    auto& command = std::get<kCommand>(*won);
                    // A closed command channel is skipped, and the task keeps serving
                    // subscriptions and messages.
                    if (!command) break;
                    // Only a drain makes handle_command return true.
                    if (co_await handle_command(std::move(*command))) co_return Status{};
                    break;
                }
                case kMessage: {
                    auto& message = std::get<kMessage>(*won);
                    // Every source, event and handle is gone.
                    if (!message) co_return std::unexpected(async::to_error(message.error()));
                    // Without a recorder (the helper has none) a routed
                    // message pays no queue length and no clock reads.
                    if (!metrics::recording()) {
                        co_await forward_message(std::move(*message));
                        break;
                    }
                    metrics::increment_counter("messages_received", kRouterLabels);
                    metrics::set_gauge("receiver_len", kRouterLabels,
                                       static_cast<double>(messages_.len()));
                    // Times the whole forward: the store update plus every sink send.
                    const auto started = Clock::now();
                    co_await forward_message(std::move(*message));
                    metrics::record_histogram(
                        "update_store_duration_ns", kRouterLabels,
                        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                Clock::now() - started)
                                                .count()));
                    break;
                }
                case kCancel: {
                    TAVRO_LOG_DEBUG(kTarget, "Hard cancel requested, shutting down...");
                    const auto started = Clock::now();
                    // A cancel still forwards what was queued when it fired, then drops every
                    // sink.
                    const std::size_t n = co_await forward_queued();
                    sinks_.clear();
                    TAVRO_LOG_DEBUG(kTarget,
                                    fmt::format("Shut down complete, took {} processed {} messages",
                                                duration_text(Clock::now() - started), n));
                    co_return Status{};
                }
            }
        }
    }

  private:
    void handle_subscribe(SubscribeRequest request) {
        // Ids start at 1 and the watch starts at 0, so 0 means that no sink has been registered
        // yet.
        const std::uint64_t id = next_sink_id_++;
        sinks_.push_back(RegisteredSink{id, std::move(request.sink)});
        // Fails only once every router handle is gone: nobody waits then.
        (void)subscriptions_taken_.send(id);
        // The replay is taken after the sink is registered. Since the task handles nothing else in
        // between, the sink's live stream begins right after this replay, with no message missed
        // or repeated.
        auto snapshot = store_->metadata_as_ipc();
        Result<SubscribeReply> reply =
            snapshot ? Result<SubscribeReply>(SubscribeReply{id, std::move(*snapshot)})
                     : Result<SubscribeReply>(std::unexpected(std::move(snapshot.error())));
        // try_send never suspends the router; the reply channel made by subscribe has one slot,
        // which this single reply fills.
        if (auto sent = request.reply.try_send(std::move(reply)); !sent) {
            // The sink stays registered; its subscriber will see the stream
            // without the replay or, if it is gone, be removed on next send.
            TAVRO_LOG_ERROR(kTarget, fmt::format("Failed to send metadata to new subscriber: {}",
                                                 async::to_error(sent.error())));
        }
    }

    // Returns whether the task must end.
    asio::awaitable<bool> handle_command(RouterCommand command) {
        if (auto* unsubscribe = std::get_if<RouterCommand::Unsubscribe>(&command.command)) {
            const std::uint64_t id = unsubscribe->sink_id;
            // Messages queued when the command is handled still reach the leaving sink.
            const std::size_t n = co_await forward_queued();
            const auto removed =
                std::erase_if(sinks_, [id](const RegisteredSink& s) { return s.id == id; });
            // An unknown or already removed id is only logged.
            if (removed == 0) {
                TAVRO_LOG_DEBUG(kTarget,
                                fmt::format("Unsubscribe sink_id={}: no matching sink found", id));
            }
            TAVRO_LOG_DEBUG(
                kTarget,
                fmt::format(
                    "Unsubscribe sink_id={}: drained {} msgs, removed {} sink(s), {} remaining", id,
                    n, removed, sinks_.size()));
            co_return false;
        }
        if (auto* drain = std::get_if<RouterCommand::Drain>(&command.command)) {
            TAVRO_LOG_DEBUG(kTarget, "Drain requested, processing remaining messages...");
            const auto started = Clock::now();
            const std::size_t n = co_await forward_queued();
            // Forwards the queue, drops every sink, then acks; returning true ends run().
            const std::size_t dropped = sinks_.size();
            sinks_.clear();
            TAVRO_LOG_DEBUG(
                kTarget,
                fmt::format("Drain complete: processed {} messages, dropped {} sinks in {}", n,
                            dropped, duration_text(Clock::now() - started)));
            (void)drain->ack.try_send(Ack{});
            co_return true;
        }
        // A command that is neither an unsubscribe nor a drain must be a flush; std::get throws on
        // any other alternative.
        auto& flush = std::get<RouterCommand::Flush>(command.command);
        const auto started = Clock::now();
        const std::size_t n = co_await forward_queued();
        TAVRO_LOG_DEBUG(kTarget, fmt::format("Flush complete: processed {} messages in {}", n,
                                             duration_text(Clock::now() - started)));
        (void)flush.ack.try_send(Ack{});
        co_return false;
    }

    // Forwards the messages queued at this moment (not those that arrive
    // meanwhile); returns how many.
    asio::awaitable<std::size_t> forward_queued() {
        // The length is read once, so a busy producer cannot keep this loop going. A try_receive
        // that finds nothing also ends it early.
        const std::size_t queued = messages_.len();
        std::size_t forwarded = 0;
        while (forwarded < queued) {
            auto message = messages_.try_receive();
            if (!message) break;
            co_await forward_message(std::move(*message));
            ++forwarded;
        }
        co_return forwarded;
    }

    // The store first, then every sink; the next message waits until every
    // sink has taken or refused this one.
    asio::awaitable<void> forward_message(trace::IpcMessageWithId message) {
        // Shared once, so the store and every sink see one copy instead of one per sink.
        const auto shared = std::make_shared<const trace::IpcMessageWithId>(std::move(message));
        // A store error is only logged, and the message is still forwarded.
        if (auto updated = store_->update(*shared); !updated) {
            TAVRO_LOG_ERROR(kTarget,
                            fmt::format("Error while updating the store: {}", updated.error()));
        }
        // Set on every message; without a recorder the facade returns at its flag check.
        metrics::set_gauge("router_sinks", kRouterLabels, static_cast<double>(sinks_.size()));
        // Rows that no sink takes reached no subscriber: the ledger says so.
        if (sinks_.empty()) {
            ledger_->add_lost(*shared);
            co_return;
        }
        // A single sink skips join_all; a refused send removes it, and the message's rows count as
        // lost.
        if (sinks_.size() == 1) {
            if (!co_await deliver(sinks_.front().sink, shared)) {
                sinks_.clear();
                ledger_->add_lost(*shared);
            }
            co_return;
        }
        std::vector<asio::awaitable<Status>> sends;
        sends.reserve(sinks_.size());
        for (const auto& s : sinks_) sends.push_back(deliver(s.sink, shared));
        const auto results = co_await async::join_all(std::move(sends));
        // Rows count as lost only when every sink refused; partial delivery counts nothing.
        if (std::none_of(results.begin(), results.end(),
                         [](const Status& r) { return r.has_value(); }))
            ledger_->add_lost(*shared);
        // Walks backwards so that erasing index i does not shift the indexes still to visit.
        // Example: with failures at 0 and 2 of three sinks, 2 is erased first, then 0.
        for (std::size_t i = results.size(); i-- > 0;) {
            if (results[i]) continue;
            TAVRO_LOG_TRACE(kTarget, "Sink closed, removing from router");
            sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    async::Receiver<trace::IpcMessageWithId> messages_;
    async::Receiver<SubscribeRequest> subscriptions_;
    async::Receiver<RouterCommand> commands_;
    std::shared_ptr<Store> store_;
    async::CancellationToken token_;
    async::RandomSource random_;
    std::shared_ptr<RowLedger> ledger_;
    // In registration order; the results of join_all are matched to it by index.
    std::vector<RegisteredSink> sinks_;
    std::uint64_t next_sink_id_ = 1;
    // Publishes the id of the most recently registered sink.
    async::WatchSender<std::uint64_t> subscriptions_taken_;
};

// The coroutine owns the task through its parameter, so the state lives exactly as long as the
// run.
asio::awaitable<Status> run_router(std::unique_ptr<RouterTask> task) {
    co_return co_await task->run();
}

}  // namespace

std::pair<std::shared_ptr<TraceRouter>, asio::awaitable<Status>> TraceRouter::create(
    async::CancellationToken token) {
    // The default store keeps only metadata, so a new subscriber's replay never includes rows.
    return create_with_store_and_capacity(std::make_shared<MetadataOnlyStore>(), std::move(token),
                                          kDefaultCapacity);
}

std::pair<std::shared_ptr<TraceRouter>, asio::awaitable<Status>>
TraceRouter::create_with_store_and_capacity(std::shared_ptr<Store> store,
                                            async::CancellationToken token, std::size_t capacity,
                                            async::RandomSource random) {
    // Only the message channel's capacity is chosen by the caller; its length feeds receiver_len
    // and bounds forward_queued.
    auto [messages_tx, messages_rx] = async::make_channel<trace::IpcMessageWithId>(capacity);
    auto [subscriptions_tx, subscriptions_rx] =
        async::make_channel<SubscribeRequest>(kSubscriptionCapacity);
    auto [commands_tx, commands_rx] = async::make_channel<RouterCommand>(kCommandCapacity);
    auto ledger = std::make_shared<RowLedger>();
    // Starts at 0, below every real sink id.
    auto [taken_tx, taken_rx] = async::make_watch<std::uint64_t>(0);
    auto handle =
        std::make_shared<TraceRouter>(std::move(messages_tx), std::move(subscriptions_tx),
                                      std::move(commands_tx), ledger, std::move(taken_rx));
    auto task = run_router(
        std::make_unique<RouterTask>(std::move(messages_rx), std::move(subscriptions_rx),
                                     std::move(commands_rx), std::move(store), std::move(token),
                                     std::move(random), std::move(ledger), std::move(taken_tx)));
    return {std::move(handle), std::move(task)};
}

asio::awaitable<Result<SubscribeReply>> TraceRouter::subscribe(
    std::shared_ptr<TraceSinkHandle> sink) const {
    // One slot is enough because the router answers exactly once, using try_send.
    auto [reply_tx, reply_rx] = async::make_channel<Result<SubscribeReply>>(1);
    // GCC12-WORKAROUND: built apart from the co_await, since g++ 12 destroys
    // an aggregate temporary in a co_await operand twice.
    SubscribeRequest request{std::move(sink), std::move(reply_tx)};
    auto sent = co_await subscriptions_.send(std::move(request));
    if (!sent) {
        if (sent.error() == async::SendError::Closed)
            co_return fail("Router subscription channel closed");
        co_return std::unexpected(async::to_error(sent.error()));
    }
    // Closed here means the router dropped the reply sender without answering.
    auto reply = co_await reply_rx.receive();
    if (!reply) {
        if (reply.error() == async::RecvError::Closed) co_return fail("Response channel closed");
        co_return std::unexpected(async::to_error(reply.error()));
    }
    co_return std::move(*reply);
}

asio::awaitable<Status> TraceRouter::send_command(RouterCommand command) const {
    auto sent = co_await commands_.send(std::move(command));
    if (!sent) {
        if (sent.error() == async::SendError::Closed)
            co_return fail("Router command channel closed");
        co_return std::unexpected(async::to_error(sent.error()));
    }
    co_return Status{};
}

asio::awaitable<Status> TraceRouter::request_drain() const {
    // One slot for the single ack that the router sends with try_send.
    auto [ack_tx, ack_rx] = async::make_channel<Ack>(1);
    // GCC12-WORKAROUND: a named command, since g++ 12 destroys a temporary
    // inside a co_await expression twice.
    RouterCommand command{RouterCommand::Drain{std::move(ack_tx)}};
    if (auto sent = co_await send_command(std::move(command)); !sent) {
        co_return sent;
    }
    // The ack is sent only after forwarding and dropping the sinks, just before the task returns.
    co_return co_await acknowledged(std::move(ack_rx), "drain");
}

asio::awaitable<Status> TraceRouter::request_flush() const {
    auto [ack_tx, ack_rx] = async::make_channel<Ack>(1);
    RouterCommand command{RouterCommand::Flush{std::move(ack_tx)}};
    if (auto sent = co_await send_command(std::move(command)); !sent) {
        co_return sent;
    }
    // Success means the messages queued when the flush was handled have been forwarded.
    co_return co_await acknowledged(std::move(ack_rx), "flush");
}

asio::awaitable<Status> TraceRouter::unsubscribe(std::uint64_t sink_id) const {
    RouterCommand command{RouterCommand::Unsubscribe{sink_id}};
    // Returns once the command is queued; the removal happens later, in the router task.
    co_return co_await send_command(std::move(command));
}

}  // namespace tavro::trace_pipeline
