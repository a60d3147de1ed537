/*
 * A test harness that builds a "packet" trace namespace with one source and one single-column
 * event on its own io_context, then runs a TracePublishClient against that namespace's router.
 * Nothing runs in the background: work only advances while a test drives the loop through run,
 * drive_until, drive_for, send or send_until. start_client records the starting state, then spawns
 * a watcher that appends each later change with its time, and spawns the client's run, whose
 * outcome lands in run_result_. The destructor stops the client before the namespace, and the loop
 * outlives both.
 */
#pragma once
// Test support: a trace namespace with one source and event on an
// io_context, and a publish client running against it whose every state
// change is recorded with its time.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_loop.hpp"
#include "trace_grpc/publish_client.hpp"
#include "trace_pipeline/trace_namespace.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::trace_grpc::test_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kEvent = "test/rows";

// Times of separate entries can be subtracted to measure how long the client spent between states.
struct StateChange {
    PublishConnectionState state;
    Clock::time_point at;
};

// Polls `done` every 20 ms on the loop until it holds or `timeout` passes.
inline asio::awaitable<bool> eventually(std::function<bool()> done, Clock::duration timeout) {
    // The deadline is fixed once, and done is tested before the deadline each round, so a
    // condition that turns true on the last poll still counts. A 5 s timeout gives about 250
    // polls.
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) co_return false;
        co_await tavro::test_support::sleep_for(20ms);
    }
    co_return true;
}

class PublishHarness {
  public:
    // ns_ is initialised from ctx_ and ns_token_, which works only because both are declared
    // before ns_ below.
    PublishHarness()
        : ns_(trace_pipeline::TraceNamespace::create("packet", ns_token_, ctx_.get_executor())) {
        // source_ has to exist before event_ can be added to it; the event carries one UInt64
        // column, seq.
        source_ = run(trace_pipeline::TraceSource::new_with_namespace_async("Test", ns_)).value();
        event_ = run(source_->add_event(kEvent, {{"seq", trace::DataType::UInt64, std::nullopt}},
                                        "test.rows.v1"))
                     .value();
    }

    // Stops the client (bounded) before the loop and the namespace go.
    ~PublishHarness() {
        // Cancelling the client token first and letting its run finish while the namespace still
        // lives keeps the client's teardown off a dead router. The wait is capped at 5 s, and it
        // is skipped when start_client never ran.
        client_token_.cancel();
        if (client_) drive_until([this] { return run_result_.has_value(); }, 5s);
        ns_token_.cancel();
    }

    // The coroutines that start_client and the constructor spawn hold a raw this, so a copy would
    // leave them pointing at the wrong object.
    PublishHarness(const PublishHarness&) = delete;
    PublishHarness& operator=(const PublishHarness&) = delete;

    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return tavro::test_support::run_until_done(ctx_, std::move(task), limit);
    }

    // Runs the loop until `done` holds or `timeout` passes.
    bool drive_until(const std::function<bool()>& done, Clock::duration timeout) {
        return run(eventually(done, timeout));
    }
    void drive_for(Clock::duration d) {
        // Sleeping on the loop, rather than blocking the thread, lets the client and the state
        // watcher keep running for the whole span.
        run([](Clock::duration w) -> asio::awaitable<bool> {
            co_await tavro::test_support::sleep_for(w);
            co_return true;
        }(d));
    }

    void start_client(AgentChannel channel, TracePublishConfig config = {},
                      std::string agent_url = {}) {
        client_ = std::make_unique<TracePublishClient>(std::move(channel), ns_->router(), config,
                                                       client_token_);
        client_->name_agent(std::move(agent_url));
        auto rx = client_->state();
        // The current value is read before the watcher starts, so states_ always begins with the
        // state the client had at start.
        states_.push_back({rx.get_and_update(), Clock::now()});
        asio::co_spawn(
            ctx_,
            [](PublishHarness* self,
               async::WatchReceiver<PublishConnectionState> r) -> asio::awaitable<void> {
                while (co_await r.changed())
                    self->states_.push_back({r.get_and_update(), Clock::now()});
            }(this, std::move(rx)),
            asio::detached);
        // A throw is turned into a failed Status, so run_result_ holds a value either way. The
        // destructor's wait depends on that.
        asio::co_spawn(ctx_, client_->run(), [this](std::exception_ptr e, Status s) {
            run_result_ = e ? Status(fail("run threw")) : std::move(s);
            run_ended_at_ = Clock::now();
        });
    }

    // One batch message per row, built up front, so that sending them is
    // quick: rows `from` .. `to` - 1 with seq = the row number.
    std::vector<trace::IpcMessageWithId> row_batches(int from, int to) {
        std::vector<trace::IpcMessageWithId> out;
        for (int i = from; i < to; ++i) {
            const std::vector<trace::RowCell> cells{
                trace::CellValue::uint64(static_cast<std::uint64_t>(i))};
            (void)event_->append_indexed_to_buffer(1'000'000 + i, cells).value();
            out.push_back(event_->take_buffer_payload().value().value());
        }
        return out;
    }

    const std::shared_ptr<trace_pipeline::TraceSource>& source() const { return source_; }

    Status send(std::vector<trace::IpcMessageWithId> messages) {
        return run([](std::shared_ptr<trace_pipeline::TraceSourceEvent> event,
                      std::vector<trace::IpcMessageWithId> all) -> asio::awaitable<Status> {
            for (auto& m : all) {
                // Sending stops at the first failure and returns that status, and the remaining
                // messages are never sent. An empty vector returns success.
                if (auto sent = co_await event->send_batch(std::move(m)); !sent) co_return sent;
            }
            co_return Status{};
        }(event_, std::move(messages)));
    }

    // As send, but a wait for room ends once `stop` is cancelled; the
    // batches not sent by then stay kept by the event.
    Status send_until(std::vector<trace::IpcMessageWithId> messages,
                      const async::CancellationToken& stop) {
        return run([](std::shared_ptr<trace_pipeline::TraceSourceEvent> event,
                      std::vector<trace::IpcMessageWithId> all,
                      async::CancellationToken token) -> asio::awaitable<Status> {
            for (auto& m : all) {
                // The token was copied into the coroutine's parameters, so the pointer stays valid
                // across suspensions even if the caller's reference does not.
                if (auto sent = co_await event->send_batch(std::move(m), &token); !sent)
                    co_return sent;
            }
            co_return Status{};
        }(event_, std::move(messages), stop));
    }

    // Cancels `token` once the loop has run for `after`.
    void cancel_after(async::CancellationToken token, Clock::duration after) {
        // The cancel fires only while something drives the loop. A typical use is cancel_after(t,
        // 200ms) followed by send_until(msgs, t).
        asio::co_spawn(
            ctx_,
            [](async::CancellationToken t, Clock::duration d) -> asio::awaitable<void> {
                co_await tavro::test_support::sleep_for(d);
                t.cancel();
            }(std::move(token), after),
            asio::detached);
    }

    // The distinct states in order (repeats of one state collapsed).
    std::vector<PublishConnectionState> state_sequence() const {
        std::vector<PublishConnectionState> out;
        for (const auto& s : states_) {
            // Only adjacent repeats collapse. States A, A, B, A give A, B, A.
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        }
        return out;
    }
    std::size_t count_state(PublishConnectionState state) const {
        std::size_t n = 0;
        // Unlike state_sequence, this counts raw entries, so adjacent repeats each add one.
        for (const auto& s : states_) n += s.state == state ? 1 : 0;
        return n;
    }
    bool reached(PublishConnectionState state) const { return count_state(state) > 0; }

    asio::io_context& ctx() { return ctx_; }
    const std::shared_ptr<trace_pipeline::TraceNamespace>& ns() const { return ns_; }
    // This is valid only after start_client, because client_ is null before that.
    TracePublishClient& client() { return *client_; }
    async::CancellationToken& client_token() { return client_token_; }
    const std::vector<StateChange>& states() const { return states_; }
    const std::optional<Status>& run_result() const { return run_result_; }
    Clock::time_point run_ended_at() const { return run_ended_at_; }

  private:
    // Members are destroyed in reverse order, so client_ goes before event_, source_ and ns_, and
    // ctx_ goes last.
    asio::io_context ctx_;
    async::CancellationToken ns_token_;
    std::shared_ptr<trace_pipeline::TraceNamespace> ns_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
    std::shared_ptr<trace_pipeline::TraceSourceEvent> event_;
    async::CancellationToken client_token_;
    std::unique_ptr<TracePublishClient> client_;
    std::vector<StateChange> states_;
    std::optional<Status> run_result_;
    Clock::time_point run_ended_at_{};
};

}  // namespace tavro::trace_grpc::test_support
