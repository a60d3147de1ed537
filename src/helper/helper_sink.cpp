/*
 * Adapts the decoder's sink calls to the trace source. An event's Arrow schema becomes a field
 * list that the source registers. Rows go to the event itself, with the stop token and the loop's
 * batch time. Value tables are converted and sent to the source under the event's name.
 */
#include "helper/helper_sink.hpp"

#include <arrow/type.h>

#include <cstdint>
#include <utility>

#include "decode/packet_sink.hpp"
#include "trace/data_type.hpp"
#include "trace/event_metadata.hpp"

namespace tavro::helper {

// Fails the build if HelperSink no longer meets the decoder's PacketSink concept.
static_assert(decode::PacketSink<HelperSink>);

Result<std::vector<trace::TraceEventFieldMetadata>> fields_of_schema(const arrow::Schema& schema) {
    std::vector<trace::TraceEventFieldMetadata> fields;
    // One field fewer than columns; the guard keeps an empty schema from turning -1 into a huge
    // size_t reserve.
    fields.reserve(schema.num_fields() > 0 ? static_cast<std::size_t>(schema.num_fields() - 1) : 0);
    for (int i = 1; i < schema.num_fields(); ++i) {
        const auto& field = schema.field(i);
        auto type = trace::DataType::from_arrow(*field->type());
        if (!type) {
            return fail("field '" + field->name() + "' has Arrow type " +
                        field->type()->ToString() +
                        ", which has no tavro DataType; the row is emitted positionally, so "
                        "dropping the column "
                        "would shift every later value into its neighbor");
        }
        fields.push_back(
            trace::TraceEventFieldMetadata{field->name(), *type, trace::unit_of_field(*field)});
    }
    return fields;
}

asio::awaitable<Result<HelperSink::Event>> HelperSink::add_event(
    std::string name, std::shared_ptr<arrow::Schema> schema) {
    auto fields = fields_of_schema(*schema);
    // A schema that cannot be mapped is never registered with the source.
    if (!fields) co_return std::unexpected(std::move(fields.error()));
    auto event =
        co_await source_->add_event(name, std::move(*fields), trace::event_type_of(*schema));
    if (!event)
        co_return std::unexpected(
            std::move(event.error()).context("register event '" + name + "'"));
    co_return std::move(*event);
}

asio::awaitable<Status> HelperSink::log_at(Event& event, std::int64_t time_ns,
                                           std::span<const trace::RowCell> cells) {
    return event->log_indexed(time_ns, cells, &stop_, batch_time_);
}

asio::awaitable<Status> HelperSink::add_value_table(Event& event, std::string_view field,
                                                    std::span<const decode::ValueLabel> entries) {
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(entries.size());
    for (const auto& entry : entries) {
        // Labels are copied into owned strings, since the vector is moved into a call that is
        // awaited.
        keyed.emplace_back(static_cast<std::int64_t>(entry.key), std::string(entry.label));
    }
    co_return co_await source_->add_value_table(event->name(), std::string(field),
                                                std::move(keyed));
}

}  // namespace tavro::helper
