#pragma once
// The packet batch as the SDK sink built it with Arrow's builders, kept
// only here: the reference the column writer's streams are compared with.

#include <arrow/builder.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissected_packet.hpp"

namespace tavro::native::test {

class BuilderPacketBatch {
  public:
    // Rows that make a batch; the append that reaches it sends at once.
    static constexpr std::size_t kRows = 256;

    // Empty builders reserved for kRows rows, over `batch_schema`.
    explicit BuilderPacketBatch(std::shared_ptr<arrow::Schema> batch_schema);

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

// The Arrow IPC stream the SDK sink handed over for `batch`.
Result<std::vector<std::uint8_t>> builder_stream(const arrow::RecordBatch& batch);

}  // namespace tavro::native::test
