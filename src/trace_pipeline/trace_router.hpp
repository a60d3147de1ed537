#pragma once
// The single point every message of every source passes through. One task
// takes messages from a bounded channel, applies each to the metadata store
// and hands it to every subscribed sink in order; a new subscriber first
// receives the store's replay and then exactly the messages processed after
// it. The task owns all router state, so nothing in it is locked. A message
// reaches only the sinks subscribed when the task takes it: one sent before
// anyone subscribed reaches no one, so a producer that must not lose its
// first messages waits for `subscriptions()` before it sends.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "async/cancellation_token.hpp"
#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "trace/ipc_message.hpp"
#include "trace_pipeline/row_ledger.hpp"
#include "trace_pipeline/store.hpp"
#include "trace_pipeline/trace_sink.hpp"

namespace tavro::trace_pipeline {

struct SubscribeReply {
    std::uint64_t sink_id = 0;
    // The store's replay, to be read before the live messages.
    std::vector<trace::IpcMessageWithId> snapshot;
};

// A one-shot slot: a channel of one message whose sender is used once.
using Ack = std::monostate;

struct SubscribeRequest {
    std::shared_ptr<TraceSinkHandle> sink;
    async::Sender<Result<SubscribeReply>> reply;
};

struct RouterCommand {
    // Delivers what is queued, then removes that sink. Not acknowledged.
    struct Unsubscribe {
        std::uint64_t sink_id;
    };
    // Delivers what is queued, drops every sink, acknowledges, ends the task.
    struct Drain {
        async::Sender<Ack> ack;
    };
    // Delivers what is queued, acknowledges, goes on.
    struct Flush {
        async::Sender<Ack> ack;
    };
    // The index is the command's number.
    std::variant<Unsubscribe, Drain, Flush> command;
};

class TraceRouter {
  public:
    static constexpr std::size_t kDefaultCapacity = 1024;
    static constexpr std::size_t kSubscriptionCapacity = 1;
    static constexpr std::size_t kCommandCapacity = 8;

    // The handle and the task, which the caller runs (the namespace spawns
    // it). The store keeps metadata only; the messages channel holds 1024.
    static std::pair<std::shared_ptr<TraceRouter>, asio::awaitable<Status>> create(
        async::CancellationToken token);

    // The same with a given store and messages-channel capacity. `random`
    // picks the first branch polled on each turn of the task.
    static std::pair<std::shared_ptr<TraceRouter>, asio::awaitable<Status>>
    create_with_store_and_capacity(std::shared_ptr<Store> store, async::CancellationToken token,
                                   std::size_t capacity,
                                   async::RandomSource random = async::thread_random_source());

    // Registers a sink: its id and the replay to read before the live
    // messages, or the store's error.
    asio::awaitable<Result<SubscribeReply>> subscribe(std::shared_ptr<TraceSinkHandle> sink) const;

    // Has the router forward every message queued so far, drop its sinks and
    // end; completes once it has acknowledged.
    asio::awaitable<Status> request_drain() const;

    // Has the router forward every message queued so far; completes once it
    // has acknowledged, with the router still running.
    asio::awaitable<Status> request_flush() const;

    // Has the router forward every message queued so far and then remove the
    // sink with that id. Completes once the command is queued.
    asio::awaitable<Status> unsubscribe(std::uint64_t sink_id) const;

    // How many subscriptions the task has taken so far (each registers its
    // sink before the task takes another message), as a watch that tells
    // of every new one. It closes when the task ends.
    async::WatchReceiver<std::uint64_t> subscriptions() const { return subscriptions_taken_; }

    // The sending side of the messages channel; sources send through clones.
    const async::Sender<trace::IpcMessageWithId>& message_sender() const { return messages_; }

    // Where tracked rows ended up: the router counts the rows of messages
    // no sink took; its subscribers count what they took.
    const std::shared_ptr<RowLedger>& ledger() const { return ledger_; }

    TraceRouter(async::Sender<trace::IpcMessageWithId> messages,
                async::Sender<SubscribeRequest> subscriptions,
                async::Sender<RouterCommand> commands, std::shared_ptr<RowLedger> ledger,
                async::WatchReceiver<std::uint64_t> subscriptions_taken)
        : messages_(std::move(messages)),
          subscriptions_(std::move(subscriptions)),
          commands_(std::move(commands)),
          ledger_(std::move(ledger)),
          subscriptions_taken_(std::move(subscriptions_taken)) {}

  private:
    asio::awaitable<Status> send_command(RouterCommand command) const;

    async::Sender<trace::IpcMessageWithId> messages_;
    async::Sender<SubscribeRequest> subscriptions_;
    async::Sender<RouterCommand> commands_;
    std::shared_ptr<RowLedger> ledger_;
    async::WatchReceiver<std::uint64_t> subscriptions_taken_;
};

}  // namespace tavro::trace_pipeline
