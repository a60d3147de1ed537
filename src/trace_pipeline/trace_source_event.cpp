#include "trace_pipeline/trace_source_event.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "trace/trace_event_batch.hpp"

namespace tavro::trace {

namespace {

constexpr std::string_view kTarget = "tavro_trace::source";

std::uint32_t batch_rows(const IpcMessageWithId& message) {
    const auto* batch = std::get_if<TraceEventBatch>(&message.msg);
    return batch ? batch->num_rows : 0;
}

}  // namespace

TraceSourceEvent::TraceSourceEvent(std::string source_name, Uuid segment_id, std::string name,
                                   std::vector<TraceEventFieldMetadata> fields,
                                   async::Sender<IpcMessageWithId> sender,
                                   std::shared_ptr<arrow::Schema> schema,
                                   ColumnarEventBuffer buffer)
    : source_name_(std::move(source_name)),
      segment_id_(segment_id),
      name_(std::move(name)),
      fields_(std::move(fields)),
      sender_(std::move(sender)),
      schema_(std::move(schema)),
      index_(FieldIndex::create(fields_)),
      buffer_(std::move(buffer)) {}

TraceSourceEvent::~TraceSourceEvent() {
    if (buffer_.empty()) return;
    auto finished = buffer_.finish_batch();
    if (!finished) {
        TAVRO_LOG_DEBUG(kTarget, fmt::format("Drop: buffer flush failed: {}", finished.error()),
                        log::field("source", source_name_), log::field("event", name_));
        return;
    }
    auto batch = TraceEventBatch::from_record_batch(name_, *finished->batch, finished->sorted);
    if (!batch) {
        TAVRO_LOG_DEBUG(kTarget,
                        fmt::format("Drop: failed to encode RecordBatch: {}", batch.error()),
                        log::field("source", source_name_), log::field("event", name_));
        return;
    }
    auto offered = sender_.try_send(IpcMessageWithId{segment_id_, source_name_, std::move(*batch)});
    if (!offered && offered.error() == async::TrySendError::Full) {
        TAVRO_LOG_WARN(kTarget,
                       "TraceSourceEvent dropped with backlogged buffer; call "
                       "TraceNamespace::drain() before drop "
                       "for at-least-once delivery",
                       log::field("source", source_name_), log::field("event", name_));
    }
}

std::optional<TraceSourceEvent::ResolvedField> TraceSourceEvent::resolve_field(
    std::string_view name) const {
    const auto position = index_.position(name);
    if (!position) return std::nullopt;
    return ResolvedField{*position, &fields_[*position]};
}

Result<std::optional<IpcMessageWithId>> TraceSourceEvent::append_indexed_to_buffer(
    std::int64_t time_ns, std::span<const RowCell> cells) {
    std::lock_guard lock(buffer_mutex_);
    if (!buffer_.append(time_ns, cells, ColumnarEventBuffer::Clock::now())) return std::nullopt;
    return drain_buffer_locked(buffer_);
}

asio::awaitable<Status> TraceSourceEvent::log_indexed(std::int64_t time_ns,
                                                      std::span<const RowCell> cells) {
    TAVRO_CO_ASSIGN_OR_RETURN(auto ready, append_indexed_to_buffer(time_ns, cells));
    if (!ready) co_return Status{};
    co_return co_await send_batch(std::move(*ready));
}

asio::awaitable<Status> TraceSourceEvent::send_batch(IpcMessageWithId message) {
    const std::uint32_t rows = batch_rows(message);
    auto sent = co_await sender_.send(std::move(message));
    if (!sent)
        co_return std::unexpected(
            async::to_error(sent.error())
                .context(fmt::format("send event '{}' ({} rows)", name_, rows)));
    co_return Status{};
}

Result<std::optional<IpcMessageWithId>> TraceSourceEvent::take_buffer_payload() {
    std::lock_guard lock(buffer_mutex_);
    return drain_buffer_locked(buffer_);
}

asio::awaitable<Status> TraceSourceEvent::flush() {
    TAVRO_CO_ASSIGN_OR_RETURN(auto payload, take_buffer_payload());
    if (!payload) co_return Status{};
    co_return co_await send_batch(std::move(*payload));
}

Result<std::optional<IpcMessageWithId>> TraceSourceEvent::drain_buffer_locked(
    ColumnarEventBuffer& buffer) const {
    if (buffer.empty()) return std::nullopt;
    TAVRO_ASSIGN_OR_RETURN(auto finished, buffer.finish_batch());
    auto batch = TraceEventBatch::from_record_batch(name_, *finished.batch, finished.sorted);
    if (!batch)
        return std::unexpected(
            std::move(batch.error()).context("Failed to encode RecordBatch to IPC"));
    return IpcMessageWithId{segment_id_, source_name_, std::move(*batch)};
}

}  // namespace tavro::trace
