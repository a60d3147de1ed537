#pragma once
// The capture's read loop and its state: a packet decoder over the helper's
// sink, the capture, and the counters of the status lines. The loop waits
// for the first of a stop, a stats tick or a readable capture, polled from a
// random start each time so none starves the others; a readable capture
// gives one bounded batch, a tick a stats row, a flush and a `status` line.
// The final drain (`drain_tail`) reuses the batch and stats work.
//
// Words along the way: the capture *reads* a batch of what is ready, the
// loop *decodes* it into rows, buffered rows leave with a *flush*, and only
// the stop *drains* (the kernel's remainder, then the trace tail).
//
// A stop never cuts work short: the sink's sends wait for room only until
// the stop token is cancelled, and a batch whose send was cut is kept by its
// event for the final drain, so every frame already read becomes a row (or
// an emit error) and no row taken for a send is lost to the stop.
//
// While the loop is blocked on a full pipeline its ticks cannot run; a
// keeper timer writes the `status` lines for it then, so the supervisor
// keeps hearing current counters. The keeper is armed only while the loop
// is in its work, so an idle capture wakes for its own ticks alone.
//
// Everything runs on the helper's event-loop thread. The Loop is shared so
// that its counters stay readable when the final drain is abandoned while
// it still holds the Loop.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/cancellation_token.hpp"
#include "async/interval.hpp"
#include "decode/packet_decoder.hpp"
#include "dissect/link_type.hpp"
#include "helper/capture.hpp"
#include "helper/helper_sink.hpp"
#include "helper/stop_triggers.hpp"
#include "helper/trace_output.hpp"
#include "helper_protocol/status_line.hpp"
#include "trace_pipeline/batching_policy.hpp"
#include "trace_pipeline/columnar_event_buffer.hpp"
#include "trace_pipeline/row_ledger.hpp"

namespace tavro::helper::run {

// The result of a run, and of the read loop before the final drain.
struct Outcome {
    std::optional<helper_protocol::HelperError> error;
    helper_protocol::StopReason reason = helper_protocol::StopReason::Signal;

    // Without error: `supervisor_gone` for the pipe and reparent triggers,
    // else `signal`.
    static Outcome stopped(const StopTriggerCell& cell);
};

// The packet rows the agent did not get, for the `stopped` line: those
// counted lost along the way, and at least every emitted row that no
// stream delivered.
std::uint64_t agent_rows_lost(std::uint64_t counted_lost, std::uint64_t emitted,
                              std::uint64_t delivered);

// Wall-clock nanoseconds since the epoch; 0 before it.
std::uint64_t now_ns();

class Loop {
  public:
    using Decoder = decode::PacketDecoder<HelperSink>;
    using Clock = std::chrono::steady_clock;

    // The final drain's bounds.
    static constexpr std::chrono::milliseconds kCaptureDrainDeadline{250};
    static constexpr std::uint64_t kCaptureDrainPassCap = 16384;
    static constexpr std::chrono::milliseconds kDrainReadinessWait{65};
    // The kernel hands a partly filled block over within twice the read
    // timeout, so one readiness wait of the drain takes it in.
    static_assert(2 * std::chrono::milliseconds(capture::kReadTimeoutMs) < kDrainReadinessWait);

    // The loop's part of the batching policy (trace_pipeline/batching_policy.hpp
    // says how the waits fit). At low rates the ring's next timeout brings
    // the read that finds the rows due: the rows of two blocks make one
    // batch, and a lone frame reaches the agent within 30 + 25 + 25 ms.
    static constexpr auto kRowsWait = trace_pipeline::batching::kRowsWait;
    static constexpr auto kFlushFallback = trace_pipeline::batching::kFlushFallback;
    static_assert(kRowsWait <= std::chrono::milliseconds(capture::kReadTimeoutMs));
    static constexpr std::chrono::nanoseconds kHandoffDeadline{1'400'000'000};

    // `stop` is the token the decoder's sink waits on; `agent_rows` counts
    // the packet event's rows in the pipeline (lost: the rows behind
    // `packets_dropped_agent`).
    Loop(Decoder decoder, std::string interface,
         std::shared_ptr<trace_pipeline::TraceSource> source,
         std::shared_ptr<trace_pipeline::RowLedger::Counts> agent_rows,
         std::unique_ptr<capture::HelperCapture> capture, dissect::LinkType link_type,
         async::CancellationToken stop);

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Until a stop (the trigger cell decides the reason) or a read error.
    asio::awaitable<Outcome> read_loop(async::Interval& ticker, const StopTriggerCell& cell);

    // Dissects and emits every frame of the last batch, all of them also
    // after a stop.
    asio::awaitable<void> decode_batch();
    // Kernel statistics, then one stats row.
    asio::awaitable<void> emit_stats();
    // Flushes the helper source's buffered rows.
    asio::awaitable<void> flush_pending();
    // Every counter of the status line as it stands, the stall of a wait
    // under way included.
    helper_protocol::Counters counters() const;

    // Writes a `status` line when the loop, blocked in its work, has let a
    // whole `period` pass without one; kernel statistics are read for it.
    // Returns whether it wrote.
    bool keep_status_cadence(Clock::duration period);

    // At the stop: every emitted packet row that no stream delivered counts
    // as lost.
    void settle_agent_rows();

    // The final drain: what the kernel still holds (bounded), a last stats
    // row, then the trace tail.
    asio::awaitable<TailOutcome> drain_tail(Trace& trace);
    // Its first part: every frame the kernel held when the stop came, within
    // the drain's bounds.
    asio::awaitable<void> drain_capture();

    void set_tail_abandoned() { own_.tail_abandoned = 1; }

    Decoder& decoder() { return decoder_; }
    // TEST-ONLY: the capture it reads.
    capture::HelperCapture& capture() { return *capture_; }
    const std::string& interface() const { return interface_; }

  private:
    asio::awaitable<void> tick();
    // The read loop enters and leaves a piece of work; entering arms the
    // keeper, leaving disarms it.
    void begin_work();
    void end_work();
    // Due a status period after `from`.
    void arm_keeper(Clock::time_point from);
    void on_keeper(const std::error_code& ec);
    void count_read_error(const helper_protocol::HelperError& error);
    void count_drain_read_error(const helper_protocol::HelperError& error);
    // Frames the capture handed over but could not keep count as read and
    // as emit failures.
    void count_unheld_frames();
    bool settle_failed_read();
    void read_kernel_stats();
    void write_status();

    // A wait of the loop under way, whose time the counters show before it
    // ends; `decode` when it is a frame's (decode_stall_ns too).
    struct Blocked {
        Clock::time_point since;
        bool decode;
    };

    Decoder decoder_;
    std::string interface_;
    Clock::time_point started_;
    std::shared_ptr<trace_pipeline::TraceSource> source_;
    std::shared_ptr<decode::Metrics> metrics_;
    std::shared_ptr<trace_pipeline::RowLedger::Counts> agent_rows_;
    std::unique_ptr<capture::HelperCapture> capture_;
    dissect::LinkType link_type_;
    async::CancellationToken stop_;

    // The read loop is inside a piece of work (a batch, a tick, a flush).
    bool busy_ = false;
    // Writes the `status` lines of a loop blocked in its work; made by the
    // read loop on its executor.
    std::optional<asio::steady_timer> keeper_;
    bool keeper_armed_ = false;
    Clock::duration status_period_{};
    std::optional<Blocked> blocked_;
    Clock::time_point last_status_;

    // When the rows read since the last flush are due (the time point's
    // maximum when none wait).
    Clock::time_point flush_due_ = Clock::time_point::max();

    // The counters the loop owns (the table's ReadLoop rows); the others
    // are their owners' and stay 0 here.
    helper_protocol::Counters own_;
};

}  // namespace tavro::helper::run
