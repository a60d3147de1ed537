#pragma once
// A bounded, read-only view of captured bytes. Every read is checked against
// the captured length, so a dissector step can never read past the frame: an
// offset past the end yields an empty view or no value, never undefined
// behaviour (std::span::subspan past the end is UB).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/endian.hpp"

namespace tavro::dissect {

class ByteView {
  public:
    constexpr ByteView() = default;
    constexpr explicit ByteView(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), size_(bytes.size()) {}

    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    // Whether at least n bytes were captured.
    constexpr bool has(std::size_t n) const { return n <= size_; }
    constexpr std::span<const std::uint8_t> span() const { return {data_, size_}; }

    // The bytes from offset on; empty when offset is at or past the end.
    constexpr ByteView from(std::size_t offset) const {
        if (offset >= size_) return ByteView();
        return ByteView(data_ + offset, size_ - offset);
    }
    // At most the first n bytes.
    constexpr ByteView first(std::size_t n) const { return ByteView(data_, n < size_ ? n : size_); }

    constexpr std::optional<std::uint8_t> u8(std::size_t off) const {
        if (off >= size_) return std::nullopt;
        return data_[off];
    }
    constexpr std::optional<std::uint16_t> be16(std::size_t off) const {
        if (!fits(off, 2)) return std::nullopt;
        return load_be<std::uint16_t>(data_ + off);
    }
    constexpr std::optional<std::uint16_t> le16(std::size_t off) const {
        if (!fits(off, 2)) return std::nullopt;
        return load_le<std::uint16_t>(data_ + off);
    }
    constexpr std::optional<std::uint32_t> be32(std::size_t off) const {
        if (!fits(off, 4)) return std::nullopt;
        return load_be<std::uint32_t>(data_ + off);
    }
    constexpr std::optional<std::uint32_t> le32(std::size_t off) const {
        if (!fits(off, 4)) return std::nullopt;
        return load_le<std::uint32_t>(data_ + off);
    }
    // The N bytes starting at off, in place.
    template <std::size_t N>
    std::optional<std::span<const std::uint8_t, N>> span(std::size_t off) const {
        if (!fits(off, N)) return std::nullopt;
        return std::span<const std::uint8_t, N>(data_ + off, N);
    }
    // N bytes starting at off, copied out.
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> bytes(std::size_t off) const {
        if (!fits(off, N)) return std::nullopt;
        std::array<std::uint8_t, N> out;
        std::memcpy(out.data(), data_ + off, N);
        return out;
    }

  private:
    constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Written so that a huge offset cannot overflow the sum.
    constexpr bool fits(std::size_t off, std::size_t n) const {
        return off <= size_ && n <= size_ - off;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tavro::dissect
