#include "helper/loop.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "async/deadline.hpp"
#include "async/select.hpp"
#include "base/log.hpp"
#include "dissect/captured_frame.hpp"
#include "helper/status_writer.hpp"

namespace tavro::helper::run {

namespace {

using ReadEnd = capture::HelperCapture::ReadEnd;

// Lets the router, the publisher and the stop watch run between two turns
// that found their branch ready without waiting.
asio::awaitable<void> yield_to_loop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::duration d) {
    return status::ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// The timer behind the flush branch. It stays scheduled from one select to
// the next instead of being armed and cancelled around every wait (two
// timer updates per wake-up); a wake-up that comes before
// the rows are due, because later batches moved the time on, just
// schedules it again.
class FlushTimer {
  public:
    using Clock = Loop::Clock;
    explicit FlushTimer(const asio::any_io_executor& executor)
        : timer_(executor), state_(std::make_shared<State>()) {}
    FlushTimer(const FlushTimer&) = delete;
    FlushTimer& operator=(const FlushTimer&) = delete;
    ~FlushTimer() { timer_.cancel(); }

    void arm(Clock::time_point due, const std::shared_ptr<async::Waker>& waker) {
        state_->waker = waker;
        if (state_->scheduled && scheduled_at_ <= due) return;
        scheduled_at_ = due;
        state_->scheduled = true;
        timer_.expires_at(due);  // cancels a wait for a later time
        timer_.async_wait([state = state_](const std::error_code& ec) {
            if (ec) return;
            state->scheduled = false;
            if (auto w = state->waker.lock()) w->wake();
        });
    }
    void disarm() { state_->waker.reset(); }
    // No wake-up for rows that left before it came.
    void cancel() {
        if (!state_->scheduled) return;
        state_->scheduled = false;
        timer_.cancel();
    }

  private:
    // Shared with a pending wait's handler, which may run after this is gone.
    struct State {
        std::weak_ptr<async::Waker> waker;
        bool scheduled = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
    Clock::time_point scheduled_at_{};
};

// A select branch that completes once the loop's buffered rows are due;
// with none waiting it neither reads the clock nor touches the timer.
class OnFlushDue {
  public:
    using value_type = std::monostate;
    OnFlushDue(FlushTimer& timer, Loop::Clock::time_point due) : timer_(&timer), due_(due) {}
    std::optional<value_type> poll() const {
        if (due_ == Loop::Clock::time_point::max() || Loop::Clock::now() < due_)
            return std::nullopt;
        return std::monostate{};
    }
    void arm(const std::shared_ptr<async::Waker>& waker) {
        if (due_ != Loop::Clock::time_point::max()) timer_->arm(due_, waker);
    }
    void disarm(const async::Waker*) { timer_->disarm(); }

  private:
    FlushTimer* timer_;
    Loop::Clock::time_point due_;
};

}  // namespace

Outcome Outcome::stopped(const StopTriggerCell& cell) {
    const StopTrigger trigger = cell.load();
    return Outcome{std::nullopt, trigger == StopTrigger::Unset
                                     ? helper_protocol::StopReason::Signal
                                     : helper_protocol::StopReason::SupervisorGone};
}

std::uint64_t agent_rows_lost(std::uint64_t counted_lost, std::uint64_t emitted,
                              std::uint64_t delivered) {
    const std::uint64_t undelivered = emitted > delivered ? emitted - delivered : 0;
    return std::max(counted_lost, undelivered);
}

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

Loop::Loop(Decoder decoder, std::string interface,
           std::shared_ptr<trace_pipeline::TraceSource> source,
           std::shared_ptr<trace_pipeline::RowLedger::Counts> agent_rows,
           std::unique_ptr<capture::HelperCapture> capture, dissect::LinkType link_type,
           async::CancellationToken stop)
    : decoder_(std::move(decoder)),
      interface_(std::move(interface)),
      started_(Clock::now()),
      source_(std::move(source)),
      metrics_(decoder_.metrics()),
      agent_rows_(std::move(agent_rows)),
      capture_(std::move(capture)),
      link_type_(link_type),
      stop_(std::move(stop)),
      last_status_(started_) {
    decoder_.set_agent_drops(
        std::shared_ptr<const std::atomic<std::uint64_t>>(agent_rows_, &agent_rows_->lost));
}

asio::awaitable<Outcome> Loop::read_loop(async::Interval& ticker, const StopTriggerCell& cell) {
    enum : std::size_t { kStopBranch, kTickBranch, kCaptureBranch, kFlushBranch };
    const async::RandomSource random = async::thread_random_source();
    const auto executor = co_await asio::this_coro::executor;
    FlushTimer flush_timer(executor);
    status_period_ = ticker.period();
    keeper_.emplace(executor);
    // The work below is never raced against the stop: its sends end their
    // waits on the stop themselves and keep what they hold, so it returns
    // promptly once the stop comes, with every frame accounted for.
    struct Busy {
        Loop& loop;
        explicit Busy(Loop& l) : loop(l) { loop.begin_work(); }
        ~Busy() { loop.end_work(); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
    };
    for (;;) {
        // The timer is the rows' last resort: a read that finds them due
        // flushes them on its own wake-up (at low rates the ring's timeout
        // brings one soon), and a tick flushes too.
        const Clock::time_point flush_late =
            flush_due_ == Clock::time_point::max() ? flush_due_ : flush_due_ + kFlushFallback;
        if (flush_due_ == Clock::time_point::max()) flush_timer.cancel();
        auto won = co_await async::select(
            random, async::branch<kStopBranch>(async::on_cancel(stop_)),
            async::branch<kTickBranch>(async::on_tick(ticker)),
            async::branch<kCaptureBranch>(capture_->on_readable()),
            async::branch<kFlushBranch>(OnFlushDue(flush_timer, flush_late)));
        if (!won || won->index() == kStopBranch) {
            TAVRO_LOG_INFO(kRunLogTarget, "capture cancelled, shutting down",
                           log::field("interface", interface_));
            co_return Outcome::stopped(cell);
        }
        if (won->index() == kFlushBranch) {
            {
                Busy busy(*this);
                co_await flush_pending();
            }
            co_await yield_to_loop();
            continue;
        }
        if (won->index() == kTickBranch) {
            {
                Busy busy(*this);
                co_await tick();
            }
            co_await yield_to_loop();
            continue;
        }
        const capture::HelperCapture::Readiness& ready = std::get<kCaptureBranch>(*won);
        HelperResult<bool> read =
            ready ? capture_->read_batch() : HelperResult<bool>(std::unexpected(ready.error()));
        if (!read) {
            count_read_error(read.error());
            co_return Outcome{std::move(read.error()), helper_protocol::StopReason::ReadError};
        }
        capture_->poll_kernel_stats();
        count_unheld_frames();
        if (*read || Clock::now() >= flush_due_) {
            Busy busy(*this);
            if (*read) co_await decode_batch();
            // This wake-up's frames go with the due rows.
            if (Clock::now() >= flush_due_) co_await flush_pending();
        }
        // The capture holds nothing more: only now is the readiness spent. A
        // batch that ran dry says so itself, which spares the read that
        // would find nothing (one per wake-up).
        if (!*read || capture_->read_end() != ReadEnd::AtLimit) capture_->clear_readiness();
        co_await yield_to_loop();
    }
}

void Loop::count_read_error(const helper_protocol::HelperError& error) {
    ++own_.read_errors;
    TAVRO_LOG_ERROR(kRunLogTarget, fmt::format("capture read failed: {}", error),
                    log::field("interface", interface_));
}

void Loop::count_unheld_frames() {
    const std::uint64_t unheld = capture_->take_unheld_frames();
    if (unheld == 0) return;
    // Read out of the kernel and lost before the decoder: an emit failure.
    own_.packets_read += unheld;
    decode::Metrics::add(metrics_->emit_errors, unheld);
    TAVRO_LOG_WARN(kRunLogTarget,
                   "packet emit failed: frames longer than the read batch holds were not kept",
                   log::field("interface", interface_), log::field("frames", unheld));
}

void Loop::count_drain_read_error(const helper_protocol::HelperError& error) {
    ++own_.read_errors;
    TAVRO_LOG_WARN(kRunLogTarget, fmt::format("read failed while draining on stop: {}", error),
                   log::field("interface", interface_));
}

// A handle whose read failed is not read again: the error it gave was its
// last word, and another read would only count it twice. An error still
// pending (the stop came first) is counted here.
// GCC12-WORKAROUND: out of the drain's coroutine, since g++ 12 crashed
// compiling this branch inside it.
bool Loop::settle_failed_read() {
    if (!capture_->read_failed()) return false;
    if (auto pending = capture_->take_pending_error()) count_drain_read_error(*pending);
    return true;
}

asio::awaitable<void> Loop::tick() {
    co_await emit_stats();
    co_await flush_pending();
    write_status();
}

void Loop::write_status() {
    last_status_ = Clock::now();
    status::emit(helper_protocol::StatusLine{counters()});
}

void Loop::begin_work() {
    busy_ = true;
    // Due a whole period after the work began: the next tick comes sooner,
    // and work that ends first cancels the keeper without a wake-up.
    if (keeper_ && !keeper_armed_) arm_keeper(Clock::now());
}

void Loop::end_work() {
    busy_ = false;
    if (keeper_armed_) {
        keeper_armed_ = false;
        keeper_->cancel();
    }
}

void Loop::arm_keeper(Clock::time_point from) {
    keeper_armed_ = true;
    // A stats interval too long for the clock never comes due.
    keeper_->expires_at(status_period_ > Clock::time_point::max() - from ? Clock::time_point::max()
                                                                         : from + status_period_);
    // A cancelled wait completes after the Loop may be gone: it touches
    // nothing then.
    keeper_->async_wait([this](const std::error_code& ec) {
        if (!ec) on_keeper(ec);
    });
}

void Loop::on_keeper(const std::error_code&) {
    keeper_armed_ = false;
    if (!busy_) return;
    (void)keep_status_cadence(status_period_);
    arm_keeper(last_status_);
}

bool Loop::keep_status_cadence(Clock::duration period) {
    if (!busy_ || Clock::now() - last_status_ < period) return false;
    read_kernel_stats();
    write_status();
    return true;
}

asio::awaitable<void> Loop::decode_batch() {
    // One clock reading on each side of the batch, not of every frame.
    const auto start = Clock::now();
    blocked_ = Blocked{start, true};
    decoder_.sink().set_batch_time(start);
    for (const capture::FrameSlot& slot : capture_->slots()) {
        ++own_.packets_read;
        own_.bytes_read += slot.orig_len;
        if (slot.kernel_timestamp) {
            ++own_.kernel_timestamps;
        } else {
            ++own_.fallback_timestamps;
        }
        const dissect::CapturedFrame frame{capture_->payload(slot), slot.time_ns, interface_,
                                           slot.orig_len};
        Status pushed = co_await decoder_.push_frame(link_type_, frame);
        if (!pushed) {
            TAVRO_LOG_WARN(kRunLogTarget, fmt::format("packet emit failed: {}", pushed.error()),
                           log::field("interface", interface_));
        }
    }
    decoder_.sink().set_batch_time(std::nullopt);
    blocked_.reset();
    const auto end = Clock::now();
    own_.decode_stall_ns = saturating_add(own_.decode_stall_ns, elapsed_ns(end - start));
    // The first rows since the last flush set when they all leave; rows
    // read later join them.
    if (flush_due_ == Clock::time_point::max()) flush_due_ = start + kRowsWait;
}

void Loop::read_kernel_stats() {
    if (auto totals = capture_->kernel_stats()) {
        own_.kernel_packets = totals->first;
        own_.kernel_drops = totals->second;
    } else {
        ++own_.kernel_stats_errors;
        TAVRO_LOG_DEBUG(kRunLogTarget, fmt::format("kernel stats unavailable: {}", totals.error()),
                        log::field("interface", interface_));
    }
}

asio::awaitable<void> Loop::emit_stats() {
    read_kernel_stats();
    const auto time_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ns(), INT64_MAX));
    // The decoder adds the push's wait to emit_stall_ns once it is over.
    blocked_ = Blocked{Clock::now(), false};
    Status pushed =
        co_await decoder_.push_stats(interface_, time_ns, own_.kernel_drops, std::nullopt);
    blocked_.reset();
    if (!pushed) {
        TAVRO_LOG_WARN(kRunLogTarget, fmt::format("pkt_stats emit failed: {}", pushed.error()),
                       log::field("interface", interface_));
    }
}

asio::awaitable<void> Loop::flush_pending() {
    // Whatever was read up to here leaves with this flush.
    flush_due_ = Clock::time_point::max();
    // Time blocked in a flush is back-pressure like a blocked row.
    const auto start = Clock::now();
    blocked_ = Blocked{start, false};
    Status flushed = co_await source_->flush(&stop_);
    blocked_.reset();
    decode::Metrics::add_saturating_single_writer(metrics_->emit_stall_ns,
                                                  elapsed_ns(Clock::now() - start));
    if (!flushed) {
        decode::Metrics::add(metrics_->flush_errors, 1);
        TAVRO_LOG_WARN(kRunLogTarget, fmt::format("pkt flush failed: {}", flushed.error()),
                       log::field("interface", interface_));
    }
}

void Loop::settle_agent_rows() {
    const std::uint64_t emitted = metrics_->snapshot().packets_emitted;
    const std::uint64_t lost =
        agent_rows_lost(agent_rows_->lost.load(std::memory_order_relaxed), emitted,
                        agent_rows_->delivered.load(std::memory_order_relaxed));
    agent_rows_->lost.store(lost, std::memory_order_relaxed);
}

helper_protocol::Counters Loop::counters() const {
    helper_protocol::Counters c;
    decode::copy_owned_counters(decode::CounterOwner::Metrics, *metrics_, c);
    decode::copy_owned_counters(decode::CounterOwner::ReadLoop, own_, c);
    c.packets_dropped_agent = agent_rows_->lost.load(std::memory_order_relaxed);
    c.uptime_ns = elapsed_ns(Clock::now() - started_);
    if (blocked_) {
        const std::uint64_t ongoing = elapsed_ns(Clock::now() - blocked_->since);
        c.emit_stall_ns = saturating_add(c.emit_stall_ns, ongoing);
        if (blocked_->decode) c.decode_stall_ns = saturating_add(c.decode_stall_ns, ongoing);
    }
    return c;
}

asio::awaitable<TailOutcome> Loop::drain_tail(Trace& trace) {
    co_await drain_capture();
    co_await emit_stats();
    co_return co_await trace.finish(kHandoffDeadline);
}

asio::awaitable<void> Loop::drain_capture() {
    enum : std::size_t { kReadableBranch, kTimeoutBranch };
    if (settle_failed_read()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    const async::RandomSource random = async::thread_random_source();
    const auto deadline = Clock::now() + kCaptureDrainDeadline;
    // The last frames before the stop may wait behind those ready at the
    // stop, for a later wake-up. Once the ready ones have run dry, the
    // readiness is cleared and the drain waits for that wake-up (a read that
    // finds nothing then was woken by an event from before, and the wait
    // goes on). A readiness that only comes during the drain is their own.
    bool held_behind = capture_->holds_frames_behind_ready();
    bool awaiting_held = false;
    std::uint64_t passes = 0;
    for (;;) {
        std::string_view bound;
        if (passes >= kCaptureDrainPassCap) {
            bound = "batch cap";
        } else if (Clock::now() >= deadline) {
            bound = "wall-clock deadline";
        }
        if (!bound.empty()) {
            decode::Metrics::add(metrics_->drain_abandoned, 1);
            TAVRO_LOG_WARN(
                kRunLogTarget,
                fmt::format(
                    "shutdown drain hit its {}; the interface is still delivering faster than it "
                    "can be drained, so the remaining kernel-buffered packets are dropped",
                    bound),
                log::field("interface", interface_), log::field("batches", passes));
            break;
        }
        ++passes;

        async::Deadline wait_until(executor);
        wait_until.reset(Clock::now() + kDrainReadinessWait);
        auto won =
            co_await async::select(random, async::branch<kReadableBranch>(capture_->on_readable()),
                                   async::branch<kTimeoutBranch>(async::on_deadline(wait_until)));
        HelperResult<bool> read = false;
        if (won && won->index() == kReadableBranch) {
            const capture::HelperCapture::Readiness& ready = std::get<kReadableBranch>(*won);
            read =
                ready ? capture_->read_batch() : HelperResult<bool>(std::unexpected(ready.error()));
            if (read) {
                capture_->poll_kernel_stats();
                count_unheld_frames();
            }
        }
        if (!read) {
            count_drain_read_error(read.error());
            break;
        }
        if (!*read) {
            if (won && won->index() == kReadableBranch) capture_->clear_readiness();
            if (awaiting_held && won && won->index() == kReadableBranch) continue;
            TAVRO_LOG_DEBUG(kRunLogTarget, "shutdown drain finished: capture buffer empty",
                            log::field("interface", interface_), log::field("batches", passes));
            break;
        }
        co_await decode_batch();
        awaiting_held = false;
        if (held_behind && capture_->read_end() != ReadEnd::AtLimit) {
            held_behind = false;
            awaiting_held = true;
            capture_->clear_readiness();
        }
    }
}

}  // namespace tavro::helper::run
