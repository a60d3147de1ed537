#pragma once
// Where a packet decoder puts its events and rows.
//
// Every operation is awaitable: the helper's sink may wait for room in its
// channel to the router, while the extension's completes at once. A sink
// type S provides:
//   - S::Event, the handle of a registered event;
//   - add_event(name, schema) -> awaitable<Result<Event>>, strict create: a
//     name the destination already has fails;
//   - log_at(event, time_ns, cells) -> awaitable<Status>, for a PacketRow
//     and for a PacketStatsRow (the cells are taken over);
//   - add_value_table(event, field, entries) -> awaitable<Status>.
// emit_pkt_row and emit_pkt_stats_row are provided below on top of log_at;
// a sink may define its own with the same signature (and must then deliver
// the same columns, values and nulls).
//
// Arguments that are views (the field name, the entries, stored frame
// bytes, the sample's interface name) stay valid until the returned
// awaitable completes, not longer.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/type_fwd.h>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "decode/dissected_packet.hpp"
#include "decode/packet_row.hpp"
#include "decode/stats_sample.hpp"
#include "decode/value_tables.hpp"

namespace tavro::decode {

template <typename S>
concept PacketSink =
    requires { typename S::Event; } &&
    requires(S& sink, typename S::Event& event, std::string name, std::shared_ptr<arrow::Schema> schema,
             std::int64_t time_ns, PacketRow packet_cells, PacketStatsRow stats_cells, std::string_view field,
             std::span<const ValueLabel> entries) {
        { sink.add_event(std::move(name), std::move(schema)) } -> std::same_as<asio::awaitable<Result<typename S::Event>>>;
        { sink.log_at(event, time_ns, std::move(packet_cells)) } -> std::same_as<asio::awaitable<Status>>;
        { sink.log_at(event, time_ns, std::move(stats_cells)) } -> std::same_as<asio::awaitable<Status>>;
        { sink.add_value_table(event, field, entries) } -> std::same_as<asio::awaitable<Status>>;
    };

// A sink that replaces the provided packet emit.
template <typename S>
concept EmitsPktRow = requires(S& sink, typename S::Event& event, std::int64_t time_ns, DissectedPacket packet,
                               StoredFrame stored) {
    { sink.emit_pkt_row(event, time_ns, std::move(packet), stored) } -> std::same_as<asio::awaitable<Status>>;
};

// A sink that replaces the provided stats emit.
template <typename S>
concept EmitsPktStatsRow = requires(S& sink, typename S::Event& event, std::int64_t time_ns, StatsSample sample) {
    { sink.emit_pkt_stats_row(event, time_ns, sample) } -> std::same_as<asio::awaitable<Status>>;
};

// A sink that can push an event's buffered rows on.
template <typename S>
concept FlushingSink = requires(S& sink, typename S::Event& event) {
    { sink.flush(event) } -> std::same_as<asio::awaitable<Status>>;
};

// Emits one packet row. Unless the sink replaces it, the row is built now,
// before the returned awaitable starts, so awaiting it measures only the
// sink's own wait.
template <PacketSink S>
asio::awaitable<Status> emit_pkt_row(S& sink, typename S::Event& event, std::int64_t time_ns, DissectedPacket&& packet,
                                     StoredFrame stored) {
    if constexpr (EmitsPktRow<S>) {
        return sink.emit_pkt_row(event, time_ns, std::move(packet), stored);
    } else {
        return sink.log_at(event, time_ns, packet_row(std::move(packet), stored));
    }
}

// Emits one stats row, built now in the same way.
template <PacketSink S>
asio::awaitable<Status> emit_pkt_stats_row(S& sink, typename S::Event& event, std::int64_t time_ns,
                                           const StatsSample& sample) {
    if constexpr (EmitsPktStatsRow<S>) {
        return sink.emit_pkt_stats_row(event, time_ns, sample);
    } else {
        return sink.log_at(event, time_ns, packet_stats_row(sample));
    }
}

}  // namespace tavro::decode
