/*
 * Implements a trace source: building it with a new segment id and announcing its start,
 * registering events and value tables, flushing every event, and closing the segment when it is
 * destroyed. Every message goes through send_message, which tags it with the segment id and source
 * name. events_ and registering_ are guarded by events_mutex_. All events of one source share the
 * single byte budget created with it.
 */
#include "trace_pipeline/trace_source.hpp"

#include <fmt/format.h>

#include "async/join_all.hpp"
#include "base/log.hpp"
#include "trace/coerce.hpp"
#include "trace/event_fields.hpp"
#include "trace/time_ns.hpp"
#include "trace/trace_name.hpp"
#include "trace_pipeline/trace_namespace.hpp"
#include "trace_pipeline/trace_router.hpp"

namespace tavro::trace_pipeline {

namespace {

// The log target of every log call in this file.
constexpr std::string_view kTarget = "tavro_trace::source";

// A separate coroutine per event gives join_all independent awaitables; the shared_ptr taken by
// value keeps each event alive until its flush ends.
asio::awaitable<Status> flush_event(std::shared_ptr<TraceSourceEvent> event,
                                    const async::CancellationToken* stop) {
    co_return co_await event->flush(stop);
}

}  // namespace

// GCC12-WORKAROUND: out of the coroutine, since g++ 12 misreads a buffer held in its frame as a
// mismatched allocation.
Result<std::shared_ptr<TraceSourceEvent>> TraceSource::make_event(
    const std::string& name, const std::vector<trace::TraceEventFieldMetadata>& fields) const {
    // A buffer that cannot be built returns its error before any event exists or any message is
    // sent.
    auto schema = trace::build_event_arrow_schema(fields);
    TAVRO_ASSIGN_OR_RETURN(auto buffer, ColumnarEventBuffer::create(fields, schema));
    // Every event gets the same budget_, so all events of this source draw on one kHeldBytes pool.
    return std::make_shared<TraceSourceEvent>(name_, segment_id_, name, fields, sender_,
                                              std::move(schema), std::move(buffer), budget_);
}

TraceSource::TraceSource(Private, std::string name, trace::Uuid segment_id,
                         async::Sender<trace::IpcMessageWithId> sender)
    : name_(std::move(name)),
      segment_id_(segment_id),
      sender_(std::move(sender)),
      budget_(std::make_shared<async::ByteBudget>(kHeldBytes)) {}

Result<std::shared_ptr<TraceSource>> TraceSource::build(
    std::string name, async::Sender<trace::IpcMessageWithId> sender) {
    // An invalid name fails before a segment id is drawn or anything is sent.
    if (auto valid = trace::check_trace_name(trace::NameKind::Source, name); !valid)
        return std::unexpected(std::move(valid.error()));
    auto source = std::make_shared<TraceSource>(Private{}, std::move(name), trace::Uuid::now_v7(),
                                                std::move(sender));
    TAVRO_LOG_DEBUG(kTarget, "TraceSource::new", log::field("id", source->segment_id_),
                    log::field("source_name", source->name_));
    return source;
}

Result<std::shared_ptr<TraceSource>> TraceSource::build_in_namespace(
    std::string name, const std::shared_ptr<TraceNamespace>& ns) {
    return build(std::move(name), ns->router()->message_sender());
}

asio::awaitable<Result<std::shared_ptr<TraceSource>>> TraceSource::new_with_namespace_async(
    std::string name, std::shared_ptr<TraceNamespace> ns) {
    TAVRO_CO_ASSIGN_OR_RETURN(auto source, build_in_namespace(std::move(name), ns));
    // GCC12-WORKAROUND: messages are built apart from the co_await, since
    // g++ 12 destroys an aggregate temporary in a co_await operand twice.
    trace::IpcMessage start = trace::TraceSegmentStart{trace::now_time_ns(), source->name()};
    // A failed start is only logged; the source is still registered and returned.
    if (auto started = co_await source->send_message(std::move(start)); !started) {
        TAVRO_LOG_ERROR(kTarget,
                        fmt::format("Error emitting trace segment start: {}", started.error()));
    }
    ns->register_source(source);
    co_return source;
}

TraceSource::~TraceSource() {
    {
        // The map is swapped out under the lock and destroyed outside it, so the events'
        // destructors run without events_mutex_ held.
        std::map<std::string, std::shared_ptr<TraceSourceEvent>, std::less<>> events;
        {
            std::unique_lock lock(events_mutex_);
            events.swap(events_);
        }
        // Events held nowhere else go now, offering their last rows before
        // the segment end.
    }
    // A destructor cannot wait, so the end is only offered. Only a full channel is logged; any
    // other failure passes silently.
    auto offered = sender_.try_send(
        trace::IpcMessageWithId{segment_id_, name_, trace::TraceSegmentEnd{trace::now_time_ns()}});
    if (!offered && offered.error() == async::TrySendError::Full) {
        TAVRO_LOG_WARN(
            kTarget,
            "TraceSource dropped while router channel was full; SegmentEnd not delivered. Call "
            "TraceNamespace::drain() before drop for at-least-once delivery.",
            log::field("source", name_));
    }
}

Result<std::shared_ptr<TraceSourceEvent>> TraceSource::get_event(std::string_view name) const {
    std::shared_lock lock(events_mutex_);
    const auto it = events_.find(name);
    if (it == events_.end()) return fail("Event not found");
    return it->second;
}

asio::awaitable<Result<std::shared_ptr<TraceSourceEvent>>> TraceSource::add_event(
    std::string name, std::vector<trace::TraceEventFieldMetadata> fields,
    std::optional<std::string> event_type) {
    // Holding self keeps the source alive across every suspension below.
    const auto self = shared_from_this();
    TAVRO_CO_TRY(trace::check_trace_name(trace::NameKind::Event, name));
    {
        std::unique_lock lock(events_mutex_);
        // A name already registered or still being registered both count as taken.
        if (events_.contains(name) || registering_.contains(name))
            co_return failf("Event={} already exists", name);
        registering_.insert(name);
    }
    // Releases the reservation however the registration ends.
    struct Reservation {
        TraceSource& source;
        const std::string& name;
        // Runs on every exit: a bad field name, a buffer failure, a failed schema send, or
        // success. On success it runs after the emplace below, so the name is in events_ before it
        // leaves registering_ and no duplicate can slip into the gap.
        ~Reservation() {
            std::unique_lock lock(source.events_mutex_);
            source.registering_.erase(name);
        }
    } reservation{*this, name};

    TAVRO_CO_TRY(trace::validate_field_names(fields));
    TAVRO_CO_ASSIGN_OR_RETURN(auto event, make_event(name, fields));

    // The schema is queued before the event exists for anyone; an event
    // whose schema could not be sent is discarded.
    trace::IpcMessage schema_message =
        trace::TraceEventSchema{name, std::move(fields), std::move(event_type)};
    // If the schema cannot be sent, the event is discarded and the reservation frees the name, so
    // a later attempt can succeed.
    TAVRO_CO_TRY(co_await send_message(std::move(schema_message)));
    {
        std::unique_lock lock(events_mutex_);
        events_.emplace(name, event);
    }
    co_return event;
}

Result<trace::ValueTable> TraceSource::normalize_value_table_keys(
    std::string_view event_name, std::string_view field_name,
    const std::vector<std::pair<std::int64_t, std::string>>& entries) const {
    auto event = get_event(event_name);
    if (!event) {
        return std::unexpected(
            std::move(event.error())
                .context(fmt::format("value table for unregistered event '{}'", event_name)));
    }
    const auto field = (*event)->resolve_field(field_name);
    if (!field) return failf("Field '{}' not found in event '{}'", field_name, event_name);
    const trace::DataType type = field->metadata->data_type;
    // Timestamp fields are refused before any key is typed.
    if (type == trace::DataType::TimestampNs) {
        return failf("value table for '{}.{}': a timestamp field cannot be keyed", event_name,
                     field_name);
    }

    trace::ValueTable table;
    for (const auto& [key, label] : entries) {
        // Each key is typed to the field's data type; the first key that fails aborts with no
        // table built.
        auto typed = trace::type_value_table_key(trace::CellValue::int64(key), type);
        if (!typed) {
            return std::unexpected(
                std::move(typed.error())
                    .context(fmt::format("value table key for '{}'", field_name)));
        }
        // try_emplace keeps the first label: entries (3,"a") then (3,"b") give a table where 3
        // maps to "a".
        const auto [it, inserted] = table.try_emplace(std::move(*typed), label);
        if (!inserted) {
            TAVRO_LOG_WARN(kTarget,
                           "two value table keys narrow onto one value; the first one wins",
                           log::field("event", event_name), log::field("field", field_name),
                           log::field("key", key), log::field("kept", it->second),
                           log::field("dropped", label));
        }
    }
    return table;
}

asio::awaitable<Status> TraceSource::add_value_table(
    std::string event_name, std::string field_name,
    std::vector<std::pair<std::int64_t, std::string>> entries) {
    const auto self = shared_from_this();
    // The name check's own error is returned unchanged.
    if (auto valid = trace::check_trace_name(trace::NameKind::ValueTable, event_name); !valid)
        co_return valid;
    TAVRO_CO_ASSIGN_OR_RETURN(auto table,
                              normalize_value_table_keys(event_name, field_name, entries));
    trace::IpcMessage message = trace::TraceEventFieldNamedValues{
        std::move(event_name), std::move(field_name), std::move(table)};
    co_return co_await send_message(std::move(message));
}

asio::awaitable<Status> TraceSource::send_message(trace::IpcMessage message) {
    trace::IpcMessageWithId wrapped{segment_id_, name_, std::move(message)};
    // Waits for room in the router channel; a channel error is converted to the pipeline's error
    // type.
    auto sent = co_await sender_.send(std::move(wrapped));
    if (!sent) co_return std::unexpected(async::to_error(sent.error()));
    co_return Status{};
}

std::vector<std::shared_ptr<TraceSourceEvent>> TraceSource::events_snapshot() const {
    // The pointers are copied under a shared lock, so flushing runs with no lock held, and events
    // added afterwards are not part of this flush.
    std::shared_lock lock(events_mutex_);
    std::vector<std::shared_ptr<TraceSourceEvent>> out;
    out.reserve(events_.size());
    for (const auto& [name, event] : events_) out.push_back(event);
    return out;
}

asio::awaitable<Status> TraceSource::flush(const async::CancellationToken* stop) {
    const auto self = shared_from_this();
    // Every event's flush takes its rows before its first wait; all of them
    // are awaited, so that no taken rows are left in flight with nobody to
    // report them. Rows whose send a stop cut short stay kept by their event.
    const auto events = events_snapshot();
    std::vector<Status> results;
    // A single event is awaited directly, without join_all.
    if (events.size() == 1) {
        results.push_back(co_await events.front()->flush(stop));
    } else if (!events.empty()) {
        std::vector<asio::awaitable<Status>> flushes;
        flushes.reserve(events.size());
        for (const auto& event : events) flushes.push_back(flush_event(event, stop));
        // join_all returns only once every flush has finished, even when some have failed.
        results = co_await async::join_all(std::move(flushes));
    }
    // All flushes have completed here; the first failure in snapshot order is the result.
    for (auto& r : results) {
        if (!r) co_return r;
    }
    co_return Status{};
}

}  // namespace tavro::trace_pipeline
