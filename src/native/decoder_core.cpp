#include "native/decoder_core.hpp"

#include <algorithm>
#include <thread>

#include "async/block_on.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"

namespace tavro::native {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr std::uint64_t kSignalCheckFrames = 1024;

}  // namespace

std::int64_t wall_clock_ns() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns > 0 ? static_cast<std::int64_t>(ns) : 0;
}

Result<DecoderLock::Guard> DecoderLock::lock() {
    if (poisoned_.load()) return fail("decoder mutex poisoned");
    Guard guard(*this);
    if (poisoned_.load()) return fail("decoder mutex poisoned");
    return guard;
}

Status DecoderCore::push_frame(decode::LinkType link, decode::CapturedFrame frame) {
    return async::block_on([](DecoderCore& self, decode::LinkType l,
                              decode::CapturedFrame f) -> asio::awaitable<Status> {
        auto guard = self.lock_.lock();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        co_return co_await self.decoder_.push_frame(l, f);
    }(*this, link, frame));
}

Status DecoderCore::push_stats(std::string iface, std::int64_t time_ns,
                               std::uint64_t dropped_kernel,
                               std::optional<std::uint64_t> dropped_iface) {
    return async::block_on([](DecoderCore& self, std::string name, std::int64_t t,
                              std::uint64_t kernel,
                              std::optional<std::uint64_t> dropped) -> asio::awaitable<Status> {
        auto guard = self.lock_.lock();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        co_return co_await self.decoder_.push_stats(std::move(name), t, kernel, dropped);
    }(*this, std::move(iface), time_ns, dropped_kernel, dropped_iface));
}

Status DecoderCore::register_schemas() {
    return async::block_on([](DecoderCore& self) -> asio::awaitable<Status> {
        auto guard = self.lock_.lock();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        co_return co_await self.decoder_.register_schemas();
    }(*this));
}

Status DecoderCore::flush() {
    return async::block_on([](DecoderCore& self) -> asio::awaitable<Status> {
        auto guard = self.lock_.lock();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        co_return co_await self.decoder_.flush();
    }(*this));
}

asio::awaitable<Status> DecoderCore::flush_packet_event() {
    SdkEvent* event = decoder_.pkt_event();
    if (event == nullptr) co_return Status{};
    Status flushed = co_await decoder_.sink().flush(*event);
    if (!flushed) decode::Metrics::add(metrics_->flush_errors, 1);
    co_return flushed;
}

struct DecoderCore::Pacing {
    Clock::time_point tick_reference = Clock::now();
    // Set at the first timestamped frame.
    std::optional<std::int64_t> first_ts;
    std::int64_t offset = 0;
    Clock::time_point anchor;
};

asio::awaitable<Status> DecoderCore::pacing_tick(Pacing& pacing, const SignalCheck& check_signals,
                                                 bool& interrupted) {
    const Clock::time_point now = Clock::now();
    if (now - pacing.tick_reference < kTickPeriod) co_return Status{};
    pacing.tick_reference = now;
    {
        auto guard = lock_.lock();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        Status flushed = co_await flush_packet_event();
        if (!flushed) co_return flushed;
    }
    interrupted = check_signals();
    co_return Status{};
}

Result<ContainerCount> DecoderCore::decode_container(decode::CaptureReader& reader, bool realtime,
                                                     const SignalCheck& check_signals) {
    // One drive for the whole capture: the frames are pushed inside it.
    return async::block_on(run_container(reader, realtime, check_signals));
}

asio::awaitable<Result<ContainerCount>> DecoderCore::run_container(
    decode::CaptureReader& reader, bool realtime, const SignalCheck& check_signals) {
    const std::int64_t start = wall_clock_ns();
    Pacing pacing;
    ContainerCount count;
    for (;;) {
        Result<std::optional<decode::ReaderFrame>> next = reader.next_frame();
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) break;
        const decode::ReaderFrame& rf = **next;

        std::int64_t time_ns = start;
        if (realtime) {
            if (rf.time_ns) {
                const std::int64_t ts = *rf.time_ns;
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
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(target - elapsed, kTickPeriod));
                    Status ticked = co_await pacing_tick(pacing, check_signals, count.interrupted);
                    if (!ticked) co_return std::unexpected(std::move(ticked.error()));
                    if (count.interrupted) co_return count;
                }
                time_ns = saturating_add_signed(ts, pacing.offset);
            } else {
                time_ns = wall_clock_ns();
            }
        } else if (rf.time_ns) {
            time_ns = *rf.time_ns;
        }

        std::optional<std::string_view> iface = rf.interface_name;
        if (!iface && iface_) iface = *iface_;
        const decode::CapturedFrame frame{rf.bytes, time_ns, iface, rf.orig_len};
        {
            auto guard = lock_.lock();
            if (!guard) co_return std::unexpected(std::move(guard.error()));
            Status pushed = co_await decoder_.push_frame(rf.link, frame);
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        }
        ++count.packets;

        if (realtime) {
            Status ticked = co_await pacing_tick(pacing, check_signals, count.interrupted);
            if (!ticked) co_return std::unexpected(std::move(ticked.error()));
            if (count.interrupted) co_return count;
        } else if (count.packets % kSignalCheckFrames == 0) {
            if (check_signals()) {
                count.interrupted = true;
                co_return count;
            }
        }
    }

    Status ended = co_await end_of_input(reader, realtime ? wall_clock_ns() : start, count.packets);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return count;
}

asio::awaitable<Status> DecoderCore::end_of_input(decode::CaptureReader& reader,
                                                  std::int64_t stats_time, std::uint64_t count) {
    auto guard = lock_.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    const std::string fallback = iface_.value_or(std::string());
    std::span<const decode::CaptureInterface> interfaces = reader.interfaces();
    if (interfaces.empty()) {
        Status pushed = co_await decoder_.push_stats(fallback, stats_time, 0, std::nullopt);
        if (!pushed) co_return pushed;
    }
    for (const decode::CaptureInterface& declared : interfaces) {
        Status pushed = co_await decoder_.push_stats(declared.name.value_or(fallback), stats_time,
                                                     0, declared.dropped_iface);
        if (!pushed) co_return pushed;
    }
    Status flushed = co_await flush_packet_event();
    if (!flushed) co_return flushed;
    if (reader.truncated_tail()) {
        TAVRO_LOG_WARN(kDecoderLogTarget,
                       "capture ends mid-record — the file was cut short or the writer died "
                       "between writes; decoded "
                       "packets are complete but the tail is missing",
                       log::field("packets", count));
    }
    co_return Status{};
}

}  // namespace tavro::native
