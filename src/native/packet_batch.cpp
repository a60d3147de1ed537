/*
 * Builds Arrow record batches of dissected packets and sends them to the SDK as IPC bytes through
 * its evt_log_batch slot. probe_log_batch sends one empty batch first: if the slot is missing, it
 * returns no PacketBatch and packets are emitted row by row; otherwise it returns a PacketBatch
 * over the same schema. Rows go in through fits and append_packet, and log_pending turns the
 * pending rows into one batch and sends it. Each thread serializes into its own reusable byte
 * buffer.
 */
#include "native/packet_batch.hpp"

#include <arrow/array.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "native/sdk_abi_log.hpp"
#include "trace/arrow_status.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::native {

namespace {

// Per-batch data reservations for each text column and for the frame column, so that typical
// batches fill without growing.
constexpr std::int64_t kTextBytes = 6144;
constexpr std::int64_t kFrameBytes = 32768;
// Arrow string and binary columns use 32-bit offsets, so a column's value data can never pass
// this; fits checks against it.
constexpr std::int64_t kMaxColumnBytes = std::numeric_limits<std::int32_t>::max();

// An output stream appending to a byte vector the caller keeps, so that a
// thread's batches reuse one buffer.
class VectorOutputStream final : public arrow::io::OutputStream {
  public:
    // Tell reports the whole vector size, so the caller must clear the vector before each batch
    // for IPC offsets to start at zero.
    explicit VectorOutputStream(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    arrow::Status Close() override {
        closed_ = true;
        return arrow::Status::OK();
    }
    bool closed() const override { return closed_; }
    arrow::Result<std::int64_t> Tell() const override {
        return static_cast<std::int64_t>(bytes_.size());
    }
    arrow::Status Write(const void* data, std::int64_t nbytes) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + nbytes);
        return arrow::Status::OK();
    }
    using arrow::io::OutputStream::Write;

  private:
    std::vector<std::uint8_t>& bytes_;
    bool closed_ = false;
};

// This thread's output buffer: emptied before each batch, never shrunk,
// freed with the thread.
struct ThreadOutput {
    std::vector<std::uint8_t> bytes;
    // Set while an evt_log_batch on this thread is serializing into bytes; a nested send sees it
    // and uses a buffer of its own.
    bool in_use = false;
};
thread_local ThreadOutput t_output;

template <typename Builder, typename T>
void append_opt(Builder& b, const std::optional<T>& v) {
    // An empty optional becomes a null cell; Append's status is ignored, as with every append
    // here.
    if (v) {
        (void)b.Append(*v);
    } else {
        (void)b.AppendNull();
    }
}

template <typename Text>
void append_text(arrow::StringBuilder& b, const std::optional<Text>& v) {
    if (v) {
        const std::string_view s = v->view();
        (void)b.Append(s.data(), static_cast<std::int32_t>(s.size()));
    } else {
        (void)b.AppendNull();
    }
}

template <typename Builder>
Status finish_into(Builder& b, std::vector<std::shared_ptr<arrow::Array>>& out) {
    std::shared_ptr<arrow::Array> array;
    // On a failed Finish the error returns at once and nothing is pushed, so arrays stays in step
    // with the builders finished so far.
    TAVRO_TRY(trace::from_arrow(b.Finish(&array)));
    out.push_back(std::move(array));
    return {};
}

}  // namespace

PacketBatch::PacketBatch(std::shared_ptr<arrow::Schema> batch_schema)
    : schema_(std::move(batch_schema)),
      time_ns_(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), arrow::default_memory_pool()) {
    // Reserving at construction lets the first batch fill without reallocating, like every batch
    // after a take.
    reserve();
}

void PacketBatch::reserve() {
    // A failed reservation only means the builders grow while appending.
    const auto fixed = [](auto&... builders) { ((void)builders.Reserve(kRows), ...); };
    fixed(time_ns_, frame_no_, link_type_, orig_len_, cap_len_, truncated_, eth_type_, vlan_id_,
          ip_version_, ip_proto_, ip_ttl_, ip_len_, frag_offset_, src_port_, dst_port_, tcp_flags_,
          tcp_seq_, tcp_ack_, tcp_window_, udp_len_, icmp_type_, icmp_code_, flow_id_, direction_);
    const auto text = [](auto&... builders) {
        ((void)builders.Reserve(kRows), ...);
        ((void)builders.ReserveData(kTextBytes), ...);
    };
    text(iface_, eth_src_, eth_dst_, src_ip_, dst_ip_, proto_, info_);
    (void)frame_.Reserve(kRows);
    (void)frame_.ReserveData(kFrameBytes);
}

// Only the iface and frame columns are checked against the remaining offset room. Example: with
// 2'147'483'000 bytes already in frame_, the room is 647, so a 1500-byte stored frame returns
// false.
bool PacketBatch::fits(const decode::DissectedPacket& packet, decode::StoredFrame stored) const {
    const auto room = [](const arrow::BaseBinaryBuilder<arrow::BinaryType>& b, std::size_t n) {
        return n <= static_cast<std::size_t>(kMaxColumnBytes - b.value_data_length());
    };
    const auto text_room = [](const arrow::StringBuilder& b, std::size_t n) {
        return n <= static_cast<std::size_t>(kMaxColumnBytes - b.value_data_length());
    };
    if (packet.iface && !text_room(iface_, packet.iface->size())) return false;
    if (stored && !room(frame_, stored->size())) return false;
    return true;
}

void PacketBatch::append_packet(std::int64_t time_ns, const decode::DissectedPacket& p,
                                decode::StoredFrame stored) {
    // taken_ marks the builders busy; the assert catches an append or take that begins while
    // another is still running on this batch.
    assert(!taken_);
    taken_ = true;
    (void)time_ns_.Append(time_ns);
    (void)frame_no_.Append(p.frame_no);
    if (p.iface) {
        (void)iface_.Append(*p.iface);
    } else {
        (void)iface_.AppendNull();
    }
    (void)link_type_.Append(p.link_type);
    (void)orig_len_.Append(p.orig_len);
    (void)cap_len_.Append(p.cap_len);
    (void)truncated_.Append(p.truncated);
    append_text(eth_src_, p.eth_src);
    append_text(eth_dst_, p.eth_dst);
    append_opt(eth_type_, p.eth_type);
    append_opt(vlan_id_, p.vlan_id);
    append_opt(ip_version_, p.ip_version);
    append_text(src_ip_, p.src_ip);
    append_text(dst_ip_, p.dst_ip);
    append_opt(ip_proto_, p.ip_proto);
    append_opt(ip_ttl_, p.ip_ttl);
    append_opt(ip_len_, p.ip_len);
    append_opt(frag_offset_, p.frag_offset);
    append_opt(src_port_, p.src_port);
    append_opt(dst_port_, p.dst_port);
    append_opt(tcp_flags_, p.tcp_flags);
    append_opt(tcp_seq_, p.tcp_seq);
    append_opt(tcp_ack_, p.tcp_ack);
    append_opt(tcp_window_, p.tcp_window);
    append_opt(udp_len_, p.udp_len);
    append_opt(icmp_type_, p.icmp_type);
    append_opt(icmp_code_, p.icmp_code);
    append_opt(flow_id_, p.flow_id);
    append_opt(direction_, p.direction);
    (void)proto_.Append(p.proto.data(), static_cast<std::int32_t>(p.proto.size()));
    append_text(info_, p.info);
    // No stored frame gives a null cell; stored bytes are copied into the builder.
    if (stored) {
        (void)frame_.Append(stored->data(), static_cast<std::int32_t>(stored->size()));
    } else {
        (void)frame_.AppendNull();
    }
    // pending_ counts the appended rows and becomes the row count of the next batch.
    ++pending_;
    taken_ = false;
}

Result<std::shared_ptr<arrow::RecordBatch>> PacketBatch::take_batch() {
    assert(!taken_);
    taken_ = true;
    // The count is read and reset before finishing, so the rows are dropped even when finishing
    // fails.
    const auto rows = static_cast<std::int64_t>(pending_);
    pending_ = 0;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrays.reserve(32);
    // The fold calls finish_into only while the result is still good; after the first failure the
    // later builders are skipped. The arrays come out in argument order, which must match the
    // schema's field order, 32 columns.
    const auto finish = [&](auto&... builders) {
        Status result;
        ((result = result ? finish_into(builders, arrays) : result), ...);
        return result;
    };
    Status finished = finish(time_ns_, frame_no_, iface_, link_type_, orig_len_, cap_len_,
                             truncated_, eth_src_, eth_dst_, eth_type_, vlan_id_, ip_version_,
                             src_ip_, dst_ip_, ip_proto_, ip_ttl_, ip_len_, frag_offset_, src_port_,
                             dst_port_, tcp_flags_, tcp_seq_, tcp_ack_, tcp_window_, udp_len_,
                             icmp_type_, icmp_code_, flow_id_, direction_, proto_, info_, frame_);
    if (!finished) {
        // Leave every builder empty, also those after the one that failed.
        const auto reset = [](auto&... builders) { (builders.Reset(), ...); };
        reset(time_ns_, frame_no_, iface_, link_type_, orig_len_, cap_len_, truncated_, eth_src_,
              eth_dst_, eth_type_, vlan_id_, ip_version_, src_ip_, dst_ip_, ip_proto_, ip_ttl_,
              ip_len_, frag_offset_, src_port_, dst_port_, tcp_flags_, tcp_seq_, tcp_ack_,
              tcp_window_, udp_len_, icmp_type_, icmp_code_, flow_id_, direction_, proto_, info_,
              frame_);
    }
    // Finishing hands the builders' memory to the arrays; reserve anew so the
    // next batch fills without growing.
    reserve();
    // Cleared on both paths, so the batch takes appends again after a failed build.
    taken_ = false;
    if (!finished)
        return std::unexpected(std::move(finished.error()).context("build pkt RecordBatch"));
    // RecordBatch::Make does not check the arrays against the schema; Validate below catches a
    // wrong type, length or null in a non-nullable field.
    std::shared_ptr<arrow::RecordBatch> batch =
        arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
    if (Status valid = trace::from_arrow(batch->Validate()); !valid) {
        return std::unexpected(std::move(valid.error()).context("build pkt RecordBatch"));
    }
    return batch;
}

std::shared_ptr<arrow::Schema> packet_batch_schema(const arrow::Schema& event_schema) {
    arrow::FieldVector fields;
    fields.reserve(static_cast<std::size_t>(event_schema.num_fields()));
    for (int i = 0; i < event_schema.num_fields(); ++i) {
        const std::shared_ptr<arrow::Field>& f = event_schema.field(i);
        // The first field keeps its nullability and every later field becomes nullable, since
        // append_packet may write null cells to any column but the time.
        const bool nullable = i == 0 ? f->nullable() : true;
        fields.push_back(arrow::field(f->name(), f->type(), nullable, f->metadata()));
    }
    return arrow::schema(std::move(fields));
}

AbiResult<void> evt_log_batch(AbiHandle event, const arrow::RecordBatch& batch) {
    // A missing slot gives a SlotUnavailable error, which probe_log_batch reads as the switch to
    // row-by-row output.
    const SdkEvtLogBatch slot = event.table->evt_log_batch;
    if (slot == nullptr) return std::unexpected(SdkAbiError::slot_unavailable("evt_log_batch"));
    // A send that leads back into another on this thread gets a buffer of
    // its own rather than the one in use.
    std::vector<std::uint8_t> nested;
    // The outer send on a thread uses the thread's buffer; a send started while that one is in use
    // gets the local vector instead, so neither overwrites the other's bytes.
    const bool own = !t_output.in_use;
    std::vector<std::uint8_t>& bytes = own ? t_output.bytes : nested;
    bytes.clear();
    if (own) t_output.in_use = true;
    // Its destructor frees the thread buffer on every return path, including the error returns
    // below.
    struct GiveBack {
        bool own;
        ~GiveBack() {
            if (own) t_output.in_use = false;
        }
    } give_back{own};

    VectorOutputStream out(bytes);
    if (Status written = trace::write_record_batch(batch, out); !written) {
        return std::unexpected(SdkAbiError::arrow_ipc(written.error().to_string()));
    }
    // A nonzero return from the slot is a failure whose details come from the SDK table's last
    // error.
    if (slot(event.handle, bytes.data(), bytes.size()) != 0)
        return std::unexpected(last_error(*event.table));
    return {};
}

Result<std::unique_ptr<PacketBatch>> probe_log_batch(AbiHandle event,
                                                     const arrow::Schema& event_schema) {
    std::shared_ptr<arrow::Schema> schema = packet_batch_schema(event_schema);
    // An empty batch with the exact batch schema tests both that the slot exists and that the SDK
    // accepts the schema, without sending any rows.
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) {
        return failf("probe evt_log_batch: {}",
                     SdkAbiError::arrow_ipc(empty.status().ToString()).display());
    }
    AbiResult<void> probed = evt_log_batch(event, **empty);
    if (!probed) {
        // Only a missing slot falls back to row-by-row output, shown by a null result; any other
        // failure, such as a rejected schema, is an error.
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
    // A null batch means row-by-row mode; with no pending rows nothing is sent.
    if (batch == nullptr || batch->pending() == 0) return {};
    // The count is read before take_batch resets it, for the error context below.
    const std::size_t rows = batch->pending();
    Result<std::shared_ptr<arrow::RecordBatch>> built = batch->take_batch();
    if (!built) return std::unexpected(std::move(built.error()));
    AbiResult<void> sent = evt_log_batch(event, **built);
    if (!sent) {
        return std::unexpected(sent.error().to_error().context(
            fmt::format("evt.log_batch('{}', {} rows)", event_name, rows)));
    }
    return {};
}

}  // namespace tavro::native
