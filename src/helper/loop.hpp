#pragma once
// The capture's read loop and its state: a packet decoder over the helper's
// sink, the capture, and the counters of the status lines. The loop waits
// for the first of a stop, a stats tick or a readable capture, polled from a
// random start each time so none starves the others; a readable capture
// gives one bounded batch, a tick a stats row, a flush and a `status` line.
// The final drain (`drain_tail`) reuses the batch and stats work.
//
// Everything runs on the helper's event-loop thread. The Loop is shared so
// that its counters stay readable when the final drain is abandoned while
// it still holds the Loop.

#include <asio/awaitable.hpp>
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

namespace tavro::helper::run {

// The result of a run, and of the read loop before the final drain.
struct Outcome {
    std::optional<HelperError> error;
    StopReason reason = StopReason::Signal;

    // Without error: `supervisor_gone` for the pipe and reparent triggers,
    // else `signal`.
    static Outcome stopped(const StopTriggerCell& cell);
};

// Adds `frames` to `drops` when the publisher is not connected.
void account_agent_drops(std::atomic<std::uint64_t>& drops, const std::atomic<bool>& connected,
                         std::uint64_t frames);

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
    static constexpr std::chrono::nanoseconds kHandoffDeadline{1'400'000'000};

    Loop(Decoder decoder, std::string interface, std::shared_ptr<trace::TraceSource> source,
         std::shared_ptr<std::atomic<bool>> connected,
         std::unique_ptr<capture::HelperCapture> capture, decode::LinkType link_type);

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Until a stop (the trigger cell decides the reason) or a read error.
    asio::awaitable<Outcome> read_loop(async::CancellationToken stop, async::Interval& ticker,
                                       const StopTriggerCell& cell);

    // Dissects and emits every frame of the last batch, then counts agent
    // drops; stops between frames once `stop` is cancelled (when given).
    asio::awaitable<void> drain_batch(const async::CancellationToken* stop);
    // Kernel statistics, then one stats row.
    asio::awaitable<void> emit_stats();
    // Flushes the helper source's buffered rows.
    asio::awaitable<void> flush_pending();
    // The 22 counters as they stand.
    Counters counters() const;

    // The final drain: what the kernel still holds (bounded), a last stats
    // row, then the trace tail.
    asio::awaitable<TailOutcome> drain_tail(Trace& trace);

    void set_tail_abandoned() { tail_abandoned_ = 1; }

    Decoder& decoder() { return decoder_; }
    capture::HelperCapture& capture() { return *capture_; }
    const std::string& interface() const { return interface_; }

  private:
    asio::awaitable<void> tick();
    void count_read_error(const HelperError& error);

    Decoder decoder_;
    std::string interface_;
    Clock::time_point started_;
    std::shared_ptr<trace::TraceSource> source_;
    std::shared_ptr<decode::Metrics> metrics_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::shared_ptr<std::atomic<std::uint64_t>> agent_drops_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<capture::HelperCapture> capture_;
    decode::LinkType link_type_;

    std::uint64_t packets_read_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t kernel_packets_ = 0;
    std::uint64_t kernel_drops_ = 0;
    std::uint64_t kernel_timestamps_ = 0;
    std::uint64_t fallback_timestamps_ = 0;
    std::uint64_t read_errors_ = 0;
    std::uint64_t kernel_stats_errors_ = 0;
    std::uint64_t flush_errors_ = 0;
    std::uint64_t tail_abandoned_ = 0;
    std::uint64_t decode_stall_ns_ = 0;
};

}  // namespace tavro::helper::run
