#pragma once
// Where a packet decoder puts its events and rows.
//
// Two kinds of sink: a PacketSink, whose every operation is awaitable (the
// helper's sink may wait for room in its channel to the router), and a
// SyncPacketSink, whose operations complete at once (the extension's). A
// PacketSink type S provides:
//   - S::Event, the handle of a registered event;
//   - add_event(name, schema) -> awaitable<Result<Event>>, strict create: a
//     name the destination already has fails;
//   - log_at(event, time_ns, cells) -> awaitable<Status>: one row, its cells
//     in column order after time_ns, an absent cell for a null;
//   - add_value_table(event, field, entries) -> awaitable<Status>.
// It may also provide emit_pkt_row and emit_pkt_stats_row (EmitsPktRow,
// EmitsPktStatsRow below), which must then deliver the same columns, values
// and nulls as packet_row and packet_stats_row. Without them the decoder
// builds the row with those functions before it starts waiting, and waits
// on log_at with its cells.
//
// Arguments passed by reference or as views (the packet handed to
// emit_pkt_row as an rvalue, the cells, the field name, the entries, stored
// frame bytes, the sample's interface name) stay valid until the returned
// awaitable completes, not longer. Taking them by reference keeps a sink's
// coroutine frames small enough for Asio to recycle (about 1 KiB), which
// the per-packet path relies on to allocate nothing.

#include <arrow/type_fwd.h>

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "decode/stats_sample.hpp"
#include "decode/value_tables.hpp"
#include "dissect/dissected_packet.hpp"
#include "trace/cell_value.hpp"

namespace tavro::decode {

template <typename S>
concept PacketSink = requires { typename S::Event; } &&
                     requires(S& sink, typename S::Event& event, std::string name,
                              std::shared_ptr<arrow::Schema> schema, std::int64_t time_ns,
                              std::span<const trace::RowCell> cells, std::string_view field,
                              std::span<const ValueLabel> entries) {
                         {
                             sink.add_event(std::move(name), std::move(schema))
                         } -> std::same_as<asio::awaitable<Result<typename S::Event>>>;
                         {
                             sink.log_at(event, time_ns, cells)
                         } -> std::same_as<asio::awaitable<Status>>;
                         {
                             sink.add_value_table(event, field, entries)
                         } -> std::same_as<asio::awaitable<Status>>;
                     };

// A sink with its own packet emit, which takes the packet over.
template <typename S>
concept EmitsPktRow = requires(S& sink, typename S::Event& event, std::int64_t time_ns,
                               dissect::DissectedPacket packet, StoredFrame stored) {
    {
        sink.emit_pkt_row(event, time_ns, std::move(packet), stored)
    } -> std::same_as<asio::awaitable<Status>>;
};

// A sink with its own stats emit.
template <typename S>
concept EmitsPktStatsRow =
    requires(S& sink, typename S::Event& event, std::int64_t time_ns, StatsSample sample) {
        {
            sink.emit_pkt_stats_row(event, time_ns, sample)
        } -> std::same_as<asio::awaitable<Status>>;
    };

// A sink whose operations complete without waiting (the SDK sink): the
// decoder drives it without coroutines through its *_now operations, which
// behave as the awaitable road does over a PacketSink with both emits.
// flush_now(event) pushes the event's buffered rows on. emit_may_wait(event)
// tells whether the next packet emit on `event` may call out and block (a
// full batch, or a sink without batches), so that only such emits are timed
// as stalls.
template <typename S>
concept SyncPacketSink =
    requires { typename S::Event; } &&
    requires(S& sink, const S& csink, typename S::Event& event, std::string_view name,
             const std::shared_ptr<arrow::Schema>& schema, std::int64_t time_ns,
             const dissect::DissectedPacket& packet, StoredFrame stored, const StatsSample& sample,
             std::span<const ValueLabel> entries) {
        { sink.add_event_now(name, schema) } -> std::same_as<Result<typename S::Event>>;
        { sink.add_value_table_now(event, name, entries) } -> std::same_as<Status>;
        { sink.emit_pkt_row_now(event, time_ns, packet, stored) } -> std::same_as<Status>;
        { sink.emit_pkt_stats_row_now(event, time_ns, sample) } -> std::same_as<Status>;
        { sink.flush_now(event) } -> std::same_as<Status>;
        { csink.emit_may_wait(event) } -> std::same_as<bool>;
    };

}  // namespace tavro::decode
