#pragma once
// Base-128 varints as protobuf writes them.

#include <cstddef>
#include <cstdint>

namespace tavro {

// Bytes the varint of `v` takes: 1 to 10.
constexpr std::size_t varint_length(std::uint64_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

}  // namespace tavro
