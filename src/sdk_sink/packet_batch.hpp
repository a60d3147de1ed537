#pragma once
// The batch road of packet rows into the SDK: Arrow column builders, one per
// packet column, that gather up to 256 rows and go to the SDK's
// evt_log_batch slot as one Arrow IPC stream. Only the packet event takes
// this road, and only when the SDK accepted the zero-row probe at
// registration; stats rows always go row by row.
//
// A batch is used by one thread at a time (under the decoder's lock).

#include <arrow/builder.h>
#include <arrow/type_fwd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissected_packet.hpp"
#include "sdk_sink/sdk_abi.hpp"

namespace tavro::native {

class PacketBatch {
  public:
    // Rows that make a batch; the append that reaches it sends at once.
    static constexpr std::size_t kRows = 256;

    // Empty builders reserved for kRows rows, over `batch_schema`.
    explicit PacketBatch(std::shared_ptr<arrow::Schema> batch_schema);

    // Whether the row's variable-length values still fit the batch's 32-bit
    // offsets (only an interface name or a frame passed in from outside can
    // be large enough not to).
    bool fits(const decode::DissectedPacket& packet, decode::StoredFrame stored) const;
    // Appends one row: the packet's values, nulls where it has none.
    void append_packet(std::int64_t time_ns, const decode::DissectedPacket& packet,
                       decode::StoredFrame stored);
    std::size_t pending() const { return pending_; }
    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

    // The pending rows as one record batch of the batch schema, in arrival
    // order; the builders start empty afterwards, even on failure.
    Result<std::shared_ptr<arrow::RecordBatch>> take_batch();

  private:
    void reserve();
    template <bool Unsafe>
    void append_row(std::int64_t time_ns, const decode::DissectedPacket& packet,
                    decode::StoredFrame stored);

    std::shared_ptr<arrow::Schema> schema_;
    std::size_t pending_ = 0;
    std::size_t row_room_ = 0;  // rows every builder holds without growing
    bool taken_ = false;        // single-user guard: appends and sends never nest

    arrow::TimestampBuilder time_ns_;
    arrow::UInt64Builder frame_no_;
    arrow::StringBuilder iface_;
    arrow::UInt16Builder link_type_;
    arrow::UInt32Builder orig_len_, cap_len_;
    arrow::BooleanBuilder truncated_;
    arrow::StringBuilder eth_src_, eth_dst_;
    arrow::UInt16Builder eth_type_, vlan_id_;
    arrow::UInt8Builder ip_version_;
    arrow::StringBuilder src_ip_, dst_ip_;
    arrow::UInt8Builder ip_proto_, ip_ttl_;
    arrow::UInt16Builder ip_len_, frag_offset_, src_port_, dst_port_;
    arrow::UInt8Builder tcp_flags_;
    arrow::UInt32Builder tcp_seq_, tcp_ack_;
    arrow::UInt16Builder tcp_window_, udp_len_;
    arrow::UInt8Builder icmp_type_, icmp_code_;
    arrow::UInt64Builder flow_id_;
    arrow::UInt8Builder direction_;
    arrow::StringBuilder proto_, info_;
    arrow::BinaryBuilder frame_;
};

// The schema of the batches: the event schema's fields in order with their
// names, types and field metadata; time_ns keeps its nullability and every
// later field is nullable; no schema metadata.
std::shared_ptr<arrow::Schema> packet_batch_schema(const arrow::Schema& event_schema);

// Sends `batch` as one Arrow IPC stream, written into this thread's reused
// output buffer. SlotUnavailable when the table has no batch slot.
AbiResult<void> evt_log_batch(AbiHandle event, const arrow::RecordBatch& batch);

// Sends a zero-row batch of the batch schema: a PacketBatch when the SDK
// takes it, null when the SDK has no batch slot (logged at INFO), or the
// error "probe evt_log_batch: ...".
Result<std::unique_ptr<PacketBatch>> probe_log_batch(AbiHandle event,
                                                     const arrow::Schema& event_schema);

// Sends the pending rows of `batch`, if any; nothing for a null batch. The
// pending rows are gone whatever the outcome.
Status log_pending(std::string_view event_name, AbiHandle event, PacketBatch* batch);

}  // namespace tavro::native
