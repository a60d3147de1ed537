/*
 * Implements the sink's synchronous operations. Registration checks the column count against the
 * stack row budget, registers the schema, resolves each column except time_ns to an id in schema
 * order and, for the packet event type, probes for the batch road. A packet emit then goes into
 * the event's PacketBatch, sent when full or when the next row does not fit, or through a StackRow
 * filled by RowWriter and handed to evt_log_at; stats rows take the StackRow road. SdkEvent and
 * SdkAbiSink each own one SDK handle, release it on destruction or move-assignment, and leave a
 * null handle behind when moved from.
 */
#include "sdk_sink/sdk_abi_sink.hpp"

#include <arrow/type.h>
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "decode/packet_schema.hpp"
#include "decode/packet_sink.hpp"
#include "sdk_sink/row_writer.hpp"
#include "sdk_sink/sdk_abi_log.hpp"
#include "trace/event_metadata.hpp"

namespace tavro::sdk_sink {

// Checks at compile time that the sink models SyncPacketSink and does not model PacketSink.
static_assert(decode::SyncPacketSink<SdkAbiSink> && !decode::PacketSink<SdkAbiSink>);

namespace {

constexpr std::string_view kTimeColumn = "time_ns";

// Error context names the event and the number of cells written, not the schema's column count.
Status log_row(const SdkEvent& event, std::int64_t time_ns, const StackRow& row) {
    AbiResult<void> logged = evt_log_at(event.handle(), time_ns, row.cells, row.count);
    if (!logged) {
        return std::unexpected(logged.error().to_error().context(
            fmt::format("evt.log_at('{}', {} cols)", event.name(), row.count)));
    }
    return {};
}

}  // namespace

SdkEvent::SdkEvent(SdkEvent&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, AbiHandle{})),
      field_ids_(std::move(other.field_ids_)),
      batch_(std::move(other.batch_)) {}

SdkEvent& SdkEvent::operator=(SdkEvent&& other) noexcept {
    // The self-check keeps the event from releasing a handle it would then keep; otherwise the old
    // handle is released before the new one is taken.
    if (this != &other) {
        if (handle_.handle != nullptr) evt_release(handle_);
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, AbiHandle{});
        field_ids_ = std::move(other.field_ids_);
        batch_ = std::move(other.batch_);
    }
    return *this;
}

SdkEvent::~SdkEvent() {
    if (handle_.handle != nullptr) evt_release(handle_);
}

Result<SdkAbiSink> SdkAbiSink::acquire_source(SdkAbiLocator locate, void* py_source) {
    AbiResult<AbiHandle> source = src_handle_from_py(locate, py_source);
    if (!source) return failf("acquire source handle: {}", source.error().display());
    return SdkAbiSink(*source);
}

SdkAbiSink& SdkAbiSink::operator=(SdkAbiSink&& other) noexcept {
    if (this != &other) {
        if (source_.handle != nullptr) src_release(source_);
        source_ = std::exchange(other.source_, AbiHandle{});
    }
    return *this;
}

SdkAbiSink::~SdkAbiSink() {
    if (source_.handle != nullptr) src_release(source_);
}

Result<SdkEvent> SdkAbiSink::add_event_now(std::string_view name,
                                           const std::shared_ptr<arrow::Schema>& schema) {
    // time_ns is not counted because it travels as evt_log_at's time argument, not as a cell: a
    // 32-field schema with time_ns needs 31 of the 48 cells. The check runs before evt_add_event,
    // so an oversized schema is never registered.
    std::size_t emittable = 0;
    for (const auto& field : schema->fields()) {
        if (field->name() != kTimeColumn) ++emittable;
    }
    if (emittable > kStackRowBudget) {
        return failf("event '{}' has {} emittable columns, over the {}-column stack row budget",
                     name, emittable, kStackRowBudget);
    }

    AbiResult<AbiHandle> added = evt_add_event(source_, name, *schema);
    if (!added) return failf("add_event('{}'): {}", name, added.error().display());
    const AbiHandle handle = *added;
    // Every failure below releases the new handle.
    struct ReleaseUnlessKept {
        AbiHandle handle;
        bool kept = false;
        ~ReleaseUnlessKept() {
            if (!kept) evt_release(handle);
        }
    } guard{handle};

    // Ids follow schema order without time_ns, the order in which fill_packet_row and
    // fill_stats_row visit the columns.
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    ids->reserve(emittable);
    for (const auto& field : schema->fields()) {
        if (field->name() == kTimeColumn) continue;
        AbiResult<std::uint32_t> id = evt_resolve_field(handle, field->name());
        if (!id) return failf("resolve_field('{}'): {}", field->name(), id.error().display());
        ids->push_back(*id);
    }

    const std::optional<std::string> event_type = trace::event_type_of(*schema);
    std::unique_ptr<PacketBatch> batch;
    // Only a schema whose event type metadata names the packet event is probed; a failed probe
    // fails the registration, and a null batch leaves the event row-by-row.
    if (event_type == decode::kPacketEventType) {
        Result<std::unique_ptr<PacketBatch>> probed = probe_log_batch(handle, *schema);
        if (!probed) return std::unexpected(std::move(probed.error()));
        batch = std::move(*probed);
    }

    const std::size_t columns = ids->size();
    const bool batched = batch != nullptr;
    TAVRO_LOG_DEBUG(kSdkAbiSinkLogTarget, "registered event over the SDK ABI",
                    log::field("event", name), log::field("columns", columns),
                    log::field("batched", batched),
                    log::field("event_type", event_type ? *event_type : std::string("none")));
    guard.kept = true;
    return SdkEvent(std::string(name), handle, std::move(ids), std::move(batch));
}

Status SdkAbiSink::add_value_table_now(SdkEvent& event, std::string_view field,
                                       std::span<const decode::ValueLabel> entries) {
    AbiResult<void> added = evt_add_value_table(event.handle(), field, entries);
    if (!added)
        return std::unexpected(
            added.error().to_error().context(fmt::format("evt.add_value_table('{}')", field)));
    return {};
}

Status SdkAbiSink::emit_pkt_row_now(SdkEvent& event, std::int64_t time_ns,
                                    const dissect::DissectedPacket& packet,
                                    decode::StoredFrame stored) {
    if (PacketBatch* batch = event.batch()) {
        if (!batch->append_packet(time_ns, packet, stored)) [[unlikely]] {
            // The rows before it go out first; a row too large even for a
            // batch of its own is refused.
            TAVRO_TRY(log_pending(event.name(), event.handle(), batch));
            // The retry runs against the batch just emptied; a second refusal drops this row with
            // an error while the earlier rows are already sent.
            if (!batch->append_packet(time_ns, packet, stored)) {
                return failf(
                    "emit('{}'): row too large for one Arrow batch: a text or bytes column holds "
                    "at most {} bytes (interface name {} bytes, frame {} bytes)",
                    event.name(), batch->byte_limit(), packet.iface ? packet.iface->size() : 0,
                    stored ? stored->size() : 0);
            }
        }
        // Sending as soon as kRows rows are pending keeps a batch from ever holding more than
        // kRows rows between calls, which emit_may_wait relies on to predict the SDK call.
        if (batch->pending() >= PacketBatch::kRows)
            return log_pending(event.name(), event.handle(), batch);
        return {};
    }
    // The row lives on this stack frame and its text and byte cells point into `packet` and
    // `stored`, so it must be logged before returning.
    StackRow row;
    RowWriter writer(event.field_ids(), event.name(), row, decode::kPacketRowWidth);
    TAVRO_TRY(fill_packet_row(writer, packet, stored));
    return log_row(event, time_ns, row);
}

Status SdkAbiSink::emit_pkt_stats_row_now(SdkEvent& event, std::int64_t time_ns,
                                          const decode::StatsSample& sample) {
    StackRow row;
    RowWriter writer(event.field_ids(), event.name(), row, decode::kPacketStatsRowWidth);
    TAVRO_TRY(fill_stats_row(writer, sample));
    return log_row(event, time_ns, row);
}

Status SdkAbiSink::flush_now(SdkEvent& event) {
    // Pending batch rows are sent first so the flush covers them; if the table has no flush slot,
    // those rows are already out when the SlotUnavailable error is returned.
    TAVRO_TRY(log_pending(event.name(), event.handle(), event.batch()));
    AbiResult<void> flushed = evt_flush(event.handle());
    if (!flushed)
        return std::unexpected(
            flushed.error().to_error().context(fmt::format("evt.flush('{}')", event.name())));
    return {};
}

}  // namespace tavro::sdk_sink
