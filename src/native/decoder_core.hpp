#pragma once
// The bring-your-own-bytes decoder behind the Python class PacketDecoder:
// one PacketDecoder over the SDK sink behind the decoder lock, its Metrics
// shared apart so that they answer without the lock, and the loop that
// decodes a whole pcap or pcapng capture (counting, signal checks,
// real-time pacing, the stats rows and the flush at end of input; a loop
// that ends early, by an error or an interrupt, still flushes the packet
// rows it decoded, but writes no stats rows).
//
// Callers release the interpreter lock before calling in: every operation
// may wait for the decoder lock and calls the SDK, whose slots take the
// interpreter lock themselves when they need it. The capture loop takes the
// decoder lock once per slice of up to 256 frames (per frame when paced),
// for each flush of the pacing tick and once for the end of input, so other
// threads' calls interleave. Reads from a byte source, which may wait (a
// FIFO's quiet writer), never hold the decoder lock: a signal handler or
// another thread can use the decoder meanwhile. The SDK sink never waits, so the decoder is
// driven synchronously: no coroutine, no clock read per frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "capture_file/capture_reader.hpp"
#include "decode/metrics.hpp"
#include "decode/packet_decoder.hpp"
#include "dissect/captured_frame.hpp"
#include "dissect/link_type.hpp"
#include "sdk_sink/sdk_abi_sink.hpp"

namespace tavro::native {

using SdkPacketDecoder = decode::PacketDecoder<sdk_sink::SdkAbiSink>;

inline constexpr std::string_view kDecoderLogTarget = "tavro_packet";
inline constexpr std::size_t kReaderCapacity = 262144;

// A mutex that is marked poisoned when a holder ends by an exception; from
// then on every attempt to take it fails with "decoder mutex poisoned".
//
// A fork copies the mutex as it is, held by threads the child lacks: in the
// child a lock that another thread held at the fork is reset and refuses
// every taking with kInUseAtFork (the decoder's state is whatever that
// thread left half done), while one that was free works as before.
//
// The thread that holds it and asks again (an SDK slot, called under the
// lock, that calls back into its decoder) is refused with kReentered rather
// than waiting on itself for good; other threads wait as before.
class DecoderLock {
  public:
    static constexpr std::string_view kInUseAtFork =
        "this decoder was in use by another thread when the process forked, so its state "
        "in this process is unknown; make a new PacketDecoder in the child";
    static constexpr std::string_view kReentered =
        "this decoder was called from inside one of its own SDK calls on the same thread (an "
        "SDK slot that calls the decoder back), which would wait for itself for ever; call it "
        "after the slot returns, or from another thread";

    DecoderLock();
    ~DecoderLock();
    DecoderLock(const DecoderLock&) = delete;
    DecoderLock& operator=(const DecoderLock&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)),
              owner_(std::exchange(other.owner_, nullptr)),
              unwinding_(other.unwinding_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
            owner_->holder_.store(std::thread::id());
        }

      private:
        friend class DecoderLock;
        explicit Guard(DecoderLock& owner)
            : lock_(owner.mutex_), owner_(&owner), unwinding_(std::uncaught_exceptions()) {
            owner.holder_.store(std::this_thread::get_id());
        }
        std::unique_lock<std::mutex> lock_;
        DecoderLock* owner_;
        int unwinding_;
    };

    Result<Guard> lock();
    bool poisoned() const { return poisoned_.load(); }

  private:
    friend struct ForkedLocks;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<bool> in_use_at_fork_{false};
    std::atomic<std::thread::id> holder_{};
};

// Whether a signal handler raised: runs the interpreter's pending-signal
// check (taking the interpreter lock itself); true leaves the handler's
// exception for the caller to raise, and the loop stops.
using SignalCheck = std::function<bool()>;

// The decoder lock as one capture loop holds it: taken for a slice of
// frames, let go before every read of the byte source.
class SliceLock;

struct ContainerCount {
    std::uint64_t packets = 0;
    bool interrupted = false;  // a signal handler raised; its exception is pending
};

class DecoderCore {
  public:
    DecoderCore(SdkPacketDecoder decoder, std::optional<std::string> iface)
        : metrics_(decoder.metrics()), iface_(std::move(iface)), decoder_(std::move(decoder)) {}

    const std::shared_ptr<decode::Metrics>& metrics() const { return metrics_; }
    const std::optional<std::string>& iface() const { return iface_; }
    bool poisoned() const { return lock_.poisoned(); }

    Status push_frame(dissect::LinkType link, dissect::CapturedFrame frame);
    Status push_stats(std::string iface, std::int64_t time_ns, std::uint64_t dropped_kernel,
                      std::optional<std::uint64_t> dropped_iface);
    Status register_schemas();
    Status flush();

    // Decodes every frame of the capture `reader` reads, then writes one
    // stats row per declared interface and flushes the packet event.
    // `realtime` paces frames by their timestamps from the moment of the
    // call. `check_signals` runs every 1024 frames, or with each pacing tick,
    // always without the decoder lock.
    Result<ContainerCount> decode_container(capture_file::CaptureReader& reader, bool realtime,
                                            const SignalCheck& check_signals);
    // The same for the capture `source` yields, the reader opened here;
    // every read of `source` runs without the decoder lock.
    Result<ContainerCount> decode_source(std::unique_ptr<capture_file::ByteSource> source,
                                         bool realtime, const SignalCheck& check_signals);

  private:
    struct Pacing;
    Result<ContainerCount> run(capture_file::CaptureReader& reader, bool realtime,
                               const SignalCheck& check_signals, SliceLock& slice);
    // The loop without pacing: frames in slices under one taking of the
    // decoder lock, signals checked every 1024 frames between slices.
    Status run_unpaced(capture_file::CaptureReader& reader, std::int64_t start,
                       const SignalCheck& check_signals, SliceLock& slice, ContainerCount& count);
    // The loop with real-time pacing: the lock per frame, the pacing tick.
    Status run_paced(capture_file::CaptureReader& reader, const SignalCheck& check_signals,
                     ContainerCount& count);
    dissect::CapturedFrame captured(const capture_file::ReaderFrame& rf,
                                    std::int64_t time_ns) const;
    Status end_of_input(capture_file::CaptureReader& reader, std::int64_t stats_time,
                        std::uint64_t count);
    // On a way out before the end of input (an error, an interrupt): the
    // packet rows decoded so far still go to the SDK.
    void flush_before_leaving();
    // The pacing tick: at most every 100 ms, flushes the packet event and
    // checks signals. Sets `interrupted` when a handler raised.
    Status pacing_tick(Pacing& pacing, const SignalCheck& check_signals, bool& interrupted);
    Status flush_packet_event();

    std::shared_ptr<decode::Metrics> metrics_;
    std::optional<std::string> iface_;
    DecoderLock lock_;
    SdkPacketDecoder decoder_;
};

// The system clock as nanoseconds since the Unix epoch; 0 before it.
std::int64_t wall_clock_ns();

}  // namespace tavro::native
