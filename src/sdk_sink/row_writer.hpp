#pragma once
// Fills a StackRow, the fixed row buffer of evt_log_at, column by column:
// an absent value writes no cell (the SDK reads a column without a cell as
// null), a present one a cell with the column's pre-resolved field id. Text
// and byte cells point into the caller's memory, which must outlive the call
// the row is handed to.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "decode/stats_sample.hpp"
#include "dissect/dissected_packet.hpp"
#include "sdk_sink/sdk_abi_table.hpp"

namespace tavro::sdk_sink {

class RowWriter {
  public:
    // `row` starts with count 0; `width` is the number of columns the row
    // has after time_ns.
    RowWriter(std::span<const std::uint32_t> field_ids, std::string_view event, StackRow& row,
              std::size_t width)
        : ids_(field_ids), event_(event), row_(row), width_(width) {
        row_.count = 0;
    }

    Status u8(std::optional<std::uint8_t> v) { return put(CellKind::UInt8, v); }
    Status u16(std::optional<std::uint16_t> v) { return put(CellKind::UInt16, v); }
    Status u32(std::optional<std::uint32_t> v) { return put(CellKind::UInt32, v); }
    Status u64(std::optional<std::uint64_t> v) { return put(CellKind::UInt64, v); }
    Status f64(std::optional<double> v) { return put(CellKind::Float64, v); }
    Status boolean(std::optional<bool> v) {
        return put(CellKind::Boolean, v ? std::optional<std::uint8_t>(*v ? 1 : 0) : std::nullopt);
    }
    Status text(std::optional<std::string_view> v);
    Status bytes(std::optional<std::span<const std::uint8_t>> v);
    // Confirms that every column of the row was visited.
    Status finish() const;

    std::size_t index() const { return index_; }

  private:
    template <typename T>
    Status put(CellKind kind, std::optional<T> v) {
        if (!v) {
            ++index_;
            return {};
        }
        StackCell* cell = next_cell();
        if (cell == nullptr) return too_wide();
        cell->kind = kind;
        std::memcpy(cell->payload, &*v, sizeof(T));
        return {};
    }
    Status put_span(CellKind kind, const void* data, std::size_t size);
    // The cell for the current column with its field id set and the rest
    // zero; null when the event has no id for this column.
    StackCell* next_cell();
    Status too_wide() const;

    std::span<const std::uint32_t> ids_;
    std::string_view event_;
    StackRow& row_;
    std::size_t width_;
    std::size_t index_ = 0;
};

// The 31 packet columns after time_ns, in schema order.
Status fill_packet_row(RowWriter& w, const dissect::DissectedPacket& packet,
                       decode::StoredFrame stored);
// The 10 stats columns after time_ns.
Status fill_stats_row(RowWriter& w, const decode::StatsSample& sample);

}  // namespace tavro::sdk_sink
