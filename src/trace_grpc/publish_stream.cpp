#include "trace_grpc/publish_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "async/deadline.hpp"
#include "async/when.hpp"
#include "base/duration_text.hpp"
#include "base/overloaded.hpp"
#include "trace_grpc/grpc_status_text.hpp"
#include "trace_grpc/publish_reply.hpp"

namespace tavro::trace_grpc {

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
      ledger_(ledger),
      account_(std::move(ledger), settings.trust_totals) {}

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
    stall_at_.emplace(executor);

    while (!finished()) {
        const auto now = Clock::now();
        fill_from_snapshot(now);
        start_writes(now);

        // Live messages are taken only while the batch has room: a full
        // batch waiting for the write before it holds the router back
        // instead of piling up here.
        const bool want_live =
            std::holds_alternative<Writing>(phase_) && snapshot_.empty() && !batch_.full();
        const bool writing =
            std::holds_alternative<Writing>(phase_) || std::holds_alternative<WritingLast>(phase_);
        const bool want_flush = writing && !in_flight_ && !batch_.empty();
        if (want_flush) flush_at.reset(batch_.first_arrival() + settings_.flush_period);
        const bool want_answer = answer_ == Answer::Awaited;
        const bool want_stall = progress_ == Progress::Moving && in_flight_.has_value();
        if (want_stall) stall_at_->reset(progress_at_ + settings_.stall_bound);
        const bool stalled = progress_ == Progress::Stalled;
        // The write's completion wakes the loop only when something waits
        // for it: a batch, the snapshot's rest or the half-close; and while
        // the agent is stalled, so that its moving again is told at once.
        const bool want_written = writing && in_flight_ &&
                                  (!batch_.empty() || !snapshot_.empty() ||
                                   std::holds_alternative<WritingLast>(phase_) || stalled);
        call_->await_write(want_written);
        // Replies wake the loop only when they are awaited or the stream is
        // ending; otherwise they are taken with the stream's next turn, a
        // reply per request. An agent that replies more than it was sent
        // wakes the loop for each further reply, so that the end behind
        // them is not left waiting for requests to come.
        const bool want_replies = settings_.replies_wake || stalled ||
                                  !std::holds_alternative<Writing>(phase_) || replies_ >= requests_;
        call_->await_replies(want_replies);

        // The select checks this coroutine's cancellation state every turn:
        // establish_stream runs with throw-on-cancel off, and a cancel that
        // lands while a wake-up is queued is only recorded there.
        enum Branch : std::size_t { kEvent, kLive, kFlush, kAnswerTimeout, kStall };
        auto won = co_await async::select(
            random_, async::branch<kEvent>(async::on_receive(*events_)),
            async::branch<kLive>(async::when(want_live, async::on_receive(live_))),
            async::branch<kFlush>(async::when(want_flush, async::on_deadline(flush_at))),
            async::branch<kAnswerTimeout>(async::when(want_answer, async::on_deadline(answer_by))),
            async::branch<kStall>(async::when(want_stall, async::on_deadline(*stall_at_))));
        if (!won) {
            co_await abandon();
            co_return fail("publish stream cancelled");
        }
        switch (won->index()) {
            case kEvent: {
                auto& event = std::get<kEvent>(*won);
                if (!event) {
                    // The call posts Finished before it lets go of its
                    // sender, so this does not happen; end rather than spin.
                    finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                        "the call ended without a status"));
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
                    phase_ = WritingLast{};
                }
                break;
            }
            case kFlush:
                // The flush is due; the next turn writes the batch.
                break;
            case kAnswerTimeout:
                answer_ = Answer::TimedOut;
                stop_writing(Cut::AnswerTimeout);
                call_->cancel();
                break;
            case kStall:
                check_stall();
                break;
        }
    }
    co_return std::get<Finished>(phase_).outcome;
}

asio::awaitable<void> PublishStream::abandon() {
    stop_writing(Cut::Abandoned);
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
    while (!finished()) {
        auto won = co_await async::select_through_cancellation(
            random_, async::branch<kEvent>(async::on_receive(*events_)),
            async::branch<kGiveUp>(async::on_deadline(give_up)));
        if (won.index() == kGiveUp) break;
        auto& event = std::get<kEvent>(won);
        if (!event) break;
        if (auto* finished = std::get_if<call_event::Finished>(&*event)) finish(finished->status);
    }
    co_await asio::this_coro::throw_if_cancelled(restore);
}

void PublishStream::take(const trace::IpcMessageWithId& message, Clock::time_point now) {
    account_.take(message);
    batch_.add(message, now);
}

void PublishStream::fill_from_snapshot(Clock::time_point now) {
    while (!snapshot_.empty() && !batch_.full()) {
        take(snapshot_.front(), now);
        snapshot_.pop_front();
    }
}

void PublishStream::take_live(trace::SharedIpcMessage message, Clock::time_point now) {
    // Live messages are shared with the router's store and other sinks;
    // they are encoded straight into the request, never copied.
    take(*message, now);
    // Take what else is queued now, up to a full batch, in one turn.
    while (!batch_.full()) {
        auto next = live_.try_receive();
        if (!next) {
            if (next.error() == async::TryRecvError::Closed) {
                phase_ = WritingLast{};
            }
            return;
        }
        take(**next, now);
    }
}

void PublishStream::start_writes(Clock::time_point now) {
    const bool writing =
        std::holds_alternative<Writing>(phase_) || std::holds_alternative<WritingLast>(phase_);
    if (!writing || in_flight_) return;
    const bool last = std::holds_alternative<WritingLast>(phase_) && snapshot_.empty();
    if (!batch_.empty()) {
        // A batch its source flushed has gathered already: it leaves now.
        const bool due = batch_.full() || last || batch_.flushed() ||
                         now >= batch_.first_arrival() + settings_.flush_period;
        if (!due) return;
        // Counted before take(), which may open the next batch with a
        // message that did not fit. With no write under way before, the
        // agent had nothing to take until now.
        in_flight_ = batch_.size();
        if (progress_ == Progress::Moving) progress_at_ = now;
        ++requests_;
        call_->write(batch_.take());
        return;
    }
    if (last) {
        // The router dropped this sink and every request is written.
        call_->writes_done();
        phase_ = HalfClosing{};
    }
}

void PublishStream::check_stall() {
    // The call may hold what shows the agent took something, unread: a
    // write's completion nothing waited for, replies queued without waking
    // the loop. Each is dated by its arrival, not by this look.
    call_->hand_over_held();
    while (!finished()) {
        auto queued = events_->try_receive();
        if (!queued) break;
        handle(std::move(*queued));
    }
    const auto now = Clock::now();
    if (progress_ != Progress::Moving || !in_flight_ || now - progress_at_ < settings_.stall_bound)
        return;
    // Only seen: a hung agent and a slow one look alike here, and the slow
    // one would lose what a new stream cannot resend.
    progress_ = Progress::Stalled;
    observer_.on_stalled(now - progress_at_, account_.unacknowledged_rows());
}

void PublishStream::moved(Clock::time_point at) {
    if (progress_ == Progress::Stalled) observer_.on_moving(at - progress_at_);
    progress_ = Progress::Moving;
    // A reply taken late may have come before a write that started since.
    progress_at_ = std::max(progress_at_, at);
}

void PublishStream::stop_writing(Cut why) {
    std::visit(Overloaded{
                   [&](Writing&) { phase_ = Stopped{why}; },
                   [&](WritingLast&) { phase_ = Stopped{why}; },
                   // Every request is written: an end of the replies leaves
                   // the verdict to the call's status.
                   [&](HalfClosing&) {
                       if (why != Cut::ReadEnded) phase_ = Stopped{why};
                   },
                   [&](HalfClosed&) {
                       if (why != Cut::ReadEnded) phase_ = Stopped{why};
                   },
                   [](Stopped&) {},
                   [](Finished&) {},
               },
               phase_);
}

bool PublishStream::finished() const {
    return std::holds_alternative<Finished>(phase_);
}

void PublishStream::finish(grpc::Status status) {
    if (refused(status)) observer_.on_refused(status);
    phase_ = Finished{outcome(status)};
}

bool PublishStream::refused(const grpc::Status& status) const {
    // An agent that answered and then ended the call before any reply took
    // nothing of it that the client can tell: refused as well, as one that
    // ended the call without answering it.
    if (status.ok() || replies_ > 0) return false;
    if (const Stopped* stopped = std::get_if<Stopped>(&phase_);
        stopped && (stopped->why == Cut::AnswerTimeout || stopped->why == Cut::Abandoned)) {
        return false;
    }
    // The status came over a connection: an agent, not its absence, ended
    // the call.
    return channel_->GetState(false) == GRPC_CHANNEL_READY;
}

void PublishStream::handle(CallEvent event) {
    std::visit(Overloaded{
                   [&](call_event::Answered& e) {
                       // An answer after its deadline still counts.
                       if (e.ok && answer_ != Answer::Given) {
                           answer_ = Answer::Given;
                           observer_.on_answered();
                       }
                   },
                   [&](call_event::Read& e) {
                       if (!e.ok) {
                           // The response stream is over, and with it the
                           // call: start nothing more and let it end.
                           stop_writing(Cut::ReadEnded);
                           call_->release();
                           return;
                       }
                       ++replies_;
                       on_reply(e.message, e.at);
                       // The reply's bytes go before the next read may
                       // bring another's.
                       e.message.Clear();
                       call_->read_next();
                   },
                   [&](call_event::Written& e) {
                       const std::uint64_t messages =
                           std::exchange(in_flight_, std::nullopt).value_or(0);
                       if (e.ok) {
                           account_.written(messages);
                           moved(e.at);
                       } else {
                           stop_writing(Cut::WriteFailed);
                       }
                   },
                   [&](call_event::HalfClosed& e) {
                       if (e.ok && std::holds_alternative<HalfClosing>(phase_)) {
                           phase_ = HalfClosed{};
                       }
                   },
                   [&](call_event::Finished& e) { finish(std::move(e.status)); },
               },
               event);
}

void PublishStream::on_reply(grpc::ByteBuffer& bytes, Clock::time_point at) {
    std::optional<pb::PublishResponse> response = decode_publish_response(bytes);
    if (!response) {
        stop_writing(Cut::ReplyUndecodable);
        // The read under way then fails; nothing else would release the
        // call.
        call_->cancel();
        call_->release();
        return;
    }
    if (response->has_status()) {
        const std::uint64_t total = response->status().total_messages();
        const std::optional<std::uint64_t> previous = account_.last_total();
        const std::uint64_t acknowledged = account_.acknowledged();
        if (account_.acknowledge(total, in_flight_.value_or(0)) ==
            PublishAccount::Reading::Distrusted) {
            observer_.on_totals_distrusted(total, account_.written(), previous);
        }
        if (account_.acknowledged() > acknowledged) moved(at);
    }
    observer_.on_status(response->has_status()
                            ? std::optional<pb::PublishStatus>(response->status())
                            : std::nullopt);
}

std::uint64_t PublishStream::settle(bool completed) {
    account_.settle(completed);
    std::uint64_t lost = account_.lost_rows();
    if (!ledger_) return lost;
    // What the router queued for this stream goes nowhere now. Taking it
    // also lets in a send the router had parked on the full channel; one
    // that comes later finds the channel closed and the router counts it.
    while (auto queued = live_.try_receive()) {
        if (ledger_->counts_for(**queued)) lost += trace_pipeline::RowLedger::rows_of(**queued);
        ledger_->add_lost(**queued);
    }
    return lost;
}

Status PublishStream::outcome(const grpc::Status& status) const {
    const Stopped* stopped = std::get_if<Stopped>(&phase_);
    if (answer_ != Answer::Given) {
        grpc::Status shown = status;
        if (stopped && stopped->why == Cut::AnswerTimeout) {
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
    if (stopped && stopped->why == Cut::ReplyUndecodable) {
        return failf("Received error status: {}",
                     status_text(grpc::Status(grpc::StatusCode::INTERNAL,
                                              "a reply from the agent is not a PublishResponse")));
    }
    if (!status.ok()) return failf("Received error status: {}", status_text(status));
    // An OK end counts only after the half-close, which follows the last
    // completed write: sooner, messages were left unsent.
    if (!std::holds_alternative<HalfClosed>(phase_)) {
        return fail("the agent ended the publish stream before the client had sent everything");
    }
    return {};
}

}  // namespace tavro::trace_grpc
