// Every long-running task ends promptly when cancelled, whichever loop turn
// the cancellation lands on: for each task, a fresh run is cancelled after
// k event-loop turns for every k from 0 to well past the turn at which the
// task settles into its steady wait, once quiet and once with a message (or
// a change) queued on every turn, so that a wake-up is pending when the
// cancellation arrives. The primitives' own loops run with throw-on-cancel
// off, where a lost cancellation would otherwise go unnoticed.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/cancellation_token.hpp"
#include "async/channel.hpp"
#include "async/interval.hpp"
#include "async/join_all.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "trace_grpc/publish_client.hpp"
#include "trace_grpc/publish_harness.hpp"
#include "trace_grpc/standin_agent.hpp"
#include "trace_pipeline/trace_namespace.hpp"
#include "trace_pipeline/trace_router.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::trace_grpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the promised bounds are 100 ms (publisher) and 50 ms (a call's
// end), and the machine is shared.
constexpr auto kEndWithin = 3s;
// Runs continue this many turns past the first one that found the task
// settled.
constexpr int kTurnsPastSteady = 12;

// One run of one task.
class Subject {
  public:
    virtual ~Subject() = default;
    // One event-loop turn.
    virtual void turn() = 0;
    // Queues what wakes the task (a message, a change).
    virtual void feed() = 0;
    virtual void cancel() = 0;
    virtual bool ended() = 0;
    // Whether the task is parked in its steady wait.
    virtual bool steady() = 0;
    // What is wrong with how it ended, if anything.
    virtual std::string fault() { return {}; }
};

// A task on its own loop, turned one ready handler at a time. The task's
// state is shared with its coroutine, so the coroutine may outlive this.
class LocalSubject : public Subject {
  public:
    void turn() override { last_turn_idle_ = ctx_.poll_one() == 0; }
    bool steady() override { return last_turn_idle_; }
    bool ended() override { return *ended_; }

  protected:
    // Spawns `task` with a cancellation slot; cancel() emits on it.
    template <typename T>
    void spawn(asio::awaitable<T> task) {
        // A set-up run that left the loop without work stopped it.
        ctx_.restart();
        asio::co_spawn(ctx_, std::move(task),
                       asio::bind_cancellation_slot(
                           signal_->slot(), [ended = ended_, signal = signal_](
                                                std::exception_ptr, auto&&...) { *ended = true; }));
    }
    void emit() { signal_->emit(asio::cancellation_type::terminal); }

    asio::io_context ctx_{1};
    std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
    std::shared_ptr<asio::cancellation_signal> signal_ =
        std::make_shared<asio::cancellation_signal>();
    bool last_turn_idle_ = false;
};

asio::awaitable<void> throw_on_cancel_off() {
    co_await asio::this_coro::throw_if_cancelled(false);
}

trace::IpcMessageWithId segment_start(const trace::Uuid& id) {
    return trace::IpcMessageWithId{id, "Test",
                                   trace::IpcMessage{trace::TraceSegmentStart{1, "Test"}}};
}

// --- the async primitives, each in a loop that ends only when cancelled ---

class ChannelReceiveLoop final : public LocalSubject {
  public:
    ChannelReceiveLoop() {
        auto [tx, rx] = async::make_channel<int>(64);
        tx_.emplace(std::move(tx));
        spawn([](async::Receiver<int> r) -> asio::awaitable<void> {
            co_await throw_on_cancel_off();
            while (co_await r.receive()) {
            }
        }(std::move(rx)));
    }
    void feed() override { (void)tx_->try_send(1); }
    void cancel() override { emit(); }

  private:
    std::optional<async::Sender<int>> tx_;
};

class ChannelSendLoop final : public LocalSubject {
  public:
    ChannelSendLoop() {
        auto [tx, rx] = async::make_channel<int>(1);
        rx_.emplace(std::move(rx));
        spawn([](async::Sender<int> s) -> asio::awaitable<void> {
            co_await throw_on_cancel_off();
            while (co_await s.send(1)) {
            }
        }(std::move(tx)));
    }
    // Makes room, which wakes the parked send.
    void feed() override { (void)rx_->try_receive(); }
    void cancel() override { emit(); }

  private:
    std::optional<async::Receiver<int>> rx_;
};

class WatchChangeLoop final : public LocalSubject {
  public:
    WatchChangeLoop() {
        auto [tx, rx] = async::make_watch(0);
        tx_.emplace(std::move(tx));
        spawn([](async::WatchReceiver<int> r) -> asio::awaitable<void> {
            co_await throw_on_cancel_off();
            while (co_await r.changed()) {
            }
        }(std::move(rx)));
    }
    void feed() override { (void)tx_->send(++value_); }
    void cancel() override { emit(); }

  private:
    std::optional<async::WatchSender<int>> tx_;
    int value_ = 0;
};

class TokenWait final : public LocalSubject {
  public:
    TokenWait() {
        spawn([](async::CancellationToken t) -> asio::awaitable<void> {
            co_await throw_on_cancel_off();
            (void)co_await t.cancelled();
        }(token_));
    }
    void feed() override {}
    void cancel() override { emit(); }

  private:
    async::CancellationToken token_;
};

class IntervalLoop final : public LocalSubject {
  public:
    IntervalLoop() {
        // A period this short has a tick due on many turns.
        spawn([]() -> asio::awaitable<void> {
            co_await throw_on_cancel_off();
            async::Interval interval(co_await asio::this_coro::executor, 1ms,
                                     async::MissedTicks::Burst);
            while (co_await interval.tick()) {
            }
        }());
    }
    void feed() override {}
    void cancel() override { emit(); }
};

// GCC12-WORKAROUND: a named coroutine, not a coroutine lambda; g++ 12
// crashes compiling this one as a lambda in some builds of this file.
asio::awaitable<void> select_until_cancelled(async::Receiver<int> r, async::CancellationToken t) {
    co_await throw_on_cancel_off();
    async::Interval interval(co_await asio::this_coro::executor, 1h, async::MissedTicks::Skip);
    enum Branch : std::size_t { kReceive, kTick, kToken };
    for (;;) {
        auto won = co_await async::select(async::thread_random_source(),
                                          async::branch<kReceive>(async::on_receive(r)),
                                          async::branch<kTick>(async::on_tick(interval)),
                                          async::branch<kToken>(async::on_cancel(t)));
        if (!won || won->index() == kToken) co_return;
    }
}

class SelectLoop final : public LocalSubject {
  public:
    SelectLoop() {
        auto [tx, rx] = async::make_channel<int>(64);
        tx_.emplace(std::move(tx));
        spawn(select_until_cancelled(std::move(rx), token_));
    }
    void feed() override { (void)tx_->try_send(1); }
    void cancel() override { emit(); }

  private:
    std::optional<async::Sender<int>> tx_;
    async::CancellationToken token_;
};

// Three tasks that receive until cancelled; join_all must cancel and await
// every one of them however its own cancellation lands.
class JoinAll final : public LocalSubject {
  public:
    struct Count {
        int started = 0;
        int ended = 0;
        // Tasks still running when the join (or its caller) ended.
        int running_at_end = -1;
    };
    JoinAll() {
        std::vector<asio::awaitable<Status>> tasks;
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = async::make_channel<int>(64);
            senders_.push_back(std::move(tx));
            tasks.push_back([](async::Receiver<int> r,
                               std::shared_ptr<Count> count) -> asio::awaitable<Status> {
                ++count->started;
                // Counts the end however the task leaves (its receive
                // throws when the cancellation is recorded first).
                struct Ended {
                    Count& c;
                    ~Ended() { ++c.ended; }
                } ended{*count};
                while (co_await r.receive()) {
                }
                co_return Status{};
            }(std::move(rx), count_));
        }
        spawn([](std::vector<asio::awaitable<Status>> all,
                 std::shared_ptr<Count> count) -> asio::awaitable<void> {
            struct AtEnd {
                Count& c;
                ~AtEnd() { c.running_at_end = c.started - c.ended; }
            } at_end{*count};
            (void)co_await async::join_all(std::move(all));
        }(std::move(tasks), count_));
    }
    void feed() override {
        for (auto& s : senders_) (void)s.try_send(1);
    }
    void cancel() override { emit(); }
    std::string fault() override {
        // A join cancelled before it started spawns nothing.
        if (count_->running_at_end == 0 || (count_->running_at_end == -1 && count_->started == 0))
            return {};
        return fmt::format("join_all's caller ended with {} of {} tasks running",
                           count_->running_at_end, count_->started);
    }

  private:
    std::vector<async::Sender<int>> senders_;
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// --- the pipeline's tasks ---

class RouterRun final : public LocalSubject {
  public:
    RouterRun() {
        auto [router, task] = trace_pipeline::TraceRouter::create_with_store_and_capacity(
            std::make_shared<trace_pipeline::MetadataOnlyStore>(), token_, 64);
        router_ = std::move(router);
        spawn([](asio::awaitable<Status> t,
                 std::shared_ptr<std::optional<Status>> out) -> asio::awaitable<void> {
            *out = co_await std::move(t);
        }(std::move(task), result_));
    }
    void feed() override { (void)router_->message_sender().try_send(segment_start(id_)); }
    void cancel() override { token_.cancel(); }
    std::string fault() override {
        if (*result_ && !**result_)
            return fmt::format("the router ended with {}", (*result_)->error());
        return {};
    }

  private:
    async::CancellationToken token_;
    std::shared_ptr<trace_pipeline::TraceRouter> router_;
    trace::Uuid id_ = trace::Uuid::now_v7();
    std::shared_ptr<std::optional<Status>> result_ = std::make_shared<std::optional<Status>>();
};

// The namespace's router and flush tasks: once its token is cancelled the
// loop must run out of work.
class NamespaceTasks final : public LocalSubject {
  public:
    NamespaceTasks() {
        ns_ = trace_pipeline::TraceNamespace::create("packet", token_, ctx_.get_executor());
        source_ = trace_pipeline::TraceSource::build_in_namespace("Test", ns_).value();
        ns_->register_source(source_);
    }
    void feed() override {
        (void)ns_->router()->message_sender().try_send(segment_start(source_->segment_id()));
    }
    void cancel() override { token_.cancel(); }
    bool ended() override {
        // poll_one stops the context once no task has work left.
        return ctx_.stopped();
    }

  private:
    async::CancellationToken token_;
    std::shared_ptr<trace_pipeline::TraceNamespace> ns_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
};

// A source with rows in two events whose channel to the router has no room:
// the flush's two sends park (in join_all), and the flush is cancelled.
class SourceFlush final : public LocalSubject {
  public:
    SourceFlush() {
        auto [tx, rx] = async::make_channel<trace::IpcMessageWithId>(1);
        rx_.emplace(std::move(rx));
        source_ = trace_pipeline::TraceSource::build("Test", tx).value();
        std::vector<std::shared_ptr<trace_pipeline::TraceSourceEvent>> events;
        for (const char* name : {"test/a", "test/b"}) {
            auto added = tavro::test_support::run_until_done(
                ctx_,
                source_->add_event(name, {{"seq", trace::DataType::UInt64, std::nullopt}}, "t"));
            events.push_back(added.value());
            (void)rx_->try_receive();
        }
        for (auto& e : events) {
            const std::vector<trace::RowCell> cells{trace::CellValue::uint64(1)};
            (void)e->append_indexed_to_buffer(1, cells).value();
        }
        // Fill the channel: the flush's sends find no room.
        (void)tx.try_send(segment_start(source_->segment_id()));
        spawn([](std::shared_ptr<trace_pipeline::TraceSource> s) -> asio::awaitable<void> {
            (void)co_await s->flush();
        }(source_));
    }
    // Makes room, which lets one parked send in.
    void feed() override { (void)rx_->try_receive(); }
    void cancel() override { emit(); }

  private:
    std::optional<async::Receiver<trace::IpcMessageWithId>> rx_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
};

// The namespace's final drain with two sources holding rows, cancelled by
// its caller.
class NamespaceDrain final : public LocalSubject {
  public:
    NamespaceDrain() {
        ns_ = trace_pipeline::TraceNamespace::create("packet", token_, ctx_.get_executor());
        for (const char* name : {"One", "Two"}) {
            auto source = trace_pipeline::TraceSource::build_in_namespace(name, ns_).value();
            ns_->register_source(source);
            auto event =
                tavro::test_support::run_until_done(
                    ctx_, source->add_event("test/rows",
                                            {{"seq", trace::DataType::UInt64, std::nullopt}}, "t"))
                    .value();
            const std::vector<trace::RowCell> cells{trace::CellValue::uint64(1)};
            (void)event->append_indexed_to_buffer(1, cells).value();
            sources_.push_back(std::move(source));
            events_.push_back(std::move(event));
        }
        spawn([](std::shared_ptr<trace_pipeline::TraceNamespace> ns) -> asio::awaitable<void> {
            (void)co_await ns->drain();
        }(ns_));
    }
    ~NamespaceDrain() override { token_.cancel(); }
    void feed() override {
        const std::vector<trace::RowCell> cells{trace::CellValue::uint64(2)};
        for (auto& e : events_) (void)e->append_indexed_to_buffer(2, cells);
    }
    void cancel() override { emit(); }

  private:
    async::CancellationToken token_;
    std::shared_ptr<trace_pipeline::TraceNamespace> ns_;
    std::vector<std::shared_ptr<trace_pipeline::TraceSource>> sources_;
    std::vector<std::shared_ptr<trace_pipeline::TraceSourceEvent>> events_;
};

// --- the publish client against the stand-in agent ---

enum class CancelBy { Token, Caller };

// The agent is shared by every run; each run opens its own channel, so
// every run makes a new connection and a new call.
class PublishClientRun final : public Subject {
  public:
    PublishClientRun(const test_support::StandinAgent& agent, CancelBy by) : by_(by) {
        client_ = std::make_unique<TracePublishClient>(agent_channel(agent.url()).value(),
                                                       h_.ns()->router(), TracePublishConfig{},
                                                       h_.client_token());
        state_.emplace(client_->state());
        asio::co_spawn(h_.ctx(), client_->run(),
                       asio::bind_cancellation_slot(
                           signal_.slot(), [result = result_](std::exception_ptr e, Status s) {
                               *result = e ? Status(fail("run threw")) : std::move(s);
                           }));
    }
    ~PublishClientRun() override {
        // The client must outlive its run.
        h_.client_token().cancel();
        h_.drive_until([this] { return ended(); }, 10s);
    }
    void turn() override { h_.ctx().run_one_for(20ms); }
    void feed() override {
        auto rows = h_.row_batches(seq_, seq_ + 1);
        ++seq_;
        (void)h_.ns()->router()->message_sender().try_send(std::move(rows.front()));
    }
    void cancel() override {
        if (by_ == CancelBy::Token) {
            h_.client_token().cancel();
        } else {
            signal_.emit(asio::cancellation_type::terminal);
        }
    }
    bool ended() override { return result_->has_value(); }
    bool steady() override { return state_->get() == PublishConnectionState::Connected; }
    std::string fault() override {
        const Status& s = **result_;
        // A caller's cancellation that lands before the run has started
        // ends it (Asio throws at its first wait) before any attempt.
        if (!s && !(by_ == CancelBy::Caller && state_->get() == PublishConnectionState::Idle)) {
            return fmt::format("run ended with {}", s.error());
        }
        return {};
    }

  private:
    test_support::PublishHarness h_;
    CancelBy by_;
    std::unique_ptr<TracePublishClient> client_;
    std::optional<async::WatchReceiver<PublishConnectionState>> state_;
    asio::cancellation_signal signal_;
    std::shared_ptr<std::optional<Status>> result_ = std::make_shared<std::optional<Status>>();
    int seq_ = 0;
};

// --- the table ---

struct Case {
    const char* name;
    std::function<std::unique_ptr<Subject>()> start;
    // The most turns a run may take to settle before the case fails.
    int settle_limit;
};

// Runs one case: for every k, a fresh run cancelled after k turns, quiet
// and with something queued on every turn; k goes on until kTurnsPastSteady
// past the first run that had settled before its cancellation.
void run_case(const Case& c) {
    int settled_at = -1;
    for (const bool queued : {false, true}) {
        for (int k = 0; settled_at < 0 || k <= settled_at + kTurnsPastSteady; ++k) {
            ASSERT_LE(k, c.settle_limit) << c.name << ": never settled";
            auto subject = c.start();
            for (int i = 0; i < k; ++i) {
                if (queued) subject->feed();
                subject->turn();
            }
            if (!queued && settled_at < 0 && subject->steady()) settled_at = k;
            if (queued) subject->feed();
            subject->cancel();
            const auto deadline = Clock::now() + kEndWithin;
            while (!subject->ended() && Clock::now() < deadline) subject->turn();
            ASSERT_TRUE(subject->ended())
                << c.name << ": still running " << fmt::format("{}", kEndWithin.count())
                << " s after a cancel at turn " << k << (queued ? " (queued)" : "");
            EXPECT_EQ(subject->fault(), "")
                << c.name << " cancelled at turn " << k << (queued ? " (queued)" : "");
        }
    }
}

TEST(CancelAtEveryTurn, EveryLongRunningTaskEndsPromptly) {
    test_support::StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    const Case cases[] = {
        {"channel receive", [] { return std::make_unique<ChannelReceiveLoop>(); }, 40},
        {"channel send", [] { return std::make_unique<ChannelSendLoop>(); }, 40},
        {"watch change", [] { return std::make_unique<WatchChangeLoop>(); }, 40},
        {"token wait", [] { return std::make_unique<TokenWait>(); }, 40},
        {"interval", [] { return std::make_unique<IntervalLoop>(); }, 40},
        {"select", [] { return std::make_unique<SelectLoop>(); }, 40},
        {"join_all", [] { return std::make_unique<JoinAll>(); }, 40},
        {"router run", [] { return std::make_unique<RouterRun>(); }, 40},
        {"namespace tasks", [] { return std::make_unique<NamespaceTasks>(); }, 40},
        {"namespace drain", [] { return std::make_unique<NamespaceDrain>(); }, 40},
        {"source flush", [] { return std::make_unique<SourceFlush>(); }, 40},
        {"publish client, token",
         [&] { return std::make_unique<PublishClientRun>(agent, CancelBy::Token); }, 300},
        {"publish client, caller",
         [&] { return std::make_unique<PublishClientRun>(agent, CancelBy::Caller); }, 300},
    };
    const char* only = std::getenv("TAVRO_CANCEL_CASE");
    for (const auto& c : cases) {
        if (only == nullptr || std::string_view(c.name) == only) run_case(c);
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
