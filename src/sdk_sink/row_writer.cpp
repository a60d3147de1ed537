/*
 * Builds one row as a stack array of cells, column by column: each typed call advances index_,
 * writing a cell for a present value or only skipping for an absent one, and finish checks that
 * the count of columns written equals width_. fill_packet_row and fill_stats_row write their
 * event's columns in schema order and end with finish. Text and bytes cells carry the caller's
 * address and length, not a copy of the bytes.
 */
#include "sdk_sink/row_writer.hpp"

#include <fmt/format.h>

#include <limits>

namespace tavro::sdk_sink {

namespace {

template <typename Text>
std::optional<std::string_view> view_of(const std::optional<Text>& t) {
    // An absent text yields nullopt, so the writer skips its column instead of sending an empty
    // string.
    if (!t) return std::nullopt;
    return t->view();
}

}  // namespace

// The field id comes from ids_ at the column index, so a skipped null column leaves a gap in the
// ids used but none in the cells. The cell is zeroed first so payload bytes the kind does not set
// are zero.
StackCell* RowWriter::next_cell() {
    if (index_ >= ids_.size() || row_.count >= kStackRowCells) return nullptr;
    StackCell* cell = &row_.cells[row_.count];
    std::memset(cell, 0, sizeof *cell);
    cell->field_id = ids_[index_];
    ++row_.count;
    ++index_;
    return cell;
}

Status RowWriter::too_wide() const {
    return failf(
        "emit('{}'): column {} of a {}-column row exceeds the event's {} pre-resolved handles",
        event_, index_, width_, ids_.size());
}

Status RowWriter::put_span(CellKind kind, const void* data, std::size_t size) {
    // The cell's length is 32 bits: a longer value would be cut, not sent.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        return failf("emit('{}'): column {} holds {} bytes, more than the {} one row cell carries",
                     event_, index_, size, std::numeric_limits<std::uint32_t>::max());
    }
    StackCell* cell = next_cell();
    if (cell == nullptr) return too_wide();
    cell->kind = kind;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const auto len = static_cast<std::uint32_t>(size);
    // Payload layout: the 8-byte address first, then the 32-bit length at offset 8.
    std::memcpy(cell->payload, &address, sizeof address);
    std::memcpy(cell->payload + 8, &len, sizeof len);
    return {};
}

Status RowWriter::text(std::optional<std::string_view> v) {
    // An absent value gets no cell; only the column index moves on.
    if (!v) {
        ++index_;
        return {};
    }
    return put_span(CellKind::Text, v->data(), v->size());
}

Status RowWriter::bytes(std::optional<std::span<const std::uint8_t>> v) {
    if (!v) {
        ++index_;
        return {};
    }
    return put_span(CellKind::Bytes, v->data(), v->size());
}

Status RowWriter::finish() const {
    // For example, fill_stats_row writes 10 columns; any other width_ fails here.
    if (index_ != width_)
        return failf("emit('{}'): wrote {} columns, schema has {}", event_, index_, width_);
    return {};
}

Status fill_packet_row(RowWriter& w, const dissect::DissectedPacket& p,
                       decode::StoredFrame stored) {
    TAVRO_TRY(w.u64(p.frame_no));
    TAVRO_TRY(w.text(p.iface ? std::optional<std::string_view>(*p.iface) : std::nullopt));
    TAVRO_TRY(w.u16(p.link_type));
    TAVRO_TRY(w.u32(p.orig_len));
    TAVRO_TRY(w.u32(p.cap_len));
    TAVRO_TRY(w.boolean(p.truncated));
    TAVRO_TRY(w.text(view_of(p.eth_src)));
    TAVRO_TRY(w.text(view_of(p.eth_dst)));
    TAVRO_TRY(w.u16(p.eth_type));
    TAVRO_TRY(w.u16(p.vlan_id));
    TAVRO_TRY(w.u8(p.ip_version));
    TAVRO_TRY(w.text(view_of(p.src_ip)));
    TAVRO_TRY(w.text(view_of(p.dst_ip)));
    TAVRO_TRY(w.u8(p.ip_proto));
    TAVRO_TRY(w.u8(p.ip_ttl));
    TAVRO_TRY(w.u16(p.ip_len));
    TAVRO_TRY(w.u16(p.frag_offset));
    TAVRO_TRY(w.u16(p.src_port));
    TAVRO_TRY(w.u16(p.dst_port));
    TAVRO_TRY(w.u8(p.tcp_flags));
    TAVRO_TRY(w.u32(p.tcp_seq));
    TAVRO_TRY(w.u32(p.tcp_ack));
    TAVRO_TRY(w.u16(p.tcp_window));
    TAVRO_TRY(w.u16(p.udp_len));
    TAVRO_TRY(w.u8(p.icmp_type));
    TAVRO_TRY(w.u8(p.icmp_code));
    TAVRO_TRY(w.u64(p.flow_id));
    TAVRO_TRY(w.u8(p.direction));
    TAVRO_TRY(w.text(p.proto));
    TAVRO_TRY(w.text(view_of(p.info)));
    // The stored frame is the last column; a null one leaves it absent.
    TAVRO_TRY(w.bytes(stored));
    return w.finish();
}

Status fill_stats_row(RowWriter& w, const decode::StatsSample& s) {
    TAVRO_TRY(w.text(s.iface));
    TAVRO_TRY(w.u64(s.packets_captured));
    TAVRO_TRY(w.u64(s.packets_dropped_kernel));
    TAVRO_TRY(w.u64(s.packets_dropped_iface));
    TAVRO_TRY(w.u64(s.packets_dropped_agent));
    TAVRO_TRY(w.u64(s.bytes_captured));
    TAVRO_TRY(w.u64(s.truncated_count));
    TAVRO_TRY(w.u32(s.emit_stall_ms));
    TAVRO_TRY(w.f64(s.pps));
    TAVRO_TRY(w.f64(s.bps));
    return w.finish();
}

}  // namespace tavro::sdk_sink
