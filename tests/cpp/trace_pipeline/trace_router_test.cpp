/*
 * Tests TraceRouter, the task that takes IpcMessageWithId messages from producers, updates a
 * metadata store and forwards each message to its subscribed sinks. RouterHarness builds a router
 * with a chosen store, channel capacity and random source, spawns its task on a private io_context
 * and records the task's final Status. A fixed random source pins which branch of the router's
 * select is tried first, so races between subscriptions, commands, messages and the token can be
 * tested deterministically. Messages are numbered through the end time of a segment-end message,
 * which lets the tests check order and loss. The tests cover snapshots, closed sinks, drain,
 * flush, unsubscribe, cancellation, backpressure, store errors, metrics, the lost-rows ledger and
 * the subscriptions watch.
 */
#include "trace_pipeline/trace_router.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "trace_pipeline/metrics.hpp"

namespace tavro::trace_pipeline {
namespace {

using test_support::LogCapture;
using test_support::run_until_done;
using test_support::yield_a_while;

// A marker value that keeps the thread's random source; any other value pins the first branch.
constexpr std::size_t kRandomStart = std::numeric_limits<std::size_t>::max();
// One fixed segment id shared by every message in these tests.
const trace::Uuid kSegment = trace::Uuid::v7_from_parts(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

// Branch order of the router's select: subscriptions, commands, messages, token.
enum Branch : std::size_t { kSubscriptions = 0, kCommands = 1, kMessages = 2, kToken = 3 };

// A message told apart by its number (carried as a segment end time).
trace::IpcMessageWithId numbered(std::int64_t n) {
    // n is stored as the segment end's time_ns, and number_of reads it back.
    return trace::IpcMessageWithId{kSegment, "S", trace::TraceSegmentEnd{n}};
}

std::int64_t number_of(const trace::IpcMessageWithId& m) {
    if (const auto* end = std::get_if<trace::TraceSegmentEnd>(&m.msg)) return end->time_ns;
    // -1 stands for a message of any other kind, which numbered(n) never produces for n of zero or
    // more.
    return -1;
}

class RouterHarness {
  public:
    explicit RouterHarness(std::size_t first_branch = kRandomStart, std::size_t capacity = 1024,
                           std::shared_ptr<Store> store = std::make_shared<MetadataOnlyStore>()) {
        // The lambda returns the same index whatever it is asked, so the named branch is always
        // polled first.
        async::RandomSource random = async::thread_random_source();
        if (first_branch != kRandomStart)
            random = [first_branch](std::size_t) { return first_branch; };
        // The factory returns the handle and the task separately. The task is an awaitable and
        // does not start until co_spawn runs it on ctx.
        auto [handle, task] = TraceRouter::create_with_store_and_capacity(
            std::move(store), token, capacity, std::move(random));
        router = std::move(handle);
        // An exception becomes a failed Status, so task_result is set however the task ends. It
        // stays empty while the task is still running.
        asio::co_spawn(ctx, std::move(task), [this](std::exception_ptr e, Status s) {
            task_result = e ? Status(fail("task threw")) : std::move(s);
        });
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_until_done(ctx, std::move(task));
    }
    // Runs ctx for a short while so the router task processes whatever is queued.
    void settle() { run(yield_a_while()); }

    struct Subscriber {
        std::uint64_t id = 0;
        std::vector<trace::IpcMessageWithId> snapshot;
        async::Receiver<trace::SharedIpcMessage> rx;
    };
    // Returns the sink id, the snapshot of what the router held before this subscription, and the
    // live receiver.
    Subscriber subscribe() {
        auto [sink, rx] = TraceSinkHandleAllBlocking::create();
        auto reply = run(router->subscribe(sink));
        EXPECT_TRUE(reply);
        return Subscriber{reply->sink_id, std::move(reply->snapshot), std::move(rx)};
    }

    // try_send fails instead of waiting when the router channel is full, so a full channel fails
    // the test at this call.
    void send(std::int64_t n) { ASSERT_TRUE(router->message_sender().try_send(numbered(n))); }

    std::optional<Status> task_result;
    asio::io_context ctx;
    async::CancellationToken token;
    std::shared_ptr<TraceRouter> router;
};

// Numbers received so far, and whether the stream has ended.
std::pair<std::vector<std::int64_t>, bool> take_all(async::Receiver<trace::SharedIpcMessage>& rx) {
    std::vector<std::int64_t> got;
    // Reads until try_receive fails. Closed marks the end of the stream because the sink was
    // dropped; any other error leaves ended false.
    for (;;) {
        auto m = rx.try_receive();
        if (!m) return {got, m.error() == async::TryRecvError::Closed};
        got.push_back(number_of(**m));
    }
}

TEST(TraceRouter, LateSubscriberSeesEachMessageOnceInSnapshotOrLive) {
    // Every first branch is tried, so delivery through the snapshot and live delivery must agree
    // however the select is ordered.
    for (std::size_t first : {0, 1, 2, 3}) {
        RouterHarness h(first);
        ASSERT_TRUE(h.router->message_sender().try_send(
            trace::IpcMessageWithId{kSegment, "S", trace::TraceSegmentStart{5, "S"}}));
        ASSERT_TRUE(h.router->message_sender().try_send(trace::IpcMessageWithId{
            kSegment, "S",
            trace::TraceEventSchema{
                "e", {{"x", trace::DataType::UInt8, std::nullopt}}, std::nullopt}}));
        auto sub = h.subscribe();
        h.send(7);
        h.settle();

        std::vector<std::string> seen;
        for (const auto& m : sub.snapshot)
            seen.push_back(fmt::format("snapshot {}", m.msg.index()));
        while (auto m = sub.rx.try_receive())
            seen.push_back(fmt::format("live {}", (*m)->msg.index()));
        // Start (0) and schema (2) come first, each once, then the end (1) live.
        ASSERT_EQ(seen.size(), 3u) << "first branch " << first;
        EXPECT_TRUE(seen[0].ends_with(" 0")) << seen[0];
        EXPECT_TRUE(seen[1].ends_with(" 2")) << seen[1];
        EXPECT_EQ(seen[2], "live 1");
        // Sink ids start at 1 for each router.
        EXPECT_EQ(sub.id, 1u);
    }
}

TEST(TraceRouter, SnapshotHoldsWhatWasProcessedBeforeTheSubscription) {
    RouterHarness h;
    ASSERT_TRUE(h.router->message_sender().try_send(
        trace::IpcMessageWithId{kSegment, "S", trace::TraceSegmentStart{5, "S"}}));
    h.settle();
    auto sub = h.subscribe();
    ASSERT_EQ(sub.snapshot.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<trace::TraceSegmentStart>(sub.snapshot[0].msg));
    EXPECT_EQ(take_all(sub.rx).first, std::vector<std::int64_t>{});
    // Ids rise by one with each subscription.
    EXPECT_EQ(h.subscribe().id, 2u);
}

TEST(TraceRouter, ASinkWhoseSubscriberLeftIsRemovedOnTheNextMessage) {
    RouterHarness h;
    auto a = h.subscribe();
    auto b = h.subscribe();
    { auto gone = std::move(b.rx); }
    LogCapture logs;
    h.send(1);
    h.settle();
    h.send(2);
    h.settle();
    // a is unaffected and gets both messages, and the closed sink is logged once, not once per
    // message.
    EXPECT_EQ(take_all(a.rx).first, (std::vector<std::int64_t>{1, 2}));
    const auto removed = logs.with_message("Sink closed, removing from router");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].level, log::Level::Trace);
    EXPECT_EQ(removed[0].target, "tavro_trace::router");
}

TEST(TraceRouter, DrainForwardsEverythingQueuedThenEndsTheStreams) {
    // With kCommands first, the drain command is seen before the five queued messages, yet all
    // five must still be forwarded before the streams end.
    RouterHarness h(kCommands);
    auto sub = h.subscribe();
    for (int i = 1; i <= 5; ++i) h.send(i);
    LogCapture logs;
    EXPECT_TRUE(h.run(h.router->request_drain()));
    auto [got, ended] = take_all(sub.rx);
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(ended) << "the sink was dropped";
    h.settle();
    ASSERT_TRUE(h.task_result);
    EXPECT_TRUE(*h.task_result);
    const auto done = logs.events();
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done.front().message, "Drain requested, processing remaining messages...");
    EXPECT_TRUE(done.back().message.starts_with(
        "Drain complete: processed 5 messages, dropped 1 sinks in "))
        << done.back().message;

    // After a drain the task has returned and its channels are closed. Every later request fails
    // with the named channel error, and sends report Closed.
    auto again = h.run(h.router->request_drain());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Router command channel closed");
    auto late = h.run(h.router->subscribe(TraceSinkHandleAllBlocking::create().first));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "Router subscription channel closed");
    EXPECT_EQ(h.router->message_sender().try_send(numbered(9)).error(),
              async::TrySendError::Closed);
}

TEST(TraceRouter, FlushForwardsWhatIsQueuedAndKeepsRunning) {
    // Commands are again polled first. A flush must forward the three queued messages before it
    // replies, and the task keeps running, so task_result stays empty.
    RouterHarness h(kCommands);
    auto sub = h.subscribe();
    for (int i = 1; i <= 3; ++i) h.send(i);
    LogCapture logs;
    EXPECT_TRUE(h.run(h.router->request_flush()));
    EXPECT_EQ(take_all(sub.rx), (std::pair<std::vector<std::int64_t>, bool>{{1, 2, 3}, false}));
    EXPECT_EQ(logs.events().size(), 1u);
    EXPECT_TRUE(
        logs.events().at(0).message.starts_with("Flush complete: processed 3 messages in "));
    h.send(4);
    h.settle();
    EXPECT_EQ(take_all(sub.rx).first, std::vector<std::int64_t>{4});
    EXPECT_FALSE(h.task_result);
}

TEST(TraceRouter, UnsubscribeDeliversWhatIsQueuedFirst) {
    RouterHarness h(kCommands);
    auto a = h.subscribe();
    auto b = h.subscribe();
    h.send(1);
    h.send(2);
    LogCapture logs;
    EXPECT_TRUE(h.run(h.router->unsubscribe(a.id)));
    // An unknown id is not an error. The reply is success, and the log says no sink matched, then
    // reports zero removed.
    EXPECT_TRUE(h.run(h.router->unsubscribe(42)));
    h.settle();
    // The unsubscribed sink gets the messages queued before the request and is then closed; b
    // stays open.
    EXPECT_EQ(take_all(a.rx), (std::pair<std::vector<std::int64_t>, bool>{{1, 2}, true}));
    EXPECT_EQ(take_all(b.rx), (std::pair<std::vector<std::int64_t>, bool>{{1, 2}, false}));
    std::vector<std::string> messages;
    for (const auto& e : logs.events()) messages.push_back(e.message);
    EXPECT_EQ(
        messages,
        (std::vector<std::string>{
            fmt::format("Unsubscribe sink_id={}: drained 2 msgs, removed 1 sink(s), 1 remaining",
                        a.id),
            "Unsubscribe sink_id=42: no matching sink found",
            "Unsubscribe sink_id=42: drained 0 msgs, removed 0 sink(s), 1 remaining",
        }));
}

TEST(TraceRouter, HardCancelForwardsWhatIsQueuedBeforeDroppingSinks) {
    // With kToken first, the cancellation is seen before the four queued messages, which must
    // still be forwarded before the sinks are dropped.
    RouterHarness h(kToken);
    auto sub = h.subscribe();
    for (int i = 1; i <= 4; ++i) h.send(i);
    LogCapture logs;
    h.token.cancel();
    h.settle();
    EXPECT_EQ(take_all(sub.rx), (std::pair<std::vector<std::int64_t>, bool>{{1, 2, 3, 4}, true}));
    ASSERT_TRUE(h.task_result);
    // A hard cancel counts as a successful end of the task.
    EXPECT_TRUE(*h.task_result);
    ASSERT_EQ(logs.events().size(), 2u);
    EXPECT_EQ(logs.events()[0].message, "Hard cancel requested, shutting down...");
    EXPECT_TRUE(logs.events()[1].message.starts_with("Shut down complete, took "))
        << logs.events()[1].message;
    EXPECT_TRUE(logs.events()[1].message.ends_with(" processed 4 messages"))
        << logs.events()[1].message;
    auto drain = h.run(h.router->request_drain());
    ASSERT_FALSE(drain);
    EXPECT_EQ(drain.error().to_string(), "Router command channel closed");
}

TEST(TraceRouter, TaskEndsWhenItsHandlesAreGone) {
    struct Case {
        std::size_t first;
        bool success;
    };
    // Dropping the last handle closes subscriptions, commands and messages at
    // once; which end is seen first decides the outcome.
    for (const auto& c : {Case{kSubscriptions, true}, Case{kMessages, false}}) {
        RouterHarness h(c.first);
        // Resetting the only handle closes all three channels together.
        h.router.reset();
        h.settle();
        ASSERT_TRUE(h.task_result);
        // If the closed subscription channel is seen first, the task ends with success; if the
        // closed message channel is seen first, it ends with the receive error.
        EXPECT_EQ(h.task_result->has_value(), c.success);
        if (!c.success) {
            EXPECT_EQ(h.task_result->error().to_string(), "receiving on a closed channel");
        }
    }
}

TEST(TraceRouter, ASlowSubscriberHoldsUpProducersWithoutLosingMessages) {
    // A router channel capacity of 4 makes producers feel backpressure soon after the sink fills.
    RouterHarness h(kRandomStart, 4);
    auto sub = h.subscribe();
    const auto sender = h.router->message_sender();
    // Twenty more messages than the sink can hold, so producers must be held back at some point.
    constexpr int kTotal = static_cast<int>(TraceSinkHandleAllBlocking::kCapacity) + 20;
    int offered = 0;
    // Settling every fourth message lets the router move messages into the sink until the sink is
    // full. Then the router waits on the blocking sink, its own channel fills, and try_send fails.
    while (offered < kTotal && sender.try_send(numbered(offered))) {
        ++offered;
        if (offered % 4 == 0) h.settle();
    }
    h.settle();
    EXPECT_LT(offered, kTotal) << "the full sink and the full router channel push back";
    EXPECT_EQ(sender.try_send(numbered(offered)).error(), async::TrySendError::Full);

    std::vector<std::int64_t> got;
    // Alternates between reading the sink and offering the rest of the messages. Each settle lets
    // the router push whatever room was freed.
    for (int next = offered; next < kTotal;) {
        while (auto m = sub.rx.try_receive()) got.push_back(number_of(**m));
        while (next < kTotal && sender.try_send(numbered(next))) ++next;
        h.settle();
    }
    // Up to 50 more settles to collect the tail still held by the router.
    for (int i = 0; i < 50 && static_cast<int>(got.size()) < kTotal; ++i) {
        h.settle();
        while (auto m = sub.rx.try_receive()) got.push_back(number_of(**m));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
    // Every number arrives once and in order, so backpressure loses nothing.
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i);
}

// A store that fails both calls, used to show that the router carries on past store errors.
class FailingStore final : public Store {
  public:
    Result<std::vector<trace::IpcMessageWithId>> metadata_as_ipc() const override {
        return fail("store offline");
    }
    Status update(const trace::IpcMessageWithId&) override { return fail("disk full"); }
};

TEST(TraceRouter, StoreErrorsAreLoggedAndTheMessageStillGoesOut) {
    RouterHarness h(kRandomStart, 1024, std::make_shared<FailingStore>());
    auto [sink, rx] = TraceSinkHandleAllBlocking::create();
    auto reply = h.run(h.router->subscribe(sink));
    // The snapshot fails, so subscribe returns the store error. The sink is still registered, as
    // the delivery below shows.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), "store offline");
    LogCapture logs;
    h.send(3);
    h.settle();
    EXPECT_EQ(take_all(rx).first, std::vector<std::int64_t>{3}) << "the sink stays registered";
    const auto errors = logs.with_message("Error while updating the store: disk full");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
}

// Tallies metrics by name. The label checks assert that every counter carries the single label
// task=router, and the mutex serialises access to the maps.
class CountingRecorder final : public metrics::Recorder {
  public:
    void increment_counter(std::string_view name, std::span<const metrics::Label> labels,
                           std::uint64_t delta) override {
        std::lock_guard lock(mutex);
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].key, "task");
        EXPECT_EQ(labels[0].value, "router");
        counters[std::string(name)] += delta;
    }
    void set_gauge(std::string_view name, std::span<const metrics::Label>, double value) override {
        std::lock_guard lock(mutex);
        gauges[std::string(name)] = value;
    }
    void record_histogram(std::string_view name, std::span<const metrics::Label>, double) override {
        std::lock_guard lock(mutex);
        ++histograms[std::string(name)];
    }
    std::mutex mutex;
    std::map<std::string, std::uint64_t> counters;
    std::map<std::string, double> gauges;
    std::map<std::string, int> histograms;
};

TEST(TraceRouter, RecordsItsMetricsThroughTheInstalledRecorder) {
    auto recorder = std::make_shared<CountingRecorder>();
    // The recorder is global, so it is uninstalled after the harness scope ends, before the checks
    // read it.
    metrics::install_recorder(recorder);
    {
        RouterHarness h;
        auto sub = h.subscribe();
        h.send(1);
        h.settle();
        h.send(2);
        h.settle();
    }
    metrics::install_recorder(nullptr);
    EXPECT_EQ(recorder->counters["messages_received"], 2u);
    // A gauge keeps the last value set: one sink and an empty receiver.
    EXPECT_EQ(recorder->gauges["router_sinks"], 1.0);
    EXPECT_EQ(recorder->gauges["receiver_len"], 0.0);
    // One store-update timing for each of the two messages.
    EXPECT_EQ(recorder->histograms["update_store_duration_ns"], 2);
}

}  // namespace
}  // namespace tavro::trace_pipeline

namespace tavro::trace_pipeline {
namespace {

// A batch with only its event name and row count set.
trace::IpcMessageWithId rows_of(const std::string& event, std::uint32_t rows) {
    trace::TraceEventBatch batch;
    batch.event_name = event;
    batch.num_rows = rows;
    return trace::IpcMessageWithId{kSegment, "S", std::move(batch)};
}

// The rows of a tracked event that no sink took (none subscribed, or the only
// one gone) reached no subscriber and are counted lost; rows a sink took and
// rows of other events are not.
TEST(TraceRouter, RowsNoSinkTookAreCountedLost) {
    RouterHarness h;
    // track returns a shared set of counters for the name, and tracking the same name again
    // returns the same object, as the last check shows.
    auto counts = h.router->ledger()->track("p/packets");
    ASSERT_TRUE(h.router->message_sender().try_send(rows_of("p/packets", 5)));
    ASSERT_TRUE(h.router->message_sender().try_send(rows_of("p/stats", 1)));
    h.settle();
    // With no sink, the 5 packet rows are lost. The 1 stats row belongs to an untracked event and
    // is not counted.
    EXPECT_EQ(counts->lost.load(), 5u);

    auto sub = h.subscribe();
    ASSERT_TRUE(h.router->message_sender().try_send(rows_of("p/packets", 7)));
    h.settle();
    EXPECT_EQ(counts->lost.load(), 5u) << "a sink took them";
    { auto gone = std::move(sub.rx); }
    ASSERT_TRUE(h.router->message_sender().try_send(rows_of("p/packets", 11)));
    h.settle();
    // 5 + 11 = 16: the sink's receiver was dropped, so the 11 rows reached no one.
    EXPECT_EQ(counts->lost.load(), 16u);
    EXPECT_EQ(counts->delivered.load(), 0u) << "only a subscriber confirms delivery";
    EXPECT_EQ(h.router->ledger()->track("p/packets"), counts);
}

// The router takes a message queued beside a subscription request before
// the subscription when the messages come first: that message reaches no
// one. What a producer waits for instead is the subscriptions watch, which
// tells of each sink once the router holds it, and closes with the task.
TEST(TraceRouter, TheSubscriptionsWatchTellsOfEachSinkTakenAndClosesWithTheTask) {
    // With messages first, a message queued beside a subscribe request is handled before the
    // request.
    RouterHarness h(kMessages);
    auto taken = h.router->subscriptions();
    // The watch starts at zero sinks taken.
    EXPECT_EQ(taken.get_and_update(), 0u);

    auto [sink, rx] = TraceSinkHandleAllBlocking::create();
    std::optional<Result<SubscribeReply>> reply;
    // The subscribe is spawned rather than run, so the subscribe request and message 1 are both
    // queued before the router runs.
    test_support::spawn(
        h.ctx, [&]() -> asio::awaitable<void> { reply = co_await h.router->subscribe(sink); },
        asio::detached);
    h.send(1);
    h.settle();
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE(take_all(rx).first.empty()) << "the message queued first went to no sink";
    EXPECT_TRUE(taken.has_changed());
    EXPECT_EQ(taken.get_and_update(), 1u);

    // Once it tells of the sink, every later message reaches it.
    h.send(2);
    h.settle();
    EXPECT_EQ(take_all(rx).first, std::vector<std::int64_t>{2});
    EXPECT_EQ(h.subscribe().id, 2u);
    EXPECT_EQ(taken.get_and_update(), 2u);

    ASSERT_TRUE(h.run(h.router->request_drain()));
    // After a drain the task has ended and the watch closes, so waiting for a change fails with
    // Closed.
    const auto closed = h.run(taken.changed());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), async::WatchError::Closed);
}

}  // namespace
}  // namespace tavro::trace_pipeline
