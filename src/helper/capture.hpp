#pragma once
// Live capture through libpcap: opening one interface in a fixed order of
// steps, with every failure turned into a HelperError a supervisor can act
// on; then the open handle adopted into the event loop, read in bounded
// batches into one mapping reserved up front, with 64-bit kernel counters built
// from libpcap's 32-bit ones.
//
// Single-threaded: a HelperCapture lives on the helper's event-loop thread.
// Readiness is the loop's own flag, not the reactor's: libpcap may hold
// frames the descriptor no longer signals, so the flag is cleared only by a
// batch that read nothing. libpcap may also ask to be read again after a
// timeout with nothing on the descriptor (after an ENETDOWN, to see whether
// the interface is gone): a readiness wait then also ends when it passes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/waker.hpp"
#include "dissect/link_type.hpp"
#include "helper/capture_config.hpp"
#include "helper/helper_result.hpp"
#include "helper/pcap_api.hpp"
#include "helper/readable_fd.hpp"

namespace tavro::helper::capture {

inline constexpr std::uint32_t kMaxSnaplen = 262144;
inline constexpr std::uint64_t kMinBufferBytes = 4096;

#if defined(__linux__)
// Linux: libpcap's immediate mode gives a ring of fixed slots, each sized
// for the largest frame the interface can hand over (64 KiB on lo and with
// offloads), so the default 8 MiB holds about 127 frames and a burst
// overflows it; every frame also costs a wake-up. Without it libpcap uses
// the block ring (frames back to back), and the read timeout is how long the
// kernel keeps a partly filled block before handing it over: a lone frame
// waits at most that long (twice that when its block opened just after the
// timer's last turn). Every timeout that finds a partly filled block wakes
// the read loop, so at low rates it sets the wake-ups: 30 ms gives 33 a
// second, and the rows of two such reads leave together (Loop::kRowsWait).
// Twice it stays within the final drain's readiness wait.
inline constexpr bool kImmediateMode = false;
inline constexpr int kReadTimeoutMs = 30;
#else
// Elsewhere the capture buffer holds frames back to back already, and
// immediate mode hands each over at once.
inline constexpr bool kImmediateMode = true;
inline constexpr int kReadTimeoutMs = 50;
#endif
// The subject of read and statistics errors.
inline constexpr std::string_view kHandleSubject = "libpcap handle";

// The snap length applied: the configured one when it is 1 to 262143, else
// 262144 (0 means the whole frame).
std::uint32_t effective_snaplen(std::uint32_t configured);

// How much of every frame a batch copies at least: what the row stores (the
// whole frame when stored frames have no cap, none without stored frames).
// Each frame is copied that far or as far as the dissector reads it
// (`dissect::frame_reach`), whichever is further, never past its end.
std::uint64_t stored_copy_bytes(const CaptureConfig& config);

// Buffer bytes clamped to 4096..67108864: libpcap's buffer, and what one
// batch may copy.
std::uint64_t effective_buffer_bytes(std::uint64_t configured);

// The HelperError of a failed libpcap call: `message` is libpcap's own
// text, `step` the call, `subject` the interface or "libpcap handle".
helper_protocol::HelperError classify_pcap_error(std::string_view message, std::string_view step,
                                                 std::string_view subject);

struct OpenedCapture {
    // Closed through `api` when the last reference goes.
    std::shared_ptr<pcap_t> handle;
    const PcapApi* api = nullptr;
    // The interface's name, for a read error that finds it gone.
    std::string interface;
    bool nonblocking = false;
    // Nanoseconds per unit of a header's fractional timestamp.
    std::uint64_t timestamp_unit = 1000;
    // Frames may wait in a partly filled block until the read timeout hands
    // it over (the block ring); false in immediate mode.
    bool holds_open_block = false;
    int descriptor = -1;
    std::uint32_t ifindex = 0;
    // 12 (raw IP on some platforms) is read as 101.
    std::uint16_t link_type = 0;
    // Never determined here: libpcap does not say whether the filter it
    // installed runs in the kernel or in its own interpreter.
    std::optional<bool> kernel_agent_filter;
};

// Opens the configured interface; on failure nothing is left open.
HelperResult<OpenedCapture> open_capture(const CaptureConfig& config,
                                         const PcapApi& api = system_pcap());

// The batch's frame bytes: one mapping reserved up front, as large as a
// batch can use, whose pages are committed only once written. Frames are
// copied back to back and each batch starts again at the front, so the pages
// in use are the few a batch's copies fill, the same ones every time, and
// nothing is allocated, grown or zeroed while frames are read.
class FrameArena {
  public:
    // Fails with the errno of the mapping.
    static HelperResult<FrameArena> reserve(std::size_t size);
    FrameArena(FrameArena&& other) noexcept;
    FrameArena& operator=(FrameArena&& other) noexcept;
    FrameArena(const FrameArena&) = delete;
    FrameArena& operator=(const FrameArena&) = delete;
    ~FrameArena();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    FrameArena(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct FrameSlot {
    std::int64_t time_ns = 0;
    std::uint64_t offset = 0;
    std::uint64_t cap_len = 0;
    // The bytes copied of it: what the dissector reads and the row stores.
    std::uint64_t copied = 0;
    std::uint32_t orig_len = 0;
    // time_ns above zero.
    bool kernel_timestamp = false;
};

class HelperCapture {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxBatchFrames = 2048;
    // Every frame counts at least this much against the batch budget.
    static constexpr std::uint64_t kMinFrameBytes = 60;
    static constexpr std::uint64_t kBytesPerSlot = 80;
    static constexpr std::size_t kMinSlots = 64;

    // Registers the descriptor with the executor's reactor.
    static HelperResult<std::unique_ptr<HelperCapture>> adopt(
        OpenedCapture capture, const CaptureConfig& config, const asio::any_io_executor& executor);

    HelperCapture(const HelperCapture&) = delete;
    HelperCapture& operator=(const HelperCapture&) = delete;
    ~HelperCapture();

    // How the last batch ended, and so what may come before the next
    // wake-up.
    enum class ReadEnd : std::uint8_t {
        // At a batch limit: more frames are ready now.
        AtLimit,
        // libpcap had no more: the readiness is spent (the caller can clear
        // it instead of reading once more to find that out).
        Dry,
    };

    // Reads what is ready, one batch: up to 2048 frames, the slots'
    // capacity, or the buffer's worth of copied bytes (each frame counted as
    // at least 60). True when it holds a frame. A read error after the first
    // frame waits in the pending error and the frames stand. The error of
    // an interface that is gone (its name no longer gives its index) is
    // `interface_gone`, naming it.
    HelperResult<bool> read_batch();
    // A read failed (returned or pending): the handle is dead, and reading
    // it again would only repeat the error.
    bool read_failed() const { return read_failed_; }
    ReadEnd read_end() const { return read_end_; }
    // Whether frames may wait behind those ready now that only a later
    // wake-up hands over (a partly filled block, in the block ring): at a
    // stop, the final drain waits for them once the ready ones are read.
    bool holds_frames_behind_ready() { return capture_.holds_open_block && check_readable(); }

    std::span<const FrameSlot> slots() const { return slots_; }
    // The frame as captured, `cap_len` bytes; only the first `copied` of
    // them are the frame's own, the rest belong to the frames copied after
    // it or to nobody (never read: neither the dissector nor the row
    // reaches them).
    std::span<const std::uint8_t> payload(const FrameSlot& slot) const {
        return std::span<const std::uint8_t>(arena_.data() + slot.offset, slot.cap_len);
    }

    // Frames of the batches since the last call that libpcap handed over
    // but the batch could not keep (a captured length past what its arena
    // holds, which libpcap's snap length rules out): lost, never rows.
    std::uint64_t take_unheld_frames() { return std::exchange(unheld_frames_, 0); }

    std::optional<helper_protocol::HelperError> take_pending_error() {
        return std::exchange(pending_error_, std::nullopt);
    }

    // Reads libpcap's counters; returns the (received, dropped) totals.
    HelperResult<std::pair<std::uint64_t, std::uint64_t>> kernel_stats();
    // Refreshes the totals quietly, at most once a second.
    void poll_kernel_stats();

    // Readiness is set when the reactor (or a direct check) says readable,
    // and cleared by the caller after a batch without frames.
    void clear_readiness() {
        descriptor_.clear();
        retry_->due = false;
    }
    // Readable now, by the flag or by a check of the descriptor that does not
    // wait (which then sets the flag).
    bool check_readable() { return descriptor_.check_level(); }

    // What a readiness branch yields: readable, a pending read error, or a
    // failed readiness wait.
    using Readiness = HelperResult<std::monostate>;

    // A select branch: ready when a read error is pending or the descriptor
    // is readable.
    class OnReadable {
      public:
        using value_type = Readiness;
        explicit OnReadable(HelperCapture& capture) : capture_(&capture) {}
        std::optional<value_type> poll() { return capture_->poll_readiness(); }
        void arm(const std::shared_ptr<async::Waker>& waker) { capture_->arm(waker); }
        void disarm(const async::Waker* waker) { capture_->disarm(waker); }

      private:
        HelperCapture* capture_;
    };
    OnReadable on_readable() { return OnReadable(*this); }

    // TEST-ONLY: the batch limits, the read buffer, the pending error, the
    // kernel totals, and where the last kernel statistics read is placed.
    std::size_t slot_capacity() const { return slot_capacity_; }
    std::uint64_t batch_budget() const { return batch_budget_; }
    std::size_t arena_size() const { return arena_.size(); }
    // The bytes the last batch copied.
    std::uint64_t copied_bytes() const { return write_offset_; }
    bool has_pending_error() const { return pending_error_.has_value(); }
    std::pair<std::uint64_t, std::uint64_t> kernel_totals() const {
        return {received_total_, dropped_total_};
    }
    void set_kernel_stats_time(Clock::time_point at) { kernel_stats_time_ = at; }

    struct Private {};
    HelperCapture(Private, OpenedCapture capture, FrameArena arena, std::uint64_t budget,
                  std::size_t slots, std::uint64_t stored_bytes,
                  const asio::any_io_executor& executor);

  private:
    std::optional<Readiness> poll_readiness();
    void arm(const std::shared_ptr<async::Waker>& waker);
    void disarm(const async::Waker* waker);
    void apply_stats(const pcap_stat& stats);
    helper_protocol::HelperError read_error(int status);
    bool batch_full() const;
    // The dispatch callback: copies what is read of one frame out of
    // libpcap's ring into the batch, and breaks the dispatch off once the
    // batch is full. Nothing in it allocates or throws: it runs inside
    // libpcap's C frames.
    static void take_frame(u_char* user, const pcap_pkthdr* header, const u_char* data) noexcept;

    // Declared first so that the descriptor is released before the handle
    // closes it.
    OpenedCapture capture_;
    dissect::LinkType link_;
    FrameArena arena_;
    std::uint64_t batch_budget_;
    std::vector<FrameSlot> slots_;
    std::size_t slot_capacity_;
    std::uint64_t stored_bytes_;
    std::uint64_t write_offset_ = 0;
    // The batch's copied bytes against its budget, every frame counted as at
    // least kMinFrameBytes.
    std::uint64_t tally_ = 0;
    std::uint64_t unheld_frames_ = 0;
    ReadEnd read_end_ = ReadEnd::AtLimit;
    std::optional<helper_protocol::HelperError> pending_error_;
    bool read_failed_ = false;
    ReadableFd descriptor_;
    // The read libpcap asked for after its timeout; shared with the timer's
    // handler, which may run after this is gone.
    struct Retry {
        bool due = false;
    };
    std::shared_ptr<Retry> retry_ = std::make_shared<Retry>();
    asio::steady_timer retry_timer_;
    bool retry_armed_ = false;
    Clock::time_point kernel_stats_time_;
    std::uint64_t received_total_ = 0;
    std::uint64_t dropped_total_ = 0;
    std::uint32_t last_received_ = 0;
    std::uint32_t last_dropped_ = 0;
};

}  // namespace tavro::helper::capture
