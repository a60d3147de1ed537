/*
 * Gathers the rows of one trace event in a columnar buffer and sends them as Arrow IPC batch
 * messages on the router channel. A shared byte budget can meter those sends. Rows enter through
 * append_indexed_to_buffer, which hands back a batch once append reports the buffer is due.
 * send_batch queues that batch behind earlier kept batches, and send_kept drains the deque in
 * order, putting a batch back at the front when its wait is cut short. Outside the constructor and
 * destructor, buffer_ and kept_ are touched only under buffer_mutex_, which is released before
 * every co_await, and each change is mirrored into atomic hints that append_may_send reads without
 * the lock.
 */
#include "trace_pipeline/trace_source_event.hpp"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "trace/trace_event_batch.hpp"

namespace tavro::trace_pipeline {

namespace {

constexpr std::string_view kTarget = "tavro_trace::source";

// Rows reported in the closed-channel error; zero for a message that holds no TraceEventBatch.
std::uint32_t batch_rows(const trace::IpcMessageWithId& message) {
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    return batch ? batch->num_rows : 0;
}

// What a batch weighs against the budget: the memory its Arrow bytes take.
std::size_t batch_bytes(const trace::IpcMessageWithId& message) {
    const auto* batch = std::get_if<trace::TraceEventBatch>(&message.msg);
    // Non-batch messages and batches without an Arrow buffer weigh zero bytes.
    if (batch == nullptr || !batch->arrow_ipc) return 0;
    return static_cast<std::size_t>(batch->arrow_ipc->capacity());
}

}  // namespace

// Members initialize in declaration order, so fields_ already holds the moved vector when index_
// is built from it; building the index from the parameter would read a moved-from vector.
TraceSourceEvent::TraceSourceEvent(std::string source_name, trace::Uuid segment_id,
                                   std::string name,
                                   std::vector<trace::TraceEventFieldMetadata> fields,
                                   async::Sender<trace::IpcMessageWithId> sender,
                                   std::shared_ptr<arrow::Schema> schema,
                                   ColumnarEventBuffer buffer,
                                   std::shared_ptr<async::ByteBudget> budget)
    : source_name_(std::move(source_name)),
      segment_id_(segment_id),
      name_(std::move(name)),
      fields_(std::move(fields)),
      sender_(std::move(sender)),
      schema_(std::move(schema)),
      index_(trace::FieldIndex::create(fields_)),
      budget_(std::move(budget)),
      buffer_(std::move(buffer)) {}

// Nothing here waits: kept batches are offered first, in order, then the buffered rows as one last
// batch, each through try_send.
TraceSourceEvent::~TraceSourceEvent() {
    // Offers one batch without waiting; false once the channel is full.
    const auto offer = [this](trace::IpcMessageWithId message) {
        auto offered = sender_.try_send(std::move(message));
        // A closed channel counts as offered, so the loop goes on without a warning; only a full
        // channel logs and stops further offers, and the later batches are destroyed with the
        // object.
        if (offered || offered.error() != async::TrySendError::Full) return true;
        TAVRO_LOG_WARN(kTarget,
                       "TraceSourceEvent dropped with backlogged buffer; call "
                       "TraceNamespace::drain() before drop "
                       "for at-least-once delivery",
                       log::field("source", source_name_), log::field("event", name_));
        return false;
    };
    for (auto& kept : kept_) {
        // Stopping at the first refusal means nothing after a refused batch is offered, so the
        // batches that did go out stay in order.
        if (!offer(std::move(kept))) return;
    }
    if (buffer_.empty()) return;
    auto batch = buffer_.finish_batch(name_);
    // A failed encode here has no caller to report to, so it is only logged at debug level and the
    // buffered rows are lost.
    if (!batch) {
        TAVRO_LOG_DEBUG(
            kTarget,
            batch.error().encoding
                ? fmt::format("Drop: failed to encode RecordBatch: {}", batch.error().error)
                : fmt::format("Drop: buffer flush failed: {}", batch.error().error),
            log::field("source", source_name_), log::field("event", name_));
        return;
    }
    // The result is not needed: a refusal was already logged inside offer.
    offer(trace::IpcMessageWithId{segment_id_, source_name_, std::move(*batch)});
}

// The pointer points into fields_, which is const, so it stays valid for the life of this object.
std::optional<TraceSourceEvent::ResolvedField> TraceSourceEvent::resolve_field(
    std::string_view name) const {
    const auto position = index_.position(name);
    if (!position) return std::nullopt;
    return ResolvedField{*position, &fields_[*position]};
}

Result<std::optional<trace::IpcMessageWithId>> TraceSourceEvent::append_indexed_to_buffer(
    std::int64_t time_ns, std::span<const trace::RowCell> cells,
    std::optional<Clock::time_point> now) {
    std::lock_guard lock(buffer_mutex_);
    // One clock reading dates the row and, for the first row of a batch, also seeds
    // first_row_hint_.
    const Clock::time_point at = now ? *now : Clock::now();
    // Only a row entering an empty buffer sets the hint, so it holds the instant the current batch
    // began; append_may_send rebuilds a time_point from this count.
    if (buffer_.empty())
        first_row_hint_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    // The batch is taken only when append reports the buffer is due, and still under the lock.
    const bool full = buffer_.append(time_ns, cells, at);
    auto payload =
        full ? batch_of_buffer_locked(buffer_) : Result<std::optional<trace::IpcMessageWithId>>();
    // Refreshed after any batch was taken, so rows_hint_ reflects the buffer as it is left.
    update_hints();
    return payload;
}

void TraceSourceEvent::update_hints() {
    rows_hint_.store(buffer_.rows(), std::memory_order_relaxed);
    kept_hint_.store(!kept_.empty(), std::memory_order_relaxed);
}

bool TraceSourceEvent::append_may_send(Clock::time_point now) const {
    // Kept batches mean the next send goes through send_kept, which may wait.
    if (kept_hint_.load(std::memory_order_relaxed)) return true;
    const std::size_t rows = rows_hint_.load(std::memory_order_relaxed);
    // rows + 1 counts the row about to be appended: with rows at kMaxRows - 1, this append fills
    // the buffer.
    if (rows + 1 >= ColumnarEventBuffer::kMaxRows) return true;
    // With an empty buffer first_row_hint_ may be stale, so the age test is skipped.
    if (rows == 0) return false;
    const Clock::time_point first{Clock::duration(first_row_hint_.load(std::memory_order_relaxed))};
    // For example, a first row dated t and a `now` of t + kMaxAge already count as aged.
    return now - first >= ColumnarEventBuffer::kMaxAge;
}

asio::awaitable<Status> TraceSourceEvent::log_indexed(std::int64_t time_ns,
                                                      std::span<const trace::RowCell> cells,
                                                      const async::CancellationToken* stop,
                                                      std::optional<Clock::time_point> now) {
    // A failed append or encode is returned before anything is sent.
    TAVRO_CO_ASSIGN_OR_RETURN(auto ready, append_indexed_to_buffer(time_ns, cells, now));
    if (!ready) co_return Status{};
    co_return co_await send_batch(std::move(*ready), stop);
}

asio::awaitable<Status> TraceSourceEvent::send_batch(trace::IpcMessageWithId message,
                                                     const async::CancellationToken* stop) {
    {
        std::lock_guard lock(buffer_mutex_);
        // Behind the batches kept before it, so that rows leave in order.
        kept_.push_back(std::move(message));
        update_hints();
    }
    // send_kept drains the whole deque, so this call may also send batches kept by other callers.
    co_return co_await send_kept(stop);
}

asio::awaitable<Status> TraceSourceEvent::send_kept(const async::CancellationToken* stop) {
    for (;;) {
        // The message is moved out under the lock, and the lock is released before any co_await,
        // since a std::mutex must not be held across a suspension.
        std::optional<trace::IpcMessageWithId> next;
        {
            std::lock_guard lock(buffer_mutex_);
            if (kept_.empty()) co_return Status{};
            next.emplace(std::move(kept_.front()));
            kept_.pop_front();
            update_hints();
        }
        // Read now because next is moved into send_until below.
        const std::uint32_t rows = batch_rows(*next);
        // A batch put back after a cut send keeps its claim, so a retry does not claim its bytes
        // twice.
        if (budget_ && !next->claim) {
            next->claim = co_await budget_->claim(batch_bytes(*next), stop);
            if (!next->claim) {
                // Cut by the stop: kept, as a send cut short.
                std::lock_guard lock(buffer_mutex_);
                kept_.push_front(std::move(*next));
                update_hints();
                co_return Status{};
            }
        }
        auto sent = co_await sender_.send_until(std::move(*next), stop);
        if (sent) continue;
        // A closed channel ends with an error and this batch is dropped; later kept batches stay
        // in kept_.
        if (sent.error().error == async::SendError::Closed) {
            co_return std::unexpected(
                async::to_error(async::SendError::Closed)
                    .context(fmt::format("send event '{}' ({} rows)", name_, rows)));
        }
        // Any other failure hands the message back in the error; it returns to the front so rows
        // keep their order, and the send counts as done.
        std::lock_guard lock(buffer_mutex_);
        kept_.push_front(std::move(sent.error().value));
        update_hints();
        co_return Status{};
    }
}

Result<std::optional<trace::IpcMessageWithId>> TraceSourceEvent::take_buffer_payload() {
    std::lock_guard lock(buffer_mutex_);
    auto payload = batch_of_buffer_locked(buffer_);
    update_hints();
    return payload;
}

asio::awaitable<Status> TraceSourceEvent::flush(const async::CancellationToken* stop) {
    // A failure to build the batch returns before the kept batches are tried.
    TAVRO_CO_ASSIGN_OR_RETURN(auto payload, take_buffer_payload());
    if (payload) {
        // Marks only the batch made from the buffered rows; kept batches keep their own flag.
        payload->flushed = true;
        co_return co_await send_batch(std::move(*payload), stop);
    }
    // With nothing buffered, flush still sends what earlier sends left kept.
    co_return co_await send_kept(stop);
}

std::size_t TraceSourceEvent::kept_batches() const {
    std::lock_guard lock(buffer_mutex_);
    return kept_.size();
}

Result<std::optional<trace::IpcMessageWithId>> TraceSourceEvent::batch_of_buffer_locked(
    ColumnarEventBuffer& buffer) const {
    // An empty buffer gives no message and no error.
    if (buffer.empty()) return std::nullopt;
    auto batch = buffer.finish_batch(name_);
    if (!batch) {
        ColumnarEventBuffer::Failure& failed = batch.error();
        // Only encoding failures get extra context; other failures pass through unchanged.
        if (failed.encoding)
            return std::unexpected(
                std::move(failed.error).context("Failed to encode RecordBatch to IPC"));
        return std::unexpected(std::move(failed.error));
    }
    return trace::IpcMessageWithId{segment_id_, source_name_, std::move(*batch)};
}

}  // namespace tavro::trace_pipeline
