#pragma once
// One named producer of trace data. It owns one segment (a UUID v7 drawn
// when it is built) that starts when it is announced and ends when it is
// dropped; it registers events, attaches value tables to their fields, and
// sends everything it produces through a clone of the router's channel.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/byte_budget.hpp"
#include "async/channel.hpp"
#include "base/error.hpp"
#include "trace/ipc_message.hpp"
#include "trace/uuid.hpp"
#include "trace_pipeline/trace_source_event.hpp"

namespace tavro::trace_pipeline {

class TraceNamespace;

class TraceSource : public std::enable_shared_from_this<TraceSource> {
  public:
    // The bytes of row batches the source's events may have on their way
    // to the consumers (queued for the router or a sink, or in a request not
    // yet sent) before a send waits: what a stalled consumer can cost in
    // memory. 8 MiB holds about 40k packet rows, 2 s at 20k packets/s;
    // bench/stalled_agent_bench.py reports the helper's peak RSS behind a
    // stalled agent.
    static constexpr std::size_t kHeldBytes = std::size_t{8} << 20;

    // A source sending on `sender`, with a new segment id and no events;
    // fails with the name's message when the name is not a valid source
    // name.
    static Result<std::shared_ptr<TraceSource>> build(
        std::string name, async::Sender<trace::IpcMessageWithId> sender);

    // build() on the namespace router's channel.
    static Result<std::shared_ptr<TraceSource>> build_in_namespace(
        std::string name, const std::shared_ptr<TraceNamespace>& ns);

    // build_in_namespace, then the segment start (waiting for room; a
    // failure is logged and creation goes on), then registration with the
    // namespace, so the start is queued before the namespace can see it.
    static asio::awaitable<Result<std::shared_ptr<TraceSource>>> new_with_namespace_async(
        std::string name, std::shared_ptr<TraceNamespace> ns);

    TraceSource(const TraceSource&) = delete;
    TraceSource& operator=(const TraceSource&) = delete;

    // Drops the source's events (offering their tails), then offers the
    // segment end without waiting.
    ~TraceSource();

    const std::string& name() const { return name_; }
    const trace::Uuid& segment_id() const { return segment_id_; }

    // The registered event, or "Event not found".
    Result<std::shared_ptr<TraceSourceEvent>> get_event(std::string_view name) const;

    // Registers an event: its schema message is queued before the event
    // can be used, and a name is registered once ("Event={name} already
    // exists" for every later or concurrent attempt).
    asio::awaitable<Result<std::shared_ptr<TraceSourceEvent>>> add_event(
        std::string name, std::vector<trace::TraceEventFieldMetadata> fields,
        std::optional<std::string> event_type);

    // Types the keys for the field and sends the table; nothing is sent
    // when any key fails.
    asio::awaitable<Status> add_value_table(
        std::string event_name, std::string field_name,
        std::vector<std::pair<std::int64_t, std::string>> entries);

    // Keys typed for the field; of two keys that narrow onto one value the
    // first label stays (with a warning).
    Result<trace::ValueTable> normalize_value_table_keys(
        std::string_view event_name, std::string_view field_name,
        const std::vector<std::pair<std::int64_t, std::string>>& entries) const;

    // Sends one message of this source, waiting for room; fails only when
    // the router is gone ("sending on a closed channel").
    asio::awaitable<Status> send_message(trace::IpcMessage message);

    // Flushes every event and waits for all of them, so no taken rows are
    // left in flight; the first error met is the result. With `stop`, a
    // wait for room ends once it is cancelled, and the rows not sent stay
    // kept by their events for the next flush.
    asio::awaitable<Status> flush(const async::CancellationToken* stop = nullptr);

    // TEST-ONLY: the bytes its events' batches hold of the budget now.
    std::size_t held_bytes() const { return budget_->held(); }

    struct Private {};
    TraceSource(Private, std::string name, trace::Uuid segment_id,
                async::Sender<trace::IpcMessageWithId> sender);

  private:
    std::vector<std::shared_ptr<TraceSourceEvent>> events_snapshot() const;
    // The event with its schema and buffer, not yet registered.
    Result<std::shared_ptr<TraceSourceEvent>> make_event(
        const std::string& name, const std::vector<trace::TraceEventFieldMetadata>& fields) const;

    const std::string name_;
    const trace::Uuid segment_id_;
    const async::Sender<trace::IpcMessageWithId> sender_;
    const std::shared_ptr<async::ByteBudget> budget_;

    mutable std::shared_mutex events_mutex_;
    std::map<std::string, std::shared_ptr<TraceSourceEvent>, std::less<>> events_;
    // Names whose registration is under way: reserved so that a concurrent
    // add_event of the same name fails instead of replacing the first.
    std::set<std::string, std::less<>> registering_;
};

}  // namespace tavro::trace_pipeline
