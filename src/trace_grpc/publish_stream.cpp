#include "trace_grpc/publish_stream.hpp"

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <asio/this_coro.hpp>
#include <utility>

#include "async/deadline.hpp"
#include "async/when.hpp"
#include "base/overloaded.hpp"
#include "trace_grpc/grpc_status_text.hpp"

namespace tavro::trace_grpc {

namespace {

std::string duration_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

}  // namespace

PublishStream::PublishStream(std::shared_ptr<grpc::Channel> channel,
                             std::vector<trace::IpcMessageWithId> snapshot,
                             async::Receiver<trace::SharedIpcMessage> live,
                             PublishStreamSettings settings, PublishStreamObserver& observer,
                             async::RandomSource random,
                             std::shared_ptr<trace_pipeline::RowLedger> ledger)
    : channel_(std::move(channel)),
      snapshot_(std::make_move_iterator(snapshot.begin()), std::make_move_iterator(snapshot.end())),
      live_(std::move(live)),
      settings_(settings),
      observer_(observer),
      random_(std::move(random)),
      batch_(settings.max_messages, settings.max_request_bytes),
      ledger_(std::move(ledger)) {}

PublishStream::~PublishStream() {
    if (call_) call_->abandon();
    // A stream left before run() returned took its rows with it.
    settle(false);
}

asio::awaitable<Status> PublishStream::run() {
    const auto executor = co_await asio::this_coro::executor;
    auto [call, events] = PublishCall::start(channel_);
    call_ = std::move(call);
    events_.emplace(std::move(events));

    async::Deadline answer_by(executor);
    answer_by.reset(Clock::now() + settings_.answer_timeout);
    async::Deadline flush_at(executor);

    while (!final_status_) {
        const auto now = Clock::now();
        fill_from_snapshot(now);
        start_writes(now);

        // Live messages are taken only while the batch has room: a full
        // batch waiting for the write before it holds the router back
        // instead of piling up here.
        const bool want_live =
            !writing_stopped_ && !live_ended_ && snapshot_.empty() && !batch_.full();
        const bool want_flush = !writing_stopped_ && !write_busy_ && !batch_.empty();
        if (want_flush) flush_at.reset(batch_.first_arrival() + settings_.flush_period);
        const bool want_answer = !answered_ && !answer_timed_out_;

        // The select checks this coroutine's cancellation state every turn:
        // establish_stream runs with throw-on-cancel off, and a cancel that
        // lands while a wake-up is queued is only recorded there.
        enum Branch : std::size_t { kEvent, kLive, kFlush, kAnswerTimeout };
        auto won = co_await async::select(
            random_, async::branch<kEvent>(async::on_receive(*events_)),
            async::branch<kLive>(async::when(want_live, async::on_receive(live_))),
            async::branch<kFlush>(async::when(want_flush, async::on_deadline(flush_at))),
            async::branch<kAnswerTimeout>(async::when(want_answer, async::on_deadline(answer_by))));
        if (!won) {
            co_await abandon();
            co_return fail("publish stream cancelled");
        }
        switch (won->index()) {
            case kEvent: {
                auto& event = std::get<kEvent>(*won);
                if (!event) {
                    // The reactor posts Finished before it lets go of its
                    // sender, so this does not happen; end rather than spin.
                    final_status_ =
                        grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without a status");
                    break;
                }
                handle(std::move(*event));
                break;
            }
            case kLive: {
                auto& message = std::get<kLive>(*won);
                if (message) {
                    take_live(std::move(*message), Clock::now());
                } else {
                    live_ended_ = true;
                }
                break;
            }
            case kFlush:
                // The flush is due; the next turn writes the batch.
                break;
            case kAnswerTimeout:
                answer_timed_out_ = true;
                call_->cancel();
                break;
        }
    }
    co_return outcome();
}

asio::awaitable<void> PublishStream::abandon() {
    stop_writing();
    call_->cancel();
    call_->release();
    // The waits below must neither throw for the cancellation that brought
    // us here nor end at once because of it; it stays recorded for the
    // caller.
    const bool restore = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    async::Deadline give_up(co_await asio::this_coro::executor);
    give_up.reset(Clock::now() + kAbandonWait);
    enum Branch : std::size_t { kEvent, kGiveUp };
    while (!final_status_) {
        auto won = co_await async::select_through_cancellation(
            random_, async::branch<kEvent>(async::on_receive(*events_)),
            async::branch<kGiveUp>(async::on_deadline(give_up)));
        if (won.index() == kGiveUp) break;
        auto& event = std::get<kEvent>(won);
        if (!event) break;
        if (auto* finished = std::get_if<call_event::Finished>(&*event))
            final_status_ = finished->status;
    }
    co_await asio::this_coro::throw_if_cancelled(restore);
}

void PublishStream::fill_from_snapshot(Clock::time_point now) {
    while (!snapshot_.empty() && !batch_.full()) {
        count_taken(snapshot_.front());
        batch_.add(snapshot_.front(), now);
        snapshot_.pop_front();
    }
}

void PublishStream::take_live(trace::SharedIpcMessage message, Clock::time_point now) {
    // Live messages are shared with the router's store and other sinks;
    // they are encoded straight into the request, never copied.
    count_taken(*message);
    batch_.add(*message, now);
    // Take what else is queued now, up to a full batch, in one turn.
    while (!batch_.full()) {
        auto next = live_.try_receive();
        if (!next) {
            if (next.error() == async::TryRecvError::Closed) live_ended_ = true;
            return;
        }
        count_taken(**next);
        batch_.add(**next, now);
    }
}

void PublishStream::start_writes(Clock::time_point now) {
    if (writing_stopped_ || write_busy_) return;
    const bool drained = live_ended_ && snapshot_.empty();
    if (!batch_.empty()) {
        const bool due =
            batch_.full() || drained || now >= batch_.first_arrival() + settings_.flush_period;
        if (!due) return;
        call_->write(batch_.take());
        write_busy_ = true;
        return;
    }
    if (drained && !half_close_started_) {
        // The router dropped this sink and every request is written.
        call_->writes_done();
        half_close_started_ = true;
    }
}

void PublishStream::stop_writing() {
    writing_stopped_ = true;
}

void PublishStream::handle(CallEvent event) {
    std::visit(Overloaded{
                   [&](call_event::Answered& e) {
                       if (e.ok && !answered_) {
                           answered_ = true;
                           observer_.on_answered();
                       }
                   },
                   [&](call_event::Read& e) {
                       if (!e.ok) {
                           // The response stream is over, and with it the
                           // call: start nothing more and let it end.
                           read_ended_ = true;
                           stop_writing();
                           call_->release();
                           return;
                       }
                       pb::PublishResponse response;
                       if (!grpc::SerializationTraits<pb::PublishResponse>::Deserialize(&e.message,
                                                                                        &response)
                                .ok()) {
                           reply_undecodable_ = true;
                           stop_writing();
                           // No read is under way, so nothing else would
                           // release the call.
                           call_->cancel();
                           call_->release();
                           return;
                       }
                       if (response.has_status()) acknowledge(response.status().total_messages());
                       observer_.on_status(response.has_status()
                                               ? std::optional<pb::PublishStatus>(response.status())
                                               : std::nullopt);
                       call_->read();
                   },
                   [&](call_event::Written& e) {
                       write_busy_ = false;
                       if (!e.ok) {
                           write_failed_ = true;
                           stop_writing();
                       }
                   },
                   [&](call_event::HalfClosed& e) { half_closed_ = e.ok; },
                   [&](call_event::Finished& e) { final_status_ = std::move(e.status); },
               },
               event);
}

void PublishStream::count_taken(const trace::IpcMessageWithId& message) {
    ++messages_taken_;
    if (!ledger_) return;
    if (auto counts = ledger_->counts_for(message)) {
        in_flight_.push_back(InFlight{messages_taken_, std::move(counts),
                                      trace_pipeline::RowLedger::rows_of(message)});
    }
}

void PublishStream::acknowledge(std::uint64_t messages) {
    while (!in_flight_.empty() && in_flight_.front().message <= messages) {
        const InFlight& acked = in_flight_.front();
        acked.counts->delivered.fetch_add(acked.rows, std::memory_order_relaxed);
        in_flight_.pop_front();
    }
}

void PublishStream::settle(bool completed) {
    if (settled_ || !ledger_) return;
    settled_ = true;
    for (const InFlight& taken : in_flight_) {
        auto& into = completed ? taken.counts->delivered : taken.counts->lost;
        into.fetch_add(taken.rows, std::memory_order_relaxed);
    }
    in_flight_.clear();
    // What the router queued for this stream goes nowhere now. Taking it
    // also lets in a send the router had parked on the full channel; one
    // that comes later finds the channel closed and the router counts it.
    while (auto queued = live_.try_receive()) ledger_->add_lost(**queued);
}

Status PublishStream::outcome() const {
    const grpc::Status& status = *final_status_;
    if (!answered_) {
        grpc::Status shown = status;
        if (answer_timed_out_) {
            shown = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                 fmt::format("the agent did not answer the call within {}",
                                             duration_text(settings_.answer_timeout)));
        } else if (status.ok()) {
            shown = grpc::Status(grpc::StatusCode::UNKNOWN,
                                 "the agent ended the call without answering it");
        } else if (channel_->GetState(false) != GRPC_CHANNEL_READY) {
            // The call never reached an agent: no connection was ready.
            shown = grpc::Status(status.error_code(),
                                 "Service was not ready: " + status.error_message());
        }
        return failf("Failed to establish publish stream: {}", status_text(shown));
    }
    if (reply_undecodable_) {
        return failf("Received error status: {}",
                     status_text(grpc::Status(grpc::StatusCode::INTERNAL,
                                              "a reply from the agent is not a PublishResponse")));
    }
    if (!status.ok()) return failf("Received error status: {}", status_text(status));
    // An OK end counts only after the half-close, which follows the last
    // completed write: sooner, messages were left unsent.
    if (!half_closed_ || write_failed_) {
        return fail("the agent ended the publish stream before the client had sent everything");
    }
    return {};
}

}  // namespace tavro::trace_grpc
