#include "helper/loop.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "async/deadline.hpp"
#include "async/select.hpp"
#include "base/log.hpp"
#include "dissect/captured_frame.hpp"
#include "helper/status_writer.hpp"
#include "helper/stop_race.hpp"

namespace tavro::helper::run {

namespace {

// Lets the router, the publisher and the stop watch run between two turns
// that found their branch ready without waiting.
asio::awaitable<void> yield_to_loop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::duration d) {
    return status::ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

Outcome Outcome::stopped(const StopTriggerCell& cell) {
    const StopTrigger trigger = cell.load();
    return Outcome{std::nullopt,
                   trigger == StopTrigger::Unset ? StopReason::Signal : StopReason::SupervisorGone};
}

void account_agent_drops(std::atomic<std::uint64_t>& drops, const std::atomic<bool>& connected,
                         std::uint64_t frames) {
    if (!connected.load(std::memory_order_relaxed))
        drops.fetch_add(frames, std::memory_order_relaxed);
}

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

Loop::Loop(Decoder decoder, std::string interface, std::shared_ptr<trace::TraceSource> source,
           std::shared_ptr<std::atomic<bool>> connected,
           std::unique_ptr<capture::HelperCapture> capture, decode::LinkType link_type)
    : decoder_(std::move(decoder)),
      interface_(std::move(interface)),
      started_(Clock::now()),
      source_(std::move(source)),
      metrics_(decoder_.metrics()),
      connected_(std::move(connected)),
      capture_(std::move(capture)),
      link_type_(link_type) {
    decoder_.set_agent_drops(agent_drops_);
}

asio::awaitable<Outcome> Loop::read_loop(async::CancellationToken stop, async::Interval& ticker,
                                         const StopTriggerCell& cell) {
    enum : std::size_t { kStopBranch, kTickBranch, kCaptureBranch };
    const async::RandomSource random = async::thread_random_source();
    for (;;) {
        auto won =
            co_await async::select(random, async::branch<kStopBranch>(async::on_cancel(stop)),
                                   async::branch<kTickBranch>(async::on_tick(ticker)),
                                   async::branch<kCaptureBranch>(capture_->on_readable()));
        if (!won || won->index() == kStopBranch) {
            TAVRO_LOG_INFO(kRunLogTarget, "capture cancelled, shutting down",
                           log::field("interface", interface_));
            co_return Outcome::stopped(cell);
        }
        if (won->index() == kTickBranch) {
            (void)co_await unless_stopped(stop, tick());
            co_await yield_to_loop();
            continue;
        }
        const capture::HelperCapture::Readiness& ready = std::get<kCaptureBranch>(*won);
        HelperResult<bool> drained =
            ready ? capture_->drain() : HelperResult<bool>(std::unexpected(ready.error()));
        if (!drained) {
            count_read_error(drained.error());
            co_return Outcome{std::move(drained.error()), StopReason::ReadError};
        }
        capture_->poll_kernel_stats();
        if (*drained) {
            (void)co_await unless_stopped(stop, drain_batch(&stop));
        } else {
            // libpcap holds nothing more: only now is the readiness spent.
            capture_->clear_readiness();
            (void)co_await unless_stopped(stop, flush_pending());
        }
        co_await yield_to_loop();
    }
}

void Loop::count_read_error(const HelperError& error) {
    ++read_errors_;
    TAVRO_LOG_ERROR(kRunLogTarget, fmt::format("capture read failed: {}", error),
                    log::field("interface", interface_));
}

asio::awaitable<void> Loop::tick() {
    co_await emit_stats();
    co_await flush_pending();
    status::emit(StatusLine{counters()});
}

asio::awaitable<void> Loop::drain_batch(const async::CancellationToken* stop) {
    std::uint64_t frames = 0;
    for (const capture::FrameSlot& slot : capture_->slots()) {
        if (stop != nullptr && stop->is_cancelled()) break;
        ++frames;
        ++packets_read_;
        bytes_read_ += slot.orig_len;
        if (slot.kernel_timestamp) {
            ++kernel_timestamps_;
        } else {
            ++fallback_timestamps_;
        }
        const decode::CapturedFrame frame{capture_->payload(slot), slot.time_ns, interface_,
                                          slot.orig_len};
        const auto start = Clock::now();
        Status pushed = co_await decoder_.push_frame(link_type_, frame);
        decode_stall_ns_ = saturating_add(decode_stall_ns_, elapsed_ns(Clock::now() - start));
        if (!pushed) {
            TAVRO_LOG_WARN(kRunLogTarget, fmt::format("packet emit failed: {}", pushed.error()),
                           log::field("interface", interface_));
        }
    }
    account_agent_drops(*agent_drops_, *connected_, frames);
}

asio::awaitable<void> Loop::emit_stats() {
    if (auto totals = capture_->kernel_stats()) {
        kernel_packets_ = totals->first;
        kernel_drops_ = totals->second;
    } else {
        ++kernel_stats_errors_;
        TAVRO_LOG_DEBUG(kRunLogTarget, fmt::format("kernel stats unavailable: {}", totals.error()),
                        log::field("interface", interface_));
    }
    const auto time_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ns(), INT64_MAX));
    Status pushed = co_await decoder_.push_stats(interface_, time_ns, kernel_drops_, std::nullopt);
    if (!pushed) {
        TAVRO_LOG_WARN(kRunLogTarget, fmt::format("pkt_stats emit failed: {}", pushed.error()),
                       log::field("interface", interface_));
    }
}

asio::awaitable<void> Loop::flush_pending() {
    Status flushed = co_await source_->flush();
    if (!flushed) {
        ++flush_errors_;
        TAVRO_LOG_WARN(kRunLogTarget, fmt::format("pkt flush failed: {}", flushed.error()),
                       log::field("interface", interface_));
    }
}

Counters Loop::counters() const {
    const decode::MetricsSnapshot m = metrics_->snapshot();
    Counters c;
    c.uptime_ns = elapsed_ns(Clock::now() - started_);
    c.packets_read = packets_read_;
    c.bytes_read = bytes_read_;
    c.packets_received = m.packets_received;
    c.packets_emitted = m.packets_emitted;
    c.packets_filtered = m.packets_filtered;
    c.packets_truncated = m.packets_truncated;
    c.bytes_captured = m.bytes_captured;
    c.kernel_packets = kernel_packets_;
    c.kernel_drops = kernel_drops_;
    c.packets_dropped_agent = agent_drops_->load(std::memory_order_relaxed);
    c.kernel_timestamps = kernel_timestamps_;
    c.fallback_timestamps = fallback_timestamps_;
    c.stats_rows_emitted = m.stats_rows_emitted;
    c.emit_errors = m.emit_errors;
    c.flush_errors = flush_errors_;
    c.read_errors = read_errors_;
    c.kernel_stats_errors = kernel_stats_errors_;
    c.drain_abandoned = m.drain_abandoned;
    c.tail_abandoned = tail_abandoned_;
    c.emit_stall_ns = m.emit_stall_ns;
    c.decode_stall_ns = decode_stall_ns_;
    return c;
}

asio::awaitable<TailOutcome> Loop::drain_tail(Trace& trace) {
    enum : std::size_t { kReadableBranch, kTimeoutBranch };
    const auto executor = co_await asio::this_coro::executor;
    const async::RandomSource random = async::thread_random_source();
    const auto deadline = Clock::now() + kCaptureDrainDeadline;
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
        HelperResult<bool> drained = false;
        if (won && won->index() == kReadableBranch) {
            const capture::HelperCapture::Readiness& ready = std::get<kReadableBranch>(*won);
            drained =
                ready ? capture_->drain() : HelperResult<bool>(std::unexpected(ready.error()));
            if (drained) capture_->poll_kernel_stats();
        }
        if (!drained) {
            ++read_errors_;
            TAVRO_LOG_WARN(kRunLogTarget,
                           fmt::format("read failed while draining on stop: {}", drained.error()),
                           log::field("interface", interface_));
            break;
        }
        if (!*drained) {
            if (won && won->index() == kReadableBranch) capture_->clear_readiness();
            TAVRO_LOG_DEBUG(kRunLogTarget, "shutdown drain finished: capture buffer empty",
                            log::field("interface", interface_), log::field("batches", passes));
            break;
        }
        co_await drain_batch(nullptr);
    }

    co_await emit_stats();
    co_return co_await trace.finish(kHandoffDeadline);
}

}  // namespace tavro::helper::run
