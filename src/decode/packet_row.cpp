#include "decode/packet_row.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dissect/packet_fields.hpp"

namespace tavro::decode {

namespace {

using trace::CellValue;
using trace::RowCell;

// Each helper returns its cell as a prvalue, so that the row's braced
// initialisation builds every cell, value included, right where it stays:
// no temporary cell, no variant move, and no zeroing of the whole row first
// (which a default-constructed row then filled in would cost; decoder_bench's
// BM_DissectAndBuildRowMix shows it).
template <typename T>
RowCell cell(T v) {
    return RowCell(std::in_place, std::in_place_type<T>, v);
}

template <typename T>
RowCell cell(const std::optional<T>& v) {
    if (!v) return RowCell();
    return RowCell(std::in_place, std::in_place_type<T>, *v);
}

RowCell text(std::string_view v) {
    return RowCell(std::in_place, std::in_place_type<CellValue::Text>, v);
}

template <typename Text>
RowCell text(const std::optional<Text>& v) {
    if (!v) return RowCell();
    return text(std::string_view(*v));
}

// A record member's cell: its text for the text forms, else its number.
template <typename M>
RowCell field_cell(const M& v) {
    if constexpr (std::is_convertible_v<const M&, std::string_view>) {
        return text(std::string_view(v));
    } else if constexpr (requires { std::string_view(*v); }) {
        return text(v);
    } else {
        return cell(v);
    }
}

RowCell frame_bytes(const StoredFrame& stored) {
    if (!stored) return RowCell();
    const auto* bytes = reinterpret_cast<const char*>(stored->data());
    return RowCell(std::in_place, std::in_place_type<CellValue::Bytes>,
                   CellValue::Bytes{std::string(bytes, stored->size())});
}

}  // namespace

PacketRow packet_row(dissect::DissectedPacket&& p, StoredFrame stored_frame) {
    // Braced initialisation runs left to right, in column order; the pack
    // expands to one prvalue cell per field, as a hand-written list would.
    return std::apply(
        [&](const auto&... field) {
            return PacketRow{{field_cell(p.*field.member)..., frame_bytes(stored_frame)}};
        },
        dissect::kPacketFields);
}

PacketStatsRow packet_stats_row(const StatsSample& s) {
    return std::apply(
        [&](const auto&... field) { return PacketStatsRow{{field_cell(s.*field.member)...}}; },
        kStatsFields);
}

}  // namespace tavro::decode
