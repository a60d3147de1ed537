#pragma once
// Loads of unsigned integers stored in a given byte order, from bytes the
// caller has checked are there. Constant-evaluable, and one load and at most
// one byte swap at run time.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace tavro {

template <std::unsigned_integral U>
constexpr U load_be(const std::uint8_t* p) noexcept {
    if consteval {
        U v = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v << 8 | p[i]);
        return v;
    } else {
        U v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        return v;
    }
}

template <std::unsigned_integral U>
constexpr U load_le(const std::uint8_t* p) noexcept {
    if consteval {
        U v = 0;
        for (std::size_t i = sizeof(U); i-- > 0;) v = static_cast<U>(v << 8 | p[i]);
        return v;
    } else {
        U v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        return v;
    }
}

// In the byte order a capture section or file header announced at run time.
template <std::unsigned_integral U>
constexpr U load(const std::uint8_t* p, bool big_endian) noexcept {
    return big_endian ? load_be<U>(p) : load_le<U>(p);
}

}  // namespace tavro
