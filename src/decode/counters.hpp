#pragma once
// A capture's counters, once: name, meaning, owner and the views that show
// each, in the order of the status line. The status line's writer and
// reader, the read loop, the decoder's Metrics, and Python's CaptureStats
// and Metrics (attributes, docs, repr and so the stub) all walk this table,
// so a counter added here reaches each of them and none can fall out of
// step; a member of the sets that no row names does not compile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavro::decode {

// Which set of counters a CounterSet stands for. The status line carries
// every counter; the two Python views show those their flag marks.
enum class CounterView : std::uint8_t { StatusLine, CaptureStats, Metrics };

// The views beside the status line that show a counter.
enum CounterShown : std::uint8_t {
    kStatusLineOnly = 0,
    kInCaptureStats = 1,
    kInMetrics = 2,
};

// Who counts a counter. The status line gathers each from its owner.
enum class CounterOwner : std::uint8_t {
    // The decoder's Metrics: counted by the decoder, or (a flush, a drain)
    // by whoever drives it. Exactly the counters the Metrics view shows.
    Metrics,
    // The helper's read loop.
    ReadLoop,
    // The helper's ledger of the rows on their way to the agent.
    RowLedger,
    // The helper's clock.
    Uptime,
};

// Whether a status line must carry the counter. Those added after the
// protocol's first version read as 0 when an older helper leaves them out.
enum class CounterOnLine : std::uint8_t { Required, ZeroWhenAbsent };

// One value per counter. `View` keeps the sets of different views distinct
// types (Python binds each as its own class); the table below, not the order
// of the members, fixes the order of the status line.
template <typename Value, CounterView View>
struct CounterSet {
    using value_type = Value;
    static constexpr CounterView kView = View;

    Value packets_read{};
    Value bytes_read{};
    Value packets_received{};
    Value packets_emitted{};
    Value packets_filtered{};
    Value packets_truncated{};
    Value kernel_packets{};
    Value kernel_drops{};
    Value decode_stall_ns{};
    Value read_errors{};
    Value kernel_timestamps{};
    Value fallback_timestamps{};
    Value packets_dropped_agent{};
    Value kernel_stats_errors{};
    Value tail_abandoned{};
    Value bytes_captured{};
    Value stats_rows_emitted{};
    Value emit_errors{};
    Value flush_errors{};
    Value drain_abandoned{};
    Value emit_stall_ns{};
    Value uptime_ns{};

    friend bool operator==(const CounterSet&, const CounterSet&) = default;
};

template <typename Set>
struct CounterField {
    std::string_view name;  // a literal, so also a C string
    typename Set::value_type Set::*member;
    std::uint8_t shown;  // CounterShown flags
    CounterOwner owner;
    CounterOnLine on_line;
    std::string_view meaning;  // a literal; the Python attribute's doc
};

inline constexpr std::size_t kCounterCount = 22;

// The counters in status-line order, as members of `Set`.
template <typename Set>
inline constexpr std::array<CounterField<Set>, kCounterCount> kCounterFields = {{
    {"uptime_ns", &Set::uptime_ns, kStatusLineOnly, CounterOwner::Uptime, CounterOnLine::Required,
     "Nanoseconds since the read loop started."},
    {"packets_read", &Set::packets_read, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Packets the read loop pulled out of the kernel."},
    {"bytes_read", &Set::bytes_read, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Sum of on-the-wire packet lengths, not snapped lengths."},
    {"packets_received", &Set::packets_received, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required, "Frames handed to the decoder."},
    {"packets_emitted", &Set::packets_emitted, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required, "Frames that produced a packet row."},
    {"packets_filtered", &Set::packets_filtered, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required, "Frames dropped by the agent self-traffic filter before emit."},
    {"packets_truncated", &Set::packets_truncated, kInCaptureStats | kInMetrics,
     CounterOwner::Metrics, CounterOnLine::Required,
     "Frames whose captured length was below their wire length."},
    {"bytes_captured", &Set::bytes_captured, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required, "Sum of captured bytes across received frames."},
    {"kernel_packets", &Set::kernel_packets, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Cumulative kernel-side received counter."},
    {"kernel_drops", &Set::kernel_drops, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required,
     "Cumulative kernel-side drop counter: frames the kernel dropped before the capture read "
     "them. The emit path blocks rather than drops, so with packets_dropped_agent it is one of "
     "the two places packets are lost."},
    {"packets_dropped_agent", &Set::packets_dropped_agent, kInCaptureStats, CounterOwner::RowLedger,
     CounterOnLine::ZeroWhenAbsent,
     "Packets whose rows no agent took: decoded while no publish stream was open, so that "
     "their rows reached no subscriber, carried by a stream that failed or was refused, and, "
     "at the stop, emitted but delivered by no stream; the second accounted loss point."},
    {"kernel_timestamps", &Set::kernel_timestamps, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Packets that carried a kernel receive timestamp."},
    {"fallback_timestamps", &Set::fallback_timestamps, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required,
     "Packets without a kernel receive timestamp; their rows are dated 0, so non-zero means "
     "packets dated 1970."},
    {"stats_rows_emitted", &Set::stats_rows_emitted, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required, "Stats rows emitted."},
    {"emit_errors", &Set::emit_errors, kInMetrics, CounterOwner::Metrics, CounterOnLine::Required,
     "Sink calls that returned an error."},
    {"flush_errors", &Set::flush_errors, kInMetrics, CounterOwner::Metrics, CounterOnLine::Required,
     "Producer-side packet batch flushes that failed; each may stand for up to 255 lost rows."},
    {"read_errors", &Set::read_errors, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Read errors, excluding EAGAIN and EINTR."},
    {"kernel_stats_errors", &Set::kernel_stats_errors, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::ZeroWhenAbsent,
     "pcap_stats reads that failed; non-zero after a stop means the kernel counters are the "
     "last good reading."},
    {"drain_abandoned", &Set::drain_abandoned, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required,
     "Shutdown drains that hit a hard bound and abandoned the kernel's remaining buffer; counts "
     "drain passes, not packets."},
    {"tail_abandoned", &Set::tail_abandoned, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::ZeroWhenAbsent,
     "1 when the stop failed to confirm that rows still held by the publisher reached the "
     "agent."},
    {"emit_stall_ns", &Set::emit_stall_ns, kInMetrics, CounterOwner::Metrics,
     CounterOnLine::Required,
     "Nanoseconds spent awaiting the sink, the direct measure of downstream backpressure."},
    {"decode_stall_ns", &Set::decode_stall_ns, kInCaptureStats, CounterOwner::ReadLoop,
     CounterOnLine::Required, "Nanoseconds the read loop spent inside the decoder."},
}};

namespace detail {

// Every member of a set is one row's, each row names its own member and
// name, and the Metrics view shows exactly what Metrics owns.
template <typename Set>
constexpr bool counter_table_complete() {
    const auto& t = kCounterFields<Set>;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if ((t[i].owner == CounterOwner::Metrics) != ((t[i].shown & kInMetrics) != 0)) {
            return false;
        }
        for (std::size_t j = i + 1; j < t.size(); ++j) {
            if (t[i].member == t[j].member || t[i].name == t[j].name) return false;
        }
    }
    return sizeof(Set) == kCounterCount * sizeof(typename Set::value_type);
}

}  // namespace detail

static_assert(detail::counter_table_complete<CounterSet<std::uint64_t, CounterView::StatusLine>>(),
              "every counter has one row of kCounterFields, and Metrics owns what it shows");

// Whether the view of `Set` shows the counter.
template <typename Set>
constexpr bool shown(const CounterField<Set>& field) {
    switch (Set::kView) {
        case CounterView::StatusLine:
            return true;
        case CounterView::CaptureStats:
            return (field.shown & kInCaptureStats) != 0;
        case CounterView::Metrics:
            return (field.shown & kInMetrics) != 0;
    }
    return false;
}

namespace detail {

template <typename Value>
std::uint64_t counter_value(const Value& v) {
    if constexpr (requires { v.load(std::memory_order_relaxed); }) {
        return v.load(std::memory_order_relaxed);
    } else {
        return v;
    }
}

}  // namespace detail

// The counters of `from` that `From`'s view shows, written into `to`; an
// atomic counter is read relaxed, so a set of them is not a view of one
// instant.
template <typename To, typename From>
void copy_shown_counters(const From& from, To& to) {
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const CounterField<From>& f = kCounterFields<From>[i];
        if (shown(f)) to.*kCounterFields<To>[i].member = detail::counter_value(from.*f.member);
    }
}

// The counters of `from` that `owner` counts, written into `to`.
template <typename To, typename From>
void copy_owned_counters(CounterOwner owner, const From& from, To& to) {
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const CounterField<From>& f = kCounterFields<From>[i];
        if (f.owner == owner)
            to.*kCounterFields<To>[i].member = detail::counter_value(from.*f.member);
    }
}

// The counters of `from` that `To`'s view shows, as a `To`.
template <typename To, typename From>
To shown_counters(const From& from) {
    To to{};
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const CounterField<To>& f = kCounterFields<To>[i];
        if (shown(f)) to.*f.member = detail::counter_value(from.*kCounterFields<From>[i].member);
    }
    return to;
}

}  // namespace tavro::decode
