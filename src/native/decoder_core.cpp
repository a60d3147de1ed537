/*
 * Puts one decoder behind a DecoderLock and feeds it frames from capture files, either as fast as
 * they read or paced to their timestamps. The public push, register and flush methods each take
 * the lock for a single call. The decode loops instead hold it per slice of frames through
 * SliceLock, and UnlockedReads drops it before every source read. Once input ends, end_of_input
 * pushes a stats row per declared interface, flushes the pending packet event and warns about a
 * cut-short tail. ForkedLocks tracks every DecoderLock so that a forked child can reset a lock
 * held by a thread that did not survive; lock() then refuses that decoder.
 */
#include "native/decoder_core.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "base/saturating.hpp"

namespace tavro::native {

namespace {

using Clock = std::chrono::steady_clock;
// In paced mode the flush and signal check run at most once per period, and each wait for a
// frame's time sleeps no longer than this.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
// Unpaced mode checks signals every 1024 frames. That is four 256-frame slices, so with full
// slices every fourth one ends on a check.
constexpr std::uint64_t kSignalCheckFrames = 1024;
// Frames pushed under one taking of the decoder lock.
constexpr std::size_t kSliceFrames = 256;

}  // namespace

// Holds at most one guard of the decoder lock, taken lazily by hold() and dropped by release().
// This lets the unpaced loop keep the lock across a slice yet let go of it for reads.
class SliceLock {
  public:
    explicit SliceLock(DecoderLock& lock) : lock_(lock) {}

    Status hold() {
        // Already held: the slice takes the lock only once, however many frames it pushes.
        if (guard_) return {};
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        guard_.emplace(std::move(*guard));
        return {};
    }
    void release() { guard_.reset(); }

  private:
    DecoderLock& lock_;
    std::optional<DecoderLock::Guard> guard_;
};

namespace {

// A byte source whose every read first lets go of the loop's decoder lock.
// The reader goes to its source only once its block buffer is used up, so
// the lock is dropped about once per 256 KiB, not per frame.
class UnlockedReads final : public capture_file::ByteSource {
  public:
    UnlockedReads(std::unique_ptr<capture_file::ByteSource> inner, SliceLock& slice)
        : inner_(std::move(inner)), slice_(slice) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Releasing before the read keeps the lock free while a read blocks, for example on a
        // FIFO. The next hold() in run_unpaced takes it again.
        slice_.release();
        return inner_->read(out);
    }

  private:
    std::unique_ptr<capture_file::ByteSource> inner_;
    SliceLock& slice_;
};

}  // namespace

// A clock reading at or before the epoch is clamped to 0, so stamps are never negative.
std::int64_t wall_clock_ns() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns > 0 ? static_cast<std::int64_t>(ns) : 0;
}

// Every live decoder lock, so that a forked child can reset those that a
// vanished thread held. The registry's mutex is held across the fork.
struct ForkedLocks {
    // Guards `locks`. prepare() takes it before a fork, and parent() and child() release it
    // afterwards.
    std::mutex mutex;
    std::unordered_set<DecoderLock*> locks;

    // The first call creates the registry and installs the fork handlers in the same one-time
    // initialisation, so the handlers exist before any lock is registered.
    static ForkedLocks& get() {
        // Never freed: a fork may happen while the process exits.
        static ForkedLocks* registry = [] {
            auto* r = new ForkedLocks();
            ::pthread_atfork(&prepare, &parent, &child);
            return r;
        }();
        return *registry;
    }

    // Holding the registry mutex across the fork keeps any thread from adding or removing a lock
    // while the set is copied into the child.
    static void prepare() { get().mutex.lock(); }
    static void parent() { get().mutex.unlock(); }
    // Only the forking thread lives on: a lock it cannot take was held by
    // one that is gone.
    static void child() {
        ForkedLocks& r = get();
        for (DecoderLock* lock : r.locks) {
            // A free mutex is put back as it was. A held one is rebuilt in place, its holder
            // cleared and in_use_at_fork_ set, so every later lock() on that decoder fails with
            // kInUseAtFork instead of waiting forever.
            if (lock->mutex_.try_lock()) {
                lock->mutex_.unlock();
            } else {
                new (&lock->mutex_) std::mutex();
                lock->holder_.store(std::thread::id());
                lock->in_use_at_fork_.store(true);
            }
        }
        r.mutex.unlock();
    }
};

// Registering and unregistering under the registry mutex means the fork handler never walks a lock
// that is being destroyed.
DecoderLock::DecoderLock() {
    ForkedLocks& r = ForkedLocks::get();
    std::lock_guard lock(r.mutex);
    r.locks.insert(this);
}

DecoderLock::~DecoderLock() {
    ForkedLocks& r = ForkedLocks::get();
    std::lock_guard lock(r.mutex);
    r.locks.erase(this);
}

// The refusals come in this order: a lock reset in a forked child, a poisoned lock, then the
// calling thread already holding it. Only then does Guard block. Poisoning is checked again
// afterwards, because it may have been set while this thread waited.
Result<DecoderLock::Guard> DecoderLock::lock() {
    if (in_use_at_fork_.load()) return fail(std::string(kInUseAtFork));
    if (poisoned_.load()) return fail("decoder mutex poisoned");
    if (holder_.load() == std::this_thread::get_id()) return fail(std::string(kReentered));
    Guard guard(*this);
    if (poisoned_.load()) return fail("decoder mutex poisoned");
    return guard;
}

// Each single-call entry point holds the lock only for its one decoder call.
Status DecoderCore::push_frame(dissect::LinkType link, dissect::CapturedFrame frame) {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return decoder_.push_frame_now(link, frame);
}

Status DecoderCore::push_stats(std::string iface, std::int64_t time_ns,
                               std::uint64_t dropped_kernel,
                               std::optional<std::uint64_t> dropped_iface) {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return decoder_.push_stats_now(iface, time_ns, dropped_kernel, dropped_iface);
}

Status DecoderCore::register_schemas() {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return decoder_.register_schemas_now();
}

Status DecoderCore::flush() {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return decoder_.flush_now();
}

// The caller must already hold the decoder lock; every call site here does. No pending event means
// success, and a failed flush is both counted in flush_errors and returned.
Status DecoderCore::flush_packet_event() {
    sdk_sink::SdkEvent* event = decoder_.pkt_event();
    if (event == nullptr) return {};
    Status flushed = decoder_.sink().flush_now(*event);
    if (!flushed) decode::Metrics::add(metrics_->flush_errors, 1);
    return flushed;
}

// tick_reference is the last tick's time. offset maps capture timestamps to wall-clock
// nanoseconds, and anchor is the steady-clock time when the first timestamped frame arrived.
struct DecoderCore::Pacing {
    Clock::time_point tick_reference = Clock::now();
    // Set at the first timestamped frame.
    std::optional<std::int64_t> first_ts;
    std::int64_t offset = 0;
    Clock::time_point anchor;
};

// Does nothing until kTickPeriod has passed since the last tick. It then flushes under the lock
// and checks signals after releasing it, reporting the result through `interrupted`.
Status DecoderCore::pacing_tick(Pacing& pacing, const SignalCheck& check_signals,
                                bool& interrupted) {
    const Clock::time_point now = Clock::now();
    if (now - pacing.tick_reference < kTickPeriod) return {};
    pacing.tick_reference = now;
    {
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        TAVRO_TRY(flush_packet_event());
    }
    interrupted = check_signals();
    return {};
}

// The caller's reader does not read through UnlockedReads, so in unpaced mode its reads within a
// slice happen with the lock held.
Result<ContainerCount> DecoderCore::decode_container(capture_file::CaptureReader& reader,
                                                     bool realtime,
                                                     const SignalCheck& check_signals) {
    SliceLock slice(lock_);
    return run(reader, realtime, check_signals, slice);
}

Result<ContainerCount> DecoderCore::decode_source(std::unique_ptr<capture_file::ByteSource> source,
                                                  bool realtime, const SignalCheck& check_signals) {
    // Declared before the reader, whose source refers to it.
    SliceLock slice(lock_);
    // The wrapper refers to `slice`, so every read of the source drops the slice's lock first.
    TAVRO_ASSIGN_OR_RETURN(
        capture_file::CaptureReader reader,
        capture_file::CaptureReader::open(
            kReaderCapacity, std::make_unique<UnlockedReads>(std::move(source), slice)));
    return run(reader, realtime, check_signals, slice);
}

Result<ContainerCount> DecoderCore::run(capture_file::CaptureReader& reader, bool realtime,
                                        const SignalCheck& check_signals, SliceLock& slice) {
    // Read once: unpaced frames without a timestamp are stamped with it, and it is the stats-row
    // time for unpaced input.
    const std::int64_t start = wall_clock_ns();
    ContainerCount count;
    Status decoded = realtime ? run_paced(reader, check_signals, count)
                              : run_unpaced(reader, start, check_signals, slice, count);
    // Released before anything below calls lock_.lock(), which would otherwise find the lock
    // already held by this thread.
    slice.release();
    // On an error or an interrupt no stats rows are written, and only the pending packet event is
    // flushed. The error takes precedence over the count.
    if (!decoded || count.interrupted) {
        flush_before_leaving();
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return count;
    }
    TAVRO_TRY(end_of_input(reader, realtime ? wall_clock_ns() : start, count.packets));
    return count;
}

void DecoderCore::flush_before_leaving() {
    // A decoder that cannot be locked (poisoned, or in use at a fork) has
    // nothing it could hand over; a failed flush counts in flush_errors,
    // and the call still reports why it stopped.
    auto guard = lock_.lock();
    if (!guard) return;
    (void)flush_packet_event();
}

// The frame's own interface name wins, then the decoder's iface_. With neither, the frame carries
// no interface.
dissect::CapturedFrame DecoderCore::captured(const capture_file::ReaderFrame& rf,
                                             std::int64_t time_ns) const {
    std::optional<std::string_view> iface = rf.interface_name;
    if (!iface && iface_) iface = *iface_;
    return dissect::CapturedFrame{rf.bytes, time_ns, iface, rf.orig_len};
}

Status DecoderCore::run_unpaced(capture_file::CaptureReader& reader, std::int64_t start,
                                const SignalCheck& check_signals, SliceLock& slice,
                                ContainerCount& count) {
    // The decoder lock is taken once per slice of frames rather than per
    // frame, and released for every signal check, every read of the byte
    // source and at the end of input, so other threads' calls still
    // interleave between slices and while a read waits.
    for (bool more = true; more;) {
        // Each slice pushes at most kSliceFrames frames. It ends early at end of input, or once
        // the packet count reaches a multiple of kSignalCheckFrames.
        for (std::size_t i = 0; i < kSliceFrames; ++i) {
            Result<std::optional<capture_file::ReaderFrame>> next = reader.next_frame();
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) {
                more = false;
                break;
            }
            const capture_file::ReaderFrame& rf = **next;
            // The read above happened with the lock released, so it is taken again before the
            // push.
            TAVRO_TRY(slice.hold());
            TAVRO_TRY(decoder_.push_frame_now(rf.link, captured(rf, rf.time_ns.value_or(start))));
            ++count.packets;
            if (count.packets % kSignalCheckFrames == 0) break;
        }
        slice.release();
        // Signals are checked only at a 1024-frame boundary with input still possibly remaining.
        // An input of exactly 1024 frames is checked once, then the next pass finds the end.
        if (more && count.packets % kSignalCheckFrames == 0 && check_signals()) {
            count.interrupted = true;
            return {};
        }
    }
    return {};
}

Status DecoderCore::run_paced(capture_file::CaptureReader& reader, const SignalCheck& check_signals,
                              ContainerCount& count) {
    Pacing pacing;
    for (;;) {
        // Paced mode uses no slice lock: the lock is taken once per frame, and reads and sleeps
        // happen without it.
        Result<std::optional<capture_file::ReaderFrame>> next = reader.next_frame();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return {};
        const capture_file::ReaderFrame& rf = **next;

        std::int64_t time_ns = 0;
        if (rf.time_ns) {
            const std::int64_t ts = *rf.time_ns;
            // The first timestamped frame plays at once and is stamped with the current wall
            // clock. For example, with a first ts of 1000 s and a wall clock of 5000 s, the offset
            // is 4000 s; a frame at 1002 s then waits until 2 s after the anchor and is stamped
            // 5002 s.
            if (!pacing.first_ts) {
                pacing.first_ts = ts;
                pacing.offset = saturating_sub_signed(wall_clock_ns(), ts);
                pacing.anchor = Clock::now();
            }
            const std::int64_t target_ns =
                std::max<std::int64_t>(saturating_sub_signed(ts, *pacing.first_ts), 0);
            const auto target = std::chrono::nanoseconds(target_ns);
            for (;;) {
                const auto elapsed = Clock::now() - pacing.anchor;
                if (elapsed >= target) break;
                // Long gaps are slept in steps of at most kTickPeriod, ticking between steps so
                // flushes and signal checks go on during the wait.
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(target - elapsed, kTickPeriod));
                TAVRO_TRY(pacing_tick(pacing, check_signals, count.interrupted));
                if (count.interrupted) return {};
            }
            time_ns = saturating_add_signed(ts, pacing.offset);
        } else {
            // A frame without a timestamp neither waits nor moves the pacing anchor; it is stamped
            // with the current wall clock.
            time_ns = wall_clock_ns();
        }

        {
            auto guard = lock_.lock();
            if (!guard) return std::unexpected(std::move(guard.error()));
            TAVRO_TRY(decoder_.push_frame_now(rf.link, captured(rf, time_ns)));
        }
        ++count.packets;
        // Called after every frame, but it acts at most once per kTickPeriod.
        TAVRO_TRY(pacing_tick(pacing, check_signals, count.interrupted));
        if (count.interrupted) return {};
    }
}

Status DecoderCore::end_of_input(capture_file::CaptureReader& reader, std::int64_t stats_time,
                                 std::uint64_t count) {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Without iface_, an interface with no declared name is reported under the empty string.
    const std::string fallback = iface_.value_or(std::string());
    std::span<const capture_file::CaptureInterface> interfaces = reader.interfaces();
    Status stats;
    // A reader that declares no interfaces still yields one stats row, under the fallback name.
    // Kernel drops are always given as 0 here.
    if (interfaces.empty()) stats = decoder_.push_stats_now(fallback, stats_time, 0, std::nullopt);
    for (const capture_file::CaptureInterface& declared : interfaces) {
        // The first failed stats row stops the remaining rows.
        if (!stats) break;
        stats = decoder_.push_stats_now(declared.name.value_or(fallback), stats_time, 0,
                                        declared.dropped_iface);
    }
    // The packet rows go out even when a stats row failed.
    Status flushed = flush_packet_event();
    // A stats failure is reported ahead of a flush failure. The truncation warning is logged only
    // when both succeed.
    TAVRO_TRY(stats);
    TAVRO_TRY(flushed);
    if (reader.truncated_tail()) {
        TAVRO_LOG_WARN(kDecoderLogTarget,
                       "capture ends mid-record — the file was cut short or the writer died "
                       "between writes; decoded "
                       "packets are complete but the tail is missing",
                       log::field("packets", count));
    }
    return {};
}

}  // namespace tavro::native
