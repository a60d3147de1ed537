#pragma once
// Bounds-checked reads and writes inside one flatbuffer, for the few fields
// of Arrow IPC message metadata that we rewrite in place (buffer offsets,
// lengths, counts). Flatbuffers are little-endian, as is every target.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace tavro::trace {

class FlatBufferView {
  public:
    explicit FlatBufferView(std::span<std::uint8_t> bytes) : b_(bytes) {}

    template <typename T>
    std::optional<T> load(std::size_t pos) const {
        if (pos > b_.size() || b_.size() - pos < sizeof(T)) return std::nullopt;
        T v;
        std::memcpy(&v, b_.data() + pos, sizeof(T));
        return v;
    }

    template <typename T>
    bool store(std::size_t pos, T v) {
        if (pos > b_.size() || b_.size() - pos < sizeof(T)) return false;
        std::memcpy(b_.data() + pos, &v, sizeof(T));
        return true;
    }

    // Where an offset field at `pos` points.
    std::optional<std::size_t> deref(std::size_t pos) const {
        const auto off = load<std::uint32_t>(pos);
        if (!off) return std::nullopt;
        return pos + *off;
    }

    std::optional<std::size_t> root() const { return deref(0); }

    // The position of field `index` of the table at `table`, or none when
    // the field is absent.
    std::optional<std::size_t> field(std::size_t table, unsigned index) const {
        const auto soffset = load<std::int32_t>(table);
        if (!soffset) return std::nullopt;
        const std::int64_t vtable = static_cast<std::int64_t>(table) - *soffset;
        if (vtable < 0) return std::nullopt;
        const auto vpos = static_cast<std::size_t>(vtable);
        const auto vsize = load<std::uint16_t>(vpos);
        const std::size_t slot = 4 + 2 * std::size_t{index};
        if (!vsize || slot + 2 > *vsize) return std::nullopt;
        const auto field_off = load<std::uint16_t>(vpos + slot);
        if (!field_off || *field_off == 0) return std::nullopt;
        return table + *field_off;
    }

  private:
    std::span<std::uint8_t> b_;
};

// Message fields: version, header_type, header, bodyLength.
inline constexpr unsigned kMessageHeader = 2;
inline constexpr unsigned kMessageBodyLength = 3;
// RecordBatch fields: length, nodes, buffers.
inline constexpr unsigned kRecordBatchLength = 0;
inline constexpr unsigned kRecordBatchNodes = 1;
inline constexpr unsigned kRecordBatchBuffers = 2;

}  // namespace tavro::trace
