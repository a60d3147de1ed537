// The live road of a packet, from captured bytes to the Arrow IPC bytes the
// agent receives: dissection, the packet row, and the column writer that
// turns rows into a batch. Every batch must equal, byte for byte, the batch
// that Arrow's own builders and IPC writer make of the same rows.
//
// Input: the link type, then frames as a length byte, a time step (signed,
// so rows come out of time order too) and the bytes. Rows go into one
// buffer until it asks to become a batch, as the helper's source does.

#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type_traits.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "decode/packet_row.hpp"
#include "decode/packet_schema.hpp"
#include "dissect/dissect.hpp"
#include "trace/event_fields.hpp"
#include "trace/trace_event_batch.hpp"
#include "trace_pipeline/columnar_event_buffer.hpp"

namespace {

using tavro::dissect::LinkType;
using tavro::trace::CellValue;
using tavro::trace_pipeline::ColumnarEventBuffer;

constexpr LinkType kLinks[] = {
    LinkType::ethernet(), LinkType::linux_sll(), LinkType::linux_sll2(), LinkType::null(),
    LinkType::loop(),     LinkType::raw(),       LinkType::ipv4(),       LinkType::ipv6(),
};
constexpr std::size_t kLinkCount = sizeof kLinks / sizeof kLinks[0];
// A cap on the stored frame bytes, as a decoder may be given.
constexpr std::size_t kStoredFrameCap = 128;
constexpr std::size_t kInputCap = 4096;

void check(bool ok) {
    if (!ok) std::abort();
}

const std::vector<tavro::trace::TraceEventFieldMetadata>& packet_fields() {
    static const auto fields = [] {
        std::vector<tavro::trace::TraceEventFieldMetadata> out;
        const auto schema = tavro::decode::build_packet_schema();
        for (int i = 1; i < schema->num_fields(); ++i) {
            const auto& field = schema->field(i);
            out.push_back(
                {field->name(), *tavro::trace::DataType::from_arrow(*field->type()), std::nullopt});
        }
        return out;
    }();
    return fields;
}

arrow::Status append_value(arrow::ArrayBuilder& builder, const CellValue& cell) {
    return cell.visit([&](const auto& v) -> arrow::Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return builder.AppendNull();
        } else if constexpr (std::is_same_v<T, CellValue::Timestamp>) {
            return static_cast<arrow::TimestampBuilder&>(builder).Append(v.ns);
        } else if constexpr (std::is_same_v<T, CellValue::Bytes>) {
            return static_cast<arrow::BinaryBuilder&>(builder).Append(v.data);
        } else if constexpr (std::is_same_v<T, CellValue::Text>) {
            return static_cast<arrow::StringBuilder&>(builder).Append(v.view());
        } else if constexpr (std::is_same_v<T, bool>) {
            return static_cast<arrow::BooleanBuilder&>(builder).Append(v);
        } else {
            using ArrowType = typename arrow::CTypeTraits<T>::ArrowType;
            return static_cast<arrow::NumericBuilder<ArrowType>&>(builder).Append(v);
        }
    });
}

struct Rows {
    std::vector<std::int64_t> times;
    std::vector<tavro::decode::PacketRow> cells;
};

// The same rows through Arrow's builders and IPC writer.
tavro::trace::TraceEventBatch arrow_batch(const Rows& rows) {
    const auto& fields = packet_fields();
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrow::TimestampBuilder time(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"),
                                 arrow::default_memory_pool());
    for (const auto t : rows.times) check(time.Append(t).ok());
    arrays.push_back(time.Finish().ValueOrDie());
    for (std::size_t f = 0; f < fields.size(); ++f) {
        auto builder = arrow::MakeBuilder(fields[f].data_type.to_arrow()).ValueOrDie();
        for (const auto& row : rows.cells) {
            const auto& cell = row[f];
            const bool present = cell && cell->has_type(fields[f].data_type);
            check((present ? append_value(*builder, *cell) : builder->AppendNull()).ok());
        }
        arrays.push_back(builder->Finish().ValueOrDie());
    }
    const auto batch =
        arrow::RecordBatch::Make(tavro::trace::build_event_arrow_schema(fields),
                                 static_cast<std::int64_t>(rows.times.size()), std::move(arrays));
    bool in_order = true;
    for (std::size_t i = 1; i < rows.times.size(); ++i)
        in_order &= rows.times[i] >= rows.times[i - 1];
    auto encoded = tavro::trace::TraceEventBatch::from_record_batch("p/packets", *batch, in_order);
    check(encoded.has_value());
    return std::move(*encoded);
}

void finish_and_compare(ColumnarEventBuffer& buffer, Rows& rows) {
    auto got = buffer.finish_batch("p/packets");
    check(got.has_value());
    const auto want = arrow_batch(rows);
    check(got->num_rows == want.num_rows);
    check(got->min_time_ns == want.min_time_ns);
    check(got->max_time_ns == want.max_time_ns);
    check(got->is_sorted);
    check(got->arrow_ipc->ToString() == want.arrow_ipc->ToString());
    rows.times.clear();
    rows.cells.clear();
}

}  // namespace

// Every batch allocates a few hundred Arrow buffers, and recording a deep
// stack for each took half the run; a short one still names the allocator.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=4";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Enough for a few batches; whole capture files as seeds would make an
    // input cost hundreds of frames.
    size = std::min(size, kInputCap);
    const LinkType link = kLinks[data[0] % kLinkCount];
    // One buffer for every input, as a source keeps one per event: its
    // columns are reused batch after batch.
    static ColumnarEventBuffer buffer = [] {
        auto created = ColumnarEventBuffer::create(
            packet_fields(), tavro::trace::build_event_arrow_schema(packet_fields()));
        check(created.has_value());
        return std::move(*created);
    }();

    static Rows rows;
    rows.times.reserve(ColumnarEventBuffer::kMaxRows);
    rows.cells.reserve(ColumnarEventBuffer::kMaxRows);
    std::int64_t time_ns = 1'700'000'000'000'000'000;
    const auto now = ColumnarEventBuffer::Clock::now();
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t len = std::min<std::size_t>(data[at], size - at - 2);
        time_ns += static_cast<std::int8_t>(data[at + 1]) * 1000;
        const std::span<const std::uint8_t> bytes(data + at + 2, len);
        at += 2 + len;

        tavro::dissect::CapturedFrame frame;
        frame.data = bytes;
        frame.time_ns = time_ns;
        frame.orig_len = static_cast<std::uint32_t>(len + (data[0] / kLinkCount) % 3 * 700);
        auto row = tavro::decode::packet_row(tavro::dissect::dissect(link, frame),
                                             bytes.first(std::min(bytes.size(), kStoredFrameCap)));
        rows.times.push_back(time_ns);
        rows.cells.push_back(row);
        if (buffer.append(time_ns, row, now)) finish_and_compare(buffer, rows);
    }
    if (!buffer.empty()) finish_and_compare(buffer, rows);
    return 0;
}
