/*
 * Turns inter-process trace messages into protocol messages. from_ipc takes its argument by value,
 * so strings, vectors and cell bytes are moved out of that copy, not the caller's. A variant visit
 * picks the one oneof member each message kind fills. to_value maps each cell storage alternative
 * to the matching Value setter, and set_fields converts schema field metadata.
 */
#include "trace_grpc/trace_message.hpp"

#include <arrow/buffer.h>

#include <type_traits>
#include <utility>

#include "base/overloaded.hpp"

namespace tavro::trace_grpc {

namespace {

void set_fields(pb::TraceEventSchema& out, std::vector<trace::TraceEventFieldMetadata>&& fields) {
    // Reserve is given an int because protobuf repeated fields count in int. Reserving first
    // avoids regrowing while fields are appended.
    out.mutable_fields()->Reserve(static_cast<int>(fields.size()));
    for (auto& f : fields) {
        pb::TraceEventFieldMetadata* m = out.add_fields();
        m->set_name(std::move(f.name));
        // The field's wire number is cast to the protobuf enum unchanged, so the two numberings
        // must agree.
        m->set_data_type(static_cast<pb::DataType>(f.data_type.wire_value()));
        // A missing unit leaves the protobuf field unset, not set to an empty string.
        if (f.unit) m->set_unit(std::move(*f.unit));
    }
}

}  // namespace

void to_value(trace::CellValue cell, pb::Value& out) {
    using trace::CellValue;
    // The storage is moved out so that Bytes data can be moved into the protobuf. Monostate clears
    // the oneof, so a reused `out` keeps no earlier value.
    CellValue::Storage storage = std::move(cell).storage();
    std::visit(Overloaded{
                   [&](std::monostate) { out.clear_value(); },
                   [&](std::int8_t v) { out.set_int8(v); },
                   [&](std::int16_t v) { out.set_int16(v); },
                   [&](std::int32_t v) { out.set_int32(v); },
                   [&](std::int64_t v) { out.set_int64(v); },
                   [&](std::uint8_t v) { out.set_uint8(v); },
                   [&](std::uint16_t v) { out.set_uint16(v); },
                   [&](std::uint32_t v) { out.set_uint32(v); },
                   [&](std::uint64_t v) { out.set_uint64(v); },
                   [&](float v) { out.set_float32(v); },
                   [&](double v) { out.set_float64(v); },
                   [&](CellValue::Timestamp& v) { out.set_timestamp_ns(v.ns); },
                   [&](CellValue::Bytes& v) { out.set_binary(std::move(v.data)); },
                   [&](CellValue::Text& v) { out.set_string(v.data(), v.size()); },
                   [&](bool v) { out.set_boolean(v); },
               },
               storage);
}

pb::TraceMessage from_ipc(trace::IpcMessageWithId message) {
    pb::TraceMessage out;
    // The segment id goes into the bytes field as its raw bytes, not as text.
    const auto& id = message.segment_id.bytes();
    out.set_segment_id(id.data(), id.size());
    out.set_source_name(std::move(message.source_name));
    // Each branch fills exactly one oneof member through its mutable_ accessor.
    std::visit(
        Overloaded{
            [&](trace::TraceSegmentStart& m) {
                pb::TraceSegmentStart* s = out.mutable_segment_start();
                s->set_time_ns(m.time_ns);
                s->set_source_name(std::move(m.source_name));
            },
            [&](trace::TraceSegmentEnd& m) { out.mutable_segment_end()->set_time_ns(m.time_ns); },
            [&](trace::TraceEventSchema& m) {
                pb::TraceEventSchema* s = out.mutable_event_schema();
                s->set_name(std::move(m.name));
                set_fields(*s, std::move(m.fields));
                if (m.event_type) s->set_event_type(std::move(*m.event_type));
            },
            [&](trace::TraceEventFieldNamedValues& m) {
                pb::TraceEventFieldNamedValues* s = out.mutable_event_field_named_values();
                s->set_event_name(std::move(m.event_name));
                s->set_field_name(std::move(m.field_name));
                s->mutable_values()->Reserve(static_cast<int>(m.values.size()));
                // Map keys are const; they are copied out.
                for (auto& [key, label] : m.values) {
                    pb::NamedValue* nv = s->add_values();
                    nv->set_name(std::move(label));
                    to_value(key, *nv->mutable_value());
                }
            },
            [&](trace::TraceEvent& m) {
                pb::TraceEvent* s = out.mutable_event();
                s->set_time_ns(m.time_ns);
                s->set_name(std::move(m.name));
                s->mutable_fields()->Reserve(static_cast<int>(m.fields.size()));
                for (auto& [name, cell] : m.fields) {
                    pb::NamedValue* nv = s->add_fields();
                    nv->set_name(name);
                    to_value(std::move(cell), *nv->mutable_value());
                }
            },
            [&](trace::TraceEventBatch& m) {
                pb::TraceEventBatch* s = out.mutable_event_batch();
                s->set_event_name(std::move(m.event_name));
                // With no Arrow buffer, arrow_ipc stays unset. Otherwise its bytes are copied into
                // the protobuf string here.
                if (m.arrow_ipc) {
                    s->set_arrow_ipc(reinterpret_cast<const char*>(m.arrow_ipc->data()),
                                     static_cast<std::size_t>(m.arrow_ipc->size()));
                }
                // The range, row count and sort flag are copied as given; nothing here checks them
                // against the Arrow data.
                s->set_min_time_ns(m.min_time_ns);
                s->set_max_time_ns(m.max_time_ns);
                s->set_num_rows(m.num_rows);
                s->set_is_sorted(m.is_sorted);
            },
        },
        message.msg);
    return out;
}

}  // namespace tavro::trace_grpc
