#include "sdk_sink/packet_batch.hpp"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cassert>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "decode/packet_schema.hpp"
#include "dissect/packet_fields.hpp"
#include "sdk_sink/sdk_abi_log.hpp"
#include "trace/arrow_status.hpp"
#include "trace/byte_buffer_stream.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::sdk_sink {

namespace {

constexpr std::size_t kTextBytes = 6144;
constexpr std::size_t kFrameBytes = 32768;

// The packet schema's columns: time_ns, the table's fields, the frame.
constexpr std::size_t kFirstField = 1;
constexpr std::size_t kFrame = kFirstField + dissect::kPacketFieldCount;

// The packet schema's columns, as Arrow types and as trace data types.
struct PacketColumns {
    arrow::FieldVector fields;
    std::vector<trace::DataType> types;
};

const PacketColumns& packet_columns() {
    static const PacketColumns columns = [] {
        PacketColumns c;
        c.fields = decode::build_packet_schema()->fields();
        for (const auto& f : c.fields) c.types.push_back(*trace::DataType::from_arrow(*f->type()));
        return c;
    }();
    return columns;
}

// Why rows of the packet columns cannot be sent under `schema`, or none.
std::optional<Error> unfit_for_packets(const arrow::Schema& schema) {
    const arrow::FieldVector& expected = packet_columns().fields;
    if (static_cast<std::size_t>(schema.num_fields()) != expected.size()) {
        return Error(fmt::format("the batch schema has {} columns, the packet rows {}",
                                 schema.num_fields(), expected.size()));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const arrow::DataType& type = *schema.field(static_cast<int>(i))->type();
        if (!type.Equals(*expected[i]->type())) {
            return Error(fmt::format("column {} is {} in the batch schema, {} in the packet rows",
                                     i, type.ToString(), expected[i]->type()->ToString()));
        }
    }
    return std::nullopt;
}

// This thread's output buffer: emptied before each batch, never shrunk,
// freed with the thread.
struct ThreadOutput {
    trace::ByteBuffer bytes;
    bool in_use = false;
};
thread_local ThreadOutput t_output;

// Lends this thread's output buffer, or a buffer of its own to a send that
// leads back into another on this thread.
class OutputLease {
  public:
    OutputLease() : own_(!t_output.in_use) {
        if (own_) t_output.in_use = true;
        bytes().clear();
    }
    OutputLease(const OutputLease&) = delete;
    OutputLease& operator=(const OutputLease&) = delete;
    ~OutputLease() {
        if (own_) t_output.in_use = false;
    }
    trace::ByteBuffer& bytes() { return own_ ? t_output.bytes : nested_; }

  private:
    bool own_;
    trace::ByteBuffer nested_;
};

AbiResult<void> call_log_batch(AbiHandle event, std::span<const std::uint8_t> stream) {
    if (event.table->evt_log_batch(event.handle, stream.data(), stream.size()) != 0)
        return std::unexpected(last_error(*event.table));
    return {};
}

// The capacity of an inline text type, 0 for any other.
template <typename T>
constexpr std::size_t kInlineCapacity = 0;
template <std::size_t N>
constexpr std::size_t kInlineCapacity<dissect::InlineText<N>> = N;

// Appends one field's value (a null for an absent one) to its column;
// false when a text does not fit.
template <typename M>
[[gnu::always_inline]] inline bool put(trace::Column& c, const M& v) {
    if constexpr (std::is_same_v<M, bool>) {
        c.append_bool(v);
    } else if constexpr (std::is_arithmetic_v<M>) {
        c.append(v);
    } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
        return c.append_text(std::string_view(v));
    } else if constexpr (std::is_arithmetic_v<typename M::value_type>) {
        c.append(v);
    } else {
        using Text = typename M::value_type;
        if (!v) {
            c.append_null();
        } else if constexpr (kInlineCapacity<Text> > 0) {
            // The whole buffer: a constant size, no call (callgrind over
            // convert_stages_bench's column-writer stage, less its dissect
            // stage, counts the instructions per row against append_bytes).
            return c.append_bytes_over<kInlineCapacity<Text>>(v->view().data(), v->size());
        } else {
            return c.append_text(std::string_view(*v));
        }
    }
    return true;
}

}  // namespace

PacketBatch::PacketBatch(std::shared_ptr<arrow::Schema> batch_schema)
    : schema_(std::move(batch_schema)), columns_(packet_columns().types) {
    unfit_ = unfit_for_packets(*schema_);
    if (!unfit_) {
        Result<trace::IpcBatchEncoder> encoder = trace::IpcBatchEncoder::make(schema_);
        if (encoder) {
            encoder_.emplace(std::move(*encoder));
        } else {
            unfit_ = std::move(encoder.error());
        }
    }
    // Room for a usual batch; the buffers keep what later batches needed.
    columns_.reserve(kRows, kTextBytes);
    columns_.column(kFrame).reserve(kRows, kFrameBytes);
}

void PacketBatch::set_byte_limit(std::size_t limit) {
    byte_limit_ = limit;
    for (std::size_t i = 0; i < columns_.num_columns(); ++i)
        columns_.column(i).set_byte_limit(limit);
}

bool PacketBatch::append_packet(std::int64_t time_ns, const dissect::DissectedPacket& p,
                                decode::StoredFrame stored) {
    assert(!taken_);
    taken_ = true;
    // A local pointer to the columns: text bytes are stored as chars, which
    // may alias anything, and would otherwise make every later append
    // reload the vector (counted as above, against columns_.column(i)).
    trace::Column* c = &columns_.column(0);
    c[0].append(time_ns);
    bool fits = true;
    // The table's fields in column order (a comma fold runs left to right).
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((fits &= put(c[kFirstField + I], p.*std::get<I>(dissect::kPacketFields).member)), ...);
    }(std::make_index_sequence<dissect::kPacketFieldCount>{});
    if (stored) {
        fits &= c[kFrame].append_bytes(stored->data(), stored->size());
    } else {
        c[kFrame].append_null();
    }
    if (fits) [[likely]] {
        columns_.commit_row();
    } else {
        columns_.truncate(columns_.rows());  // the rows before stay as they were
    }
    taken_ = false;
    return fits;
}

Status PacketBatch::write_pending(trace::ByteBuffer& out) {
    assert(!taken_);
    taken_ = true;
    Status written =
        unfit_ ? Status(std::unexpected(*unfit_)) : encoder_->write_stream(columns_, out);
    columns_.clear();
    taken_ = false;
    if (!written)
        return std::unexpected(std::move(written.error()).context("build pkt RecordBatch"));
    return {};
}

std::shared_ptr<arrow::Schema> packet_batch_schema(const arrow::Schema& event_schema) {
    arrow::FieldVector fields;
    fields.reserve(static_cast<std::size_t>(event_schema.num_fields()));
    for (int i = 0; i < event_schema.num_fields(); ++i) {
        const std::shared_ptr<arrow::Field>& f = event_schema.field(i);
        const bool nullable = i == 0 ? f->nullable() : true;
        fields.push_back(arrow::field(f->name(), f->type(), nullable, f->metadata()));
    }
    return arrow::schema(std::move(fields));
}

AbiResult<void> evt_log_batch(AbiHandle event, const arrow::RecordBatch& batch) {
    if (event.table->evt_log_batch == nullptr)
        return std::unexpected(SdkAbiError::slot_unavailable("evt_log_batch"));
    OutputLease output;
    trace::ByteBufferOutputStream out(output.bytes());
    if (Status written = trace::write_record_batch(batch, out); !written) {
        return std::unexpected(SdkAbiError::arrow_ipc(written.error().to_string()));
    }
    return call_log_batch(event, output.bytes().bytes());
}

Result<std::unique_ptr<PacketBatch>> probe_log_batch(AbiHandle event,
                                                     const arrow::Schema& event_schema) {
    std::shared_ptr<arrow::Schema> schema = packet_batch_schema(event_schema);
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) {
        return failf("probe evt_log_batch: {}",
                     SdkAbiError::arrow_ipc(empty.status().ToString()).display());
    }
    AbiResult<void> probed = evt_log_batch(event, **empty);
    if (!probed) {
        if (probed.error().kind() == SdkAbiError::Kind::SlotUnavailable) {
            TAVRO_LOG_INFO(kSdkAbiSinkLogTarget, fmt::format("emitting packets row-by-row: {}",
                                                             probed.error().display()));
            return nullptr;
        }
        return failf("probe evt_log_batch: {}", probed.error().display());
    }
    return std::make_unique<PacketBatch>(std::move(schema));
}

Status log_pending(std::string_view event_name, AbiHandle event, PacketBatch* batch) {
    if (batch == nullptr || batch->pending() == 0) return {};
    const std::size_t rows = batch->pending();
    if (event.table->evt_log_batch == nullptr) {
        // Not reached: a batch exists only when the probe found the slot.
        return std::unexpected(
            SdkAbiError::slot_unavailable("evt_log_batch")
                .to_error()
                .context(fmt::format("evt.log_batch('{}', {} rows)", event_name, rows)));
    }
    OutputLease output;
    TAVRO_TRY(batch->write_pending(output.bytes()));
    AbiResult<void> sent = call_log_batch(event, output.bytes().bytes());
    if (!sent) {
        return std::unexpected(sent.error().to_error().context(
            fmt::format("evt.log_batch('{}', {} rows)", event_name, rows)));
    }
    return {};
}

}  // namespace tavro::sdk_sink
