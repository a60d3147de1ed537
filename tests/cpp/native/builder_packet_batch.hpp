#pragma once
// The packet batch as the SDK sink built it with Arrow's builders, kept
// only here: the reference the column writer's streams are compared with
// (by the corpus test, and by the stage benchmark for the figures before).

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_fwd.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissected_packet.hpp"
#include "trace/arrow_status.hpp"
#include "trace/byte_buffer_stream.hpp"
#include "trace/record_batch_ipc.hpp"

namespace tavro::native::test_support {

class BuilderPacketBatch {
  public:
    // Rows that make a batch; the append that reaches it sends at once.
    static constexpr std::size_t kRows = 256;

    // Empty builders reserved for kRows rows, over `batch_schema`.
    explicit BuilderPacketBatch(std::shared_ptr<arrow::Schema> batch_schema);

    // Whether the row's variable-length values still fit the batch's 32-bit
    // offsets (only an interface name or a frame passed in from outside can
    // be large enough not to).
    bool fits(const dissect::DissectedPacket& packet, decode::StoredFrame stored) const;
    // Appends one row: the packet's values, nulls where it has none.
    void append_packet(std::int64_t time_ns, const dissect::DissectedPacket& packet,
                       decode::StoredFrame stored);
    std::size_t pending() const { return pending_; }
    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

    // The pending rows as one record batch of the batch schema, in arrival
    // order; the builders start empty afterwards, even on failure.
    Result<std::shared_ptr<arrow::RecordBatch>> take_batch();

  private:
    void reserve();
    template <bool Unsafe>
    void append_row(std::int64_t time_ns, const dissect::DissectedPacket& packet,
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

namespace builder_detail {

inline constexpr std::int64_t kTextBytes = 6144;
inline constexpr std::int64_t kFrameBytes = 32768;
inline constexpr std::int64_t kMaxColumnBytes = std::numeric_limits<std::int32_t>::max();

// Appenders for a builder with room for the row already made (Unsafe) or
// not; the checked form only runs when a reservation failed.
template <bool Unsafe, typename Builder, typename T>
inline void put(Builder& b, const T& v) {
    if constexpr (Unsafe) {
        b.UnsafeAppend(v);
    } else {
        (void)b.Append(v);
    }
}

template <bool Unsafe, typename Builder>
inline void put_null(Builder& b) {
    if constexpr (Unsafe) {
        b.UnsafeAppendNull();
    } else {
        (void)b.AppendNull();
    }
}

template <bool Unsafe, typename Builder, typename T>
inline void put_opt(Builder& b, const std::optional<T>& v) {
    if (v) {
        put<Unsafe>(b, *v);
    } else {
        put_null<Unsafe>(b);
    }
}

// Variable-length values may still need data room beyond the reservation.
template <bool Unsafe, typename Builder>
inline void put_bytes(Builder& b, const void* data, std::size_t n) {
    const auto len = static_cast<std::int32_t>(n);
    if (Unsafe && b.value_data_capacity() - b.value_data_length() >= len) {
        b.UnsafeAppend(static_cast<const std::uint8_t*>(data), len);
    } else if (Unsafe && b.ReserveData(len).ok()) {
        b.UnsafeAppend(static_cast<const std::uint8_t*>(data), len);
    } else {
        (void)b.Append(static_cast<const std::uint8_t*>(data), len);
    }
}

template <bool Unsafe, typename Text>
inline void put_text(arrow::StringBuilder& b, const std::optional<Text>& v) {
    if (v) {
        const std::string_view s = v->view();
        put_bytes<Unsafe>(b, s.data(), s.size());
    } else {
        put_null<Unsafe>(b);
    }
}

template <typename Builder>
inline Status finish_into(Builder& b, std::vector<std::shared_ptr<arrow::Array>>& out) {
    std::shared_ptr<arrow::Array> array;
    TAVRO_TRY(trace::from_arrow(b.Finish(&array)));
    out.push_back(std::move(array));
    return {};
}

}  // namespace builder_detail

using namespace builder_detail;

inline BuilderPacketBatch::BuilderPacketBatch(std::shared_ptr<arrow::Schema> batch_schema)
    : schema_(std::move(batch_schema)),
      time_ns_(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), arrow::default_memory_pool()) {
    reserve();
}

inline void BuilderPacketBatch::reserve() {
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
    const auto room = [](const auto&... builders) {
        return static_cast<std::size_t>(std::min({builders.capacity()...}));
    };
    row_room_ = room(time_ns_, frame_no_, iface_, link_type_, orig_len_, cap_len_, truncated_,
                     eth_src_, eth_dst_, eth_type_, vlan_id_, ip_version_, src_ip_, dst_ip_,
                     ip_proto_, ip_ttl_, ip_len_, frag_offset_, src_port_, dst_port_, tcp_flags_,
                     tcp_seq_, tcp_ack_, tcp_window_, udp_len_, icmp_type_, icmp_code_, flow_id_,
                     direction_, proto_, info_, frame_);
}

inline bool BuilderPacketBatch::fits(const dissect::DissectedPacket& packet,
                                     decode::StoredFrame stored) const {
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

inline void BuilderPacketBatch::append_packet(std::int64_t time_ns,
                                              const dissect::DissectedPacket& p,
                                              decode::StoredFrame stored) {
    assert(!taken_);
    taken_ = true;
    // Every builder was reserved for a whole batch, so the usual row appends
    // without capacity checks (they cost a third of the append otherwise).
    if (pending_ < row_room_) [[likely]] {
        append_row<true>(time_ns, p, stored);
    } else {
        append_row<false>(time_ns, p, stored);
    }
    ++pending_;
    taken_ = false;
}

template <bool Unsafe>
inline void BuilderPacketBatch::append_row(std::int64_t time_ns, const dissect::DissectedPacket& p,
                                           decode::StoredFrame stored) {
    put<Unsafe>(time_ns_, time_ns);
    put<Unsafe>(frame_no_, p.frame_no);
    if (p.iface) {
        put_bytes<Unsafe>(iface_, p.iface->data(), p.iface->size());
    } else {
        put_null<Unsafe>(iface_);
    }
    put<Unsafe>(link_type_, p.link_type);
    put<Unsafe>(orig_len_, p.orig_len);
    put<Unsafe>(cap_len_, p.cap_len);
    put<Unsafe>(truncated_, p.truncated);
    put_text<Unsafe>(eth_src_, p.eth_src);
    put_text<Unsafe>(eth_dst_, p.eth_dst);
    put_opt<Unsafe>(eth_type_, p.eth_type);
    put_opt<Unsafe>(vlan_id_, p.vlan_id);
    put_opt<Unsafe>(ip_version_, p.ip_version);
    put_text<Unsafe>(src_ip_, p.src_ip);
    put_text<Unsafe>(dst_ip_, p.dst_ip);
    put_opt<Unsafe>(ip_proto_, p.ip_proto);
    put_opt<Unsafe>(ip_ttl_, p.ip_ttl);
    put_opt<Unsafe>(ip_len_, p.ip_len);
    put_opt<Unsafe>(frag_offset_, p.frag_offset);
    put_opt<Unsafe>(src_port_, p.src_port);
    put_opt<Unsafe>(dst_port_, p.dst_port);
    put_opt<Unsafe>(tcp_flags_, p.tcp_flags);
    put_opt<Unsafe>(tcp_seq_, p.tcp_seq);
    put_opt<Unsafe>(tcp_ack_, p.tcp_ack);
    put_opt<Unsafe>(tcp_window_, p.tcp_window);
    put_opt<Unsafe>(udp_len_, p.udp_len);
    put_opt<Unsafe>(icmp_type_, p.icmp_type);
    put_opt<Unsafe>(icmp_code_, p.icmp_code);
    put_opt<Unsafe>(flow_id_, p.flow_id);
    put_opt<Unsafe>(direction_, p.direction);
    put_bytes<Unsafe>(proto_, p.proto.data(), p.proto.size());
    put_text<Unsafe>(info_, p.info);
    if (stored) {
        put_bytes<Unsafe>(frame_, stored->data(), stored->size());
    } else {
        put_null<Unsafe>(frame_);
    }
}

inline Result<std::shared_ptr<arrow::RecordBatch>> BuilderPacketBatch::take_batch() {
    assert(!taken_);
    taken_ = true;
    const auto rows = static_cast<std::int64_t>(pending_);
    pending_ = 0;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrays.reserve(32);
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
    taken_ = false;
    if (!finished)
        return std::unexpected(std::move(finished.error()).context("build pkt RecordBatch"));
    std::shared_ptr<arrow::RecordBatch> batch =
        arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
    if (Status valid = trace::from_arrow(batch->Validate()); !valid) {
        return std::unexpected(std::move(valid.error()).context("build pkt RecordBatch"));
    }
    return batch;
}

inline Result<std::vector<std::uint8_t>> builder_stream(const arrow::RecordBatch& batch) {
    trace::ByteBuffer bytes;
    trace::ByteBufferOutputStream out(bytes);
    TAVRO_TRY(trace::write_record_batch(batch, out));
    return std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end());
}

}  // namespace tavro::native::test_support
