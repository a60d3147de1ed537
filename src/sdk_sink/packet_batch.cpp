#include "sdk_sink/packet_batch.hpp"

#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cassert>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "decode/packet_schema.hpp"
#include "sdk_sink/sdk_abi_log.hpp"
#include "trace/arrow_status.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::sdk_sink {

namespace {

constexpr std::size_t kTextBytes = 6144;
constexpr std::size_t kFrameBytes = 32768;

// Column indexes of the packet schema.
enum PacketColumn : std::size_t {
    kTime,
    kFrameNo,
    kIface,
    kLinkType,
    kOrigLen,
    kCapLen,
    kTruncated,
    kEthSrc,
    kEthDst,
    kEthType,
    kVlanId,
    kIpVersion,
    kSrcIp,
    kDstIp,
    kIpProto,
    kIpTtl,
    kIpLen,
    kFragOffset,
    kSrcPort,
    kDstPort,
    kTcpFlags,
    kTcpSeq,
    kTcpAck,
    kTcpWindow,
    kUdpLen,
    kIcmpType,
    kIcmpCode,
    kFlowId,
    kDirection,
    kProto,
    kInfo,
    kFrame,
    kColumns,
};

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

// An output stream appending to a ByteBuffer (the probe's zero-row batch).
class ByteBufferStream final : public arrow::io::OutputStream {
  public:
    explicit ByteBufferStream(trace::ByteBuffer& bytes) : bytes_(bytes) {}
    arrow::Status Close() override {
        closed_ = true;
        return arrow::Status::OK();
    }
    bool closed() const override { return closed_; }
    arrow::Result<std::int64_t> Tell() const override {
        return static_cast<std::int64_t>(bytes_.size());
    }
    arrow::Status Write(const void* data, std::int64_t nbytes) override {
        bytes_.append(data, static_cast<std::size_t>(nbytes));
        return arrow::Status::OK();
    }
    using arrow::io::OutputStream::Write;

  private:
    trace::ByteBuffer& bytes_;
    bool closed_ = false;
};

AbiResult<void> call_log_batch(AbiHandle event, std::span<const std::uint8_t> stream) {
    if (event.table->evt_log_batch(event.handle, stream.data(), stream.size()) != 0)
        return std::unexpected(last_error(*event.table));
    return {};
}

template <typename T>
[[gnu::always_inline]] inline void put(trace::Column& c, const std::optional<T>& v) {
    c.append(v);
}

template <typename Text>
[[gnu::always_inline]] inline bool put_text(trace::Column& c, const std::optional<Text>& v) {
    if (!v) {
        c.append_null();
        return true;
    }
    return c.append_text(std::string_view(*v));
}

// An inline text copies its whole buffer: a constant size, no call.
template <std::size_t N>
[[gnu::always_inline]] inline bool put_text(trace::Column& c,
                                            const std::optional<dissect::InlineText<N>>& v) {
    if (!v) {
        c.append_null();
        return true;
    }
    return c.append_bytes_over<N>(v->view().data(), v->size());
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
    // reload the vector.
    trace::Column* c = &columns_.column(0);
    c[kTime].append(time_ns);
    c[kFrameNo].append(p.frame_no);
    bool fits = put_text(c[kIface], p.iface);
    c[kLinkType].append(p.link_type);
    c[kOrigLen].append(p.orig_len);
    c[kCapLen].append(p.cap_len);
    c[kTruncated].append_bool(p.truncated);
    fits &= put_text(c[kEthSrc], p.eth_src);
    fits &= put_text(c[kEthDst], p.eth_dst);
    put(c[kEthType], p.eth_type);
    put(c[kVlanId], p.vlan_id);
    put(c[kIpVersion], p.ip_version);
    fits &= put_text(c[kSrcIp], p.src_ip);
    fits &= put_text(c[kDstIp], p.dst_ip);
    put(c[kIpProto], p.ip_proto);
    put(c[kIpTtl], p.ip_ttl);
    put(c[kIpLen], p.ip_len);
    put(c[kFragOffset], p.frag_offset);
    put(c[kSrcPort], p.src_port);
    put(c[kDstPort], p.dst_port);
    put(c[kTcpFlags], p.tcp_flags);
    put(c[kTcpSeq], p.tcp_seq);
    put(c[kTcpAck], p.tcp_ack);
    put(c[kTcpWindow], p.tcp_window);
    put(c[kUdpLen], p.udp_len);
    put(c[kIcmpType], p.icmp_type);
    put(c[kIcmpCode], p.icmp_code);
    put(c[kFlowId], p.flow_id);
    put(c[kDirection], p.direction);
    fits &= c[kProto].append_text(p.proto);
    fits &= put_text(c[kInfo], p.info);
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
    ByteBufferStream out(output.bytes());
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
