#pragma once
// The helper's PacketSink: the decoder's events, rows and value tables go
// into the helper's trace source, from where the trace library batches them
// for the router and the publish client. A thin adapter: it maps an Arrow
// schema to the trace library's fields and forwards everything else.
//
// Used only on the helper's event-loop thread. Every operation waits only
// for room in the source's channel to the router, rows no longer than the
// stop.

#include <arrow/type_fwd.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancellation_token.hpp"
#include "base/error.hpp"
#include "decode/value_tables.hpp"
#include "trace/cell_value.hpp"
#include "trace/ipc_message.hpp"
#include "trace_pipeline/trace_source.hpp"
#include "trace_pipeline/trace_source_event.hpp"

namespace tavro::helper {

// The fields of an event schema after its first column (the row time), in
// order; fails on the first column whose Arrow type has no trace DataType,
// since cells are matched to fields by position.
Result<std::vector<trace::TraceEventFieldMetadata>> fields_of_schema(const arrow::Schema& schema);

class HelperSink {
  public:
    using Event = std::shared_ptr<trace_pipeline::TraceSourceEvent>;

    // A row's batch waits for room in the router's channel only until `stop`
    // is cancelled; a batch it could not send then stays kept by its event
    // for the next flush (the final drain's).
    explicit HelperSink(std::shared_ptr<trace_pipeline::TraceSource> source,
                        async::CancellationToken stop = {})
        : source_(std::move(source)), stop_(std::move(stop)) {}

    asio::awaitable<Result<Event>> add_event(std::string name,
                                             std::shared_ptr<arrow::Schema> schema);
    asio::awaitable<Status> log_at(Event& event, std::int64_t time_ns,
                                   std::span<const trace::RowCell> cells);
    asio::awaitable<Status> add_value_table(Event& event, std::string_view field,
                                            std::span<const decode::ValueLabel> entries);

    const std::shared_ptr<trace_pipeline::TraceSource>& source() const { return source_; }

    // The read loop's clock reading for the batch it is emitting: rows are
    // dated by it instead of reading the clock for each (nothing: read it).
    using Clock = trace_pipeline::TraceSourceEvent::Clock;
    void set_batch_time(std::optional<Clock::time_point> at) { batch_time_ = at; }
    // Whether the next row of `event` may have to wait (its batch fills,
    // ages, or batches are kept): the decoder times the emit only then.
    bool emit_may_wait(const Event& event) const {
        return event->append_may_send(batch_time_ ? *batch_time_ : Clock::now());
    }

  private:
    std::shared_ptr<trace_pipeline::TraceSource> source_;
    async::CancellationToken stop_;
    std::optional<Clock::time_point> batch_time_;
};

}  // namespace tavro::helper
