#pragma once
// The one piece of logic between a captured frame and a recorded row,
// shared by the helper and the extension: counts each frame, dissects and
// numbers it, keeps per-interface totals, drops the agent's own traffic,
// registers the packet and stats events on first use and hands rows to a
// sink. It also turns its totals into stats rows on request.
//
// Used by one task or thread at a time: an operation must complete before
// the next starts, and a user on another thread must synchronise with the
// previous one (a mutex). Its operations wait only inside the sink. The
// shared Metrics and the agent drop counter are the only state touched from
// other threads; the decoder is the one writer of the Metrics it counts, so
// it updates them without locked instructions.
//
// Two roads with the same behaviour: the awaitable operations (push_frame,
// push_stats, ...) for a PacketSink that may wait (the helper's), and the
// *_now operations for a SyncPacketSink that never does (the SDK sink),
// which spare every frame a coroutine and, unless the emit calls out, the
// clock. A sink provides either road or both.

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "decode/agent_filter.hpp"
#include "decode/decoder_options.hpp"
#include "decode/deferred.hpp"
#include "decode/event_prefix.hpp"
#include "decode/event_registration.hpp"
#include "decode/iface_counters.hpp"
#include "decode/metrics.hpp"
#include "decode/packet_row.hpp"
#include "decode/packet_schema.hpp"
#include "decode/packet_sink.hpp"
#include "decode/value_tables.hpp"
#include "dissect/captured_frame.hpp"
#include "dissect/dissect.hpp"
#include "dissect/link_type.hpp"
#include "trace/cell_value.hpp"

namespace tavro::decode {

inline constexpr std::string_view kCodecLogTarget = "tavro_packet_decode::codec";

template <typename S>
    requires PacketSink<S> || SyncPacketSink<S>
class PacketDecoder {
  public:
    using Event = typename S::Event;
    using CountersMap = std::map<std::string, IfaceCounters, std::less<>>;

    PacketDecoder(DecoderOptions options, S sink)
        : prefix_(sanitize_event_prefix(options.prefix)),
          stored_frame_bytes_(options.stored_frame_bytes),
          log_frames_(options.log_frames),
          sink_(std::move(sink)) {}

    // Decodes and emits one frame. The frame's bytes and interface name are
    // borrowed until the operation completes.
    asio::awaitable<Status> push_frame(dissect::LinkType link, dissect::CapturedFrame frame)
        requires PacketSink<S>
    {
        dissect::DissectedPacket* admitted = admit_frame(link, frame);
        if (admitted == nullptr) co_return Status{};
        dissect::DissectedPacket& packet = *admitted;
        if (!pkt_event_) {
            Status registered = co_await ensure_pkt_event();
            if (!registered) co_return registered;
        }

        const StoredFrame stored = stored_frame(frame);
        // The row is built before the clock starts, so the stall is only the
        // time the sink makes us wait.
        asio::awaitable<Status> emit = [&] {
            if constexpr (EmitsPktRow<S>) {
                return sink_.emit_pkt_row(*pkt_event_, frame.time_ns, std::move(packet), stored);
            } else {
                const PacketRow& row =
                    emplace_made(row_, [&] { return packet_row(std::move(packet), stored); });
                return sink_.log_at(*pkt_event_, frame.time_ns,
                                    std::span<const trace::RowCell>(row));
            }
        }();
        const std::optional<Clock::time_point> start = stall_clock();
        Status emitted = co_await std::move(emit);
        if constexpr (!EmitsPktRow<S>) row_.reset();
        if (start) record_stall(frame_key(frame), *start);
        co_return count_emit(std::move(emitted));
    }

    // The same without a coroutine, for a sink that never waits: no clock
    // is read unless the sink says this emit may call out.
    Status push_frame_now(dissect::LinkType link, const dissect::CapturedFrame& frame)
        requires SyncPacketSink<S>
    {
        dissect::DissectedPacket* packet = admit_frame(link, frame);
        if (packet == nullptr) return {};
        if (!pkt_event_) {
            Status registered = ensure_pkt_event_now();
            if (!registered) return registered;
        }
        const std::optional<Clock::time_point> start = stall_clock();
        Status emitted =
            sink_.emit_pkt_row_now(*pkt_event_, frame.time_ns, *packet, stored_frame(frame));
        if (start) record_stall(frame_key(frame), *start);
        return count_emit(std::move(emitted));
    }

    // Emits one stats row for `iface` from its totals, with the kernel's and
    // the interface's drop counts as given.
    asio::awaitable<Status> push_stats(std::string iface, std::int64_t time_ns,
                                       std::uint64_t dropped_kernel,
                                       std::optional<std::uint64_t> dropped_iface)
        requires PacketSink<S>
    {
        const StatsSample sample = take_sample(iface, time_ns, dropped_kernel, dropped_iface);

        if (!stats_event_) {
            Status registered = co_await ensure_stats_event();
            if (!registered) co_return registered;
        }

        std::chrono::steady_clock::time_point start;
        Status emitted;
        if constexpr (EmitsPktStatsRow<S>) {
            asio::awaitable<Status> emit = sink_.emit_pkt_stats_row(*stats_event_, time_ns, sample);
            start = std::chrono::steady_clock::now();
            emitted = co_await std::move(emit);
        } else {
            const PacketStatsRow row = packet_stats_row(sample);
            asio::awaitable<Status> emit =
                sink_.log_at(*stats_event_, time_ns, std::span<const trace::RowCell>(row));
            start = std::chrono::steady_clock::now();
            emitted = co_await std::move(emit);
        }
        record_stall(iface, start);
        co_return count_stats_emit(std::move(emitted));
    }

    // The same without a coroutine, for a sink that never waits.
    Status push_stats_now(const std::string& iface, std::int64_t time_ns,
                          std::uint64_t dropped_kernel, std::optional<std::uint64_t> dropped_iface)
        requires SyncPacketSink<S>
    {
        const StatsSample sample = take_sample(iface, time_ns, dropped_kernel, dropped_iface);
        if (!stats_event_) {
            Status registered = ensure_stats_event_now();
            if (!registered) return registered;
        }
        const auto start = std::chrono::steady_clock::now();
        Status emitted = sink_.emit_pkt_stats_row_now(*stats_event_, time_ns, sample);
        record_stall(iface, start);
        return count_stats_emit(std::move(emitted));
    }

    // Registers the packet event (with its value tables) unless it is.
    asio::awaitable<Status> ensure_pkt_event()
        requires PacketSink<S>
    {
        if (pkt_event_) co_return Status{};
        const std::string name = pkt_event_name(prefix_);
        Result<Event> event = co_await add_event(name, build_packet_schema());
        if (!event) co_return std::unexpected(std::move(event.error()));
        // A refused table costs only its labels; the event is usable.
        for (const ValueTable& table : kPacketValueTables) {
            Status added = co_await sink_.add_value_table(*event, table.field, table.entries);
            if (!added) log_refused_table(name, table.field, added.error());
        }
        pkt_event_.emplace(std::move(*event));
        co_return Status{};
    }

    // Registers the stats event unless it is.
    asio::awaitable<Status> ensure_stats_event()
        requires PacketSink<S>
    {
        if (stats_event_) co_return Status{};
        Result<Event> event =
            co_await add_event(pkt_stats_event_name(prefix_), build_packet_stats_schema());
        if (!event) co_return std::unexpected(std::move(event.error()));
        stats_event_.emplace(std::move(*event));
        co_return Status{};
    }

    // Both events, packet first; the first error is the result.
    asio::awaitable<Status> register_schemas()
        requires PacketSink<S>
    {
        Status pkt = co_await ensure_pkt_event();
        if (!pkt) co_return pkt;
        co_return co_await ensure_stats_event();
    }

    // The registrations without coroutines, for a sink that never waits;
    // they behave as the awaitable ones above.
    Status ensure_pkt_event_now()
        requires SyncPacketSink<S>
    {
        if (pkt_event_) return {};
        const std::string name = pkt_event_name(prefix_);
        if (Status valid = check_event_name(name); !valid) return valid;
        Result<Event> event = sink_.add_event_now(name, build_packet_schema());
        if (!event) return std::unexpected(std::move(event.error()).context(duplicate_hint(name)));
        for (const ValueTable& table : kPacketValueTables) {
            Status added = sink_.add_value_table_now(*event, table.field, table.entries);
            if (!added) log_refused_table(name, table.field, added.error());
        }
        pkt_event_.emplace(std::move(*event));
        return {};
    }

    Status ensure_stats_event_now()
        requires SyncPacketSink<S>
    {
        if (stats_event_) return {};
        const std::string name = pkt_stats_event_name(prefix_);
        if (Status valid = check_event_name(name); !valid) return valid;
        Result<Event> event = sink_.add_event_now(name, build_packet_stats_schema());
        if (!event) return std::unexpected(std::move(event.error()).context(duplicate_hint(name)));
        stats_event_.emplace(std::move(*event));
        return {};
    }

    Status register_schemas_now()
        requires SyncPacketSink<S>
    {
        TAVRO_TRY(ensure_pkt_event_now());
        return ensure_stats_event_now();
    }

    // Flushes the packet event, then the stats event, each when registered;
    // both are attempted and the first failure is the result.
    Status flush_now()
        requires SyncPacketSink<S>
    {
        Status result;
        if (pkt_event_) {
            Status flushed = sink_.flush_now(*pkt_event_);
            if (!flushed && result) result = std::move(flushed);
        }
        if (stats_event_) {
            Status flushed = sink_.flush_now(*stats_event_);
            if (!flushed && result) result = std::move(flushed);
        }
        return result;
    }

    // The totals of `key`, made on first use; the iface override, when set,
    // replaces the key.
    IfaceCounters& counters_entry(std::string_view key) {
        if (iface_) key = *iface_;
        // Nearly every frame has the previous one's key (the helper captures
        // one interface): the last entry spares the tree walk. Entries are
        // never removed, so it stays valid.
        if (last_entry_.entry && last_entry_.entry->first == key) [[likely]] {
            return last_entry_.entry->second;
        }
        return find_entry(key);
    }

    // Set by the owner after construction, between operations.
    void set_iface(std::optional<std::string> iface) { iface_ = std::move(iface); }
    void set_agent_filter(std::optional<AgentFilter> filter) { agent_filter_ = std::move(filter); }
    void set_agent_drops(std::shared_ptr<const std::atomic<std::uint64_t>> drops) {
        agent_drops_ = std::move(drops);
    }

    const std::string& prefix() const { return prefix_; }
    const std::optional<std::string>& iface() const { return iface_; }
    std::uint64_t frames_seen() const { return frames_seen_; }
    const CountersMap& counters() const { return counters_; }
    // Shared so that the owner can read the counters from other threads.
    const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
    bool pkt_event_registered() const { return pkt_event_.has_value(); }
    // The registered packet event, for an owner that flushes it alone.
    Event* pkt_event() { return pkt_event_ ? &*pkt_event_ : nullptr; }
    bool stats_event_registered() const { return stats_event_.has_value(); }
    S& sink() { return sink_; }
    const S& sink() const { return sink_; }

  private:
    static std::string_view frame_key(const dissect::CapturedFrame& frame) {
        return frame.iface.value_or(std::string_view{});
    }

    // Counts, dissects and numbers the frame; null when the agent filter
    // drops it.
    dissect::DissectedPacket* admit_frame(dissect::LinkType link,
                                          const dissect::CapturedFrame& frame) {
        Metrics& m = *metrics_;
        const auto captured = static_cast<std::uint32_t>(
            std::min<std::size_t>(frame.data.size(), std::numeric_limits<std::uint32_t>::max()));
        Metrics::add_single_writer(m.packets_received, 1);
        Metrics::add_single_writer(m.bytes_captured, captured);

        dissect::DissectedPacket& packet =
            emplace_made(packet_, [&] { return dissect::dissect(link, frame); });
        if (packet.truncated) Metrics::add_single_writer(m.packets_truncated, 1);
        ++frames_seen_;
        packet.frame_no = frames_seen_;
        counters_entry(frame_key(frame)).count_frame(captured, packet.truncated);

        if (agent_filter_ && agent_filter_->matches(packet)) {
            Metrics::add_single_writer(m.packets_filtered, 1);
            return nullptr;
        }
        return &packet;
    }

    using Clock = std::chrono::steady_clock;

    // When the packet emit about to start may wait on the sink: now, to time
    // it as a stall. A sink that can tell when an emit cannot wait spares
    // the two clock readings of every row that only lands in its buffer.
    std::optional<Clock::time_point> stall_clock() const {
        if constexpr (requires(const S& s, const Event& e) {
                          { s.emit_may_wait(e) } -> std::same_as<bool>;
                      }) {
            if (!sink_.emit_may_wait(*pkt_event_)) [[likely]]
                return std::nullopt;
        }
        return Clock::now();
    }

    // The frame bytes the row stores: none unless log_frames, else cut to
    // stored_frame_bytes.
    StoredFrame stored_frame(const dissect::CapturedFrame& frame) const {
        if (!log_frames_) return std::nullopt;
        std::size_t n = frame.data.size();
        if (stored_frame_bytes_) n = std::min<std::size_t>(n, *stored_frame_bytes_);
        return frame.data.first(n);
    }

    Status count_emit(Status emitted) {
        if (!emitted) {
            Metrics::add_single_writer(metrics_->emit_errors, 1);
            return std::unexpected(std::move(emitted.error()).context("emit pkt row"));
        }
        Metrics::add_single_writer(metrics_->packets_emitted, 1);
        return {};
    }

    Status count_stats_emit(Status emitted) {
        if (!emitted) {
            Metrics::add_single_writer(metrics_->emit_errors, 1);
            return std::unexpected(std::move(emitted.error()).context("emit pkt_stats row"));
        }
        Metrics::add_single_writer(metrics_->stats_rows_emitted, 1);
        return {};
    }

    StatsSample take_sample(std::string_view iface, std::int64_t time_ns,
                            std::uint64_t dropped_kernel,
                            std::optional<std::uint64_t> dropped_iface) {
        std::optional<std::uint64_t> dropped_agent;
        if (agent_drops_) dropped_agent = agent_drops_->load(std::memory_order_relaxed);
        return counters_entry(iface).take_sample(iface, time_ns, dropped_kernel, dropped_iface,
                                                 dropped_agent);
    }

    static void log_refused_table(std::string_view event, std::string_view field,
                                  const Error& error) {
        TAVRO_LOG_DEBUG(kCodecLogTarget,
                        fmt::format("add_value_table({}.{}) failed: {}", event, field, error));
    }

    // Kept out of line so that counters_entry's common case stays small.
    [[gnu::noinline]] IfaceCounters& find_entry(std::string_view key) {
        auto it = counters_.find(key);
        if (it == counters_.end()) it = counters_.emplace(std::string(key), IfaceCounters{}).first;
        last_entry_.entry = &*it;
        return it->second;
    }

    // The name is checked first so that a refused name is not reported under
    // the duplicate hint.
    asio::awaitable<Result<Event>> add_event(std::string name,
                                             std::shared_ptr<arrow::Schema> schema)
        requires PacketSink<S>
    {
        if (Status valid = check_event_name(name); !valid)
            co_return std::unexpected(std::move(valid.error()));
        Result<Event> event = co_await sink_.add_event(name, std::move(schema));
        if (!event)
            co_return std::unexpected(std::move(event.error()).context(duplicate_hint(name)));
        co_return event;
    }

    // Adds the time since `start` to the stall totals, whatever the emit's
    // outcome.
    void record_stall(std::string_view key, std::chrono::steady_clock::time_point start) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const std::uint64_t stall = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
        Metrics::add_saturating_single_writer(metrics_->emit_stall_ns, stall);
        counters_entry(key).add_emit_stall(stall);
    }

    std::string prefix_;
    std::optional<std::uint32_t> stored_frame_bytes_;
    bool log_frames_;
    std::optional<std::string> iface_;
    std::optional<AgentFilter> agent_filter_;
    CountersMap counters_;
    // The entry counters_entry found last. Copies and moves start empty, so
    // that a decoder never points into another's map.
    struct EntryCache {
        typename CountersMap::value_type* entry = nullptr;
        EntryCache() = default;
        EntryCache(const EntryCache&) {}
        EntryCache(EntryCache&& other) noexcept { other.entry = nullptr; }
        EntryCache& operator=(const EntryCache&) {
            entry = nullptr;
            return *this;
        }
        EntryCache& operator=(EntryCache&& other) noexcept {
            entry = nullptr;
            other.entry = nullptr;
            return *this;
        }
        ~EntryCache() = default;
    };
    EntryCache last_entry_;
    std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
    std::shared_ptr<const std::atomic<std::uint64_t>> agent_drops_;
    std::uint64_t frames_seen_ = 0;
    // The current frame's packet and row. They live here rather than in
    // push_frame's coroutine frame: Asio recycles frames only up to about
    // 1 KiB, and these two would make every push_frame allocate.
    std::optional<dissect::DissectedPacket> packet_;
    std::optional<PacketRow> row_;
    // Declared before the sink so that the sink is destroyed first: it may
    // release its destination before the events registered on it.
    std::optional<Event> pkt_event_;
    std::optional<Event> stats_event_;
    S sink_;
};

}  // namespace tavro::decode
